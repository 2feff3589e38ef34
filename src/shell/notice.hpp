#pragma once
// Desktop notifications for the page, through the session's notification
// daemon. Fire and forget: showing can block inside D-Bus, so it happens on
// the blocking pool and every failure (no daemon, no bus) is ignored.
#include <filesystem>
#include <optional>
#include <string>

namespace notice {

// Shows a notification with `title` as summary and `body` as text, both
// shown as given (no markup). Returns at once.
void notify(std::string title, std::string body);

// The application identity notifications carry when sent from the program
// at `exe`: the identifier, except for a development build (the program run
// from the output folder of the build that made it, a folder the build
// compiles in), which keeps the service's default identity (nothing).
std::optional<std::string> identity_for(const std::filesystem::path& exe);

}  // namespace notice
