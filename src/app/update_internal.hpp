#pragma once
// What the updater's files share; nothing outside src/app/update*.cpp uses it.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace update::detail {

// The refusal of a package that is no gzip stream.
inline constexpr std::string_view kBadFormat = "invalid updater binary format";

// Whether `package` starts with the gzip magic bytes.
bool is_gzip(std::string_view package);

// The lines of `text`, each without its "\n" or "\r\n"; a final line end
// adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// A version text without its leading "v".
std::string_view strip_v(std::string_view version);

// "<what>: <the system's message for code>".
std::string os_error(std::string_view what, int code);

// The process umask, and never less than group and others kept from writing.
mode_t creation_mask();

}  // namespace update::detail
