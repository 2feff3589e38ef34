#pragma once
// What the updater's files share; nothing outside src/app/update*.cpp uses it.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace update::detail {

// The refusal of a package that is no gzip stream.
inline constexpr std::string_view kBadFormat = "invalid updater binary format";

// Whether `package` starts with the gzip magic bytes.
bool is_gzip(std::string_view package);

// A version text without its leading "v".
std::string_view strip_v(std::string_view version);

// The process umask, and never less than group and others kept from writing.
mode_t creation_mask();

}  // namespace update::detail
