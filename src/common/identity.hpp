#pragma once
// What this program reports about itself and the machine. The platform picks
// the commands it sends from these, so they must be true for Linux; every
// answer that depends on the operating system lives here.
#include <string>
#include <string_view>

namespace identity {

inline constexpr std::string_view kIdentifier = ZORBU_IDENTIFIER;
inline constexpr std::string_view kVersion = ZORBU_VERSION;

// The identifier followed by `suffix`: how the files the program shares with
// the desktop are named ("<identifier>.desktop", "<identifier>.png").
std::string file_name(std::string_view suffix);

std::string_view os();        // "linux"
std::string_view platform();  // "linux" (device_resume)
std::string_view shell();     // "bash"
std::string arch();           // from uname: "x86_64", "aarch64"

// "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) ZorbuDesktop/0.2.7"
std::string user_agent();

}  // namespace identity
