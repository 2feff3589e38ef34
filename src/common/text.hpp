#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace common {

// Valid UTF-8 with every ill-formed sequence replaced by U+FFFD (maximal
// subparts, as WHATWG decoders do).
std::string lossy_utf8(std::string_view bytes);

// Local wall-clock time as "%H:%M:%S".
std::string local_hms(std::chrono::system_clock::time_point when);

}  // namespace common
