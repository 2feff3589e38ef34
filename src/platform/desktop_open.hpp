#pragma once
// Opening a local file or folder the way the desktop would: the default
// application for its type (a file manager for a folder), started directly
// from its desktop entry, so no shell ever sees the path.
#include <expected>
#include <string>

namespace desktop_open {

// `path` is absolute. The error is the desktop's message (valid UTF-8), or
// "cannot open" when it gave none.
std::expected<void, std::string> open_with_default_application(const std::string& path);

}  // namespace desktop_open
