#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Valid UTF-8 with every ill-formed sequence replaced by U+FFFD (maximal
// subparts, as WHATWG decoders do).
std::string lossy_utf8(std::string_view bytes);

// Local wall-clock time as "%H:%M:%S".
std::string local_hms(std::chrono::system_clock::time_point when);

namespace ascii {
// '0' to '9' only, whatever the locale; an int, so a reader's -1 for the end
// of input is no digit.
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace ascii

// Whether `s` holds a NUL byte, which no path or argument the system takes can.
constexpr bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// `s` without leading and trailing ASCII white space (" \t\n\r\f\v").
std::string_view trim(std::string_view s);

// The lines of `text`, split at '\n'; a '\r' just before it belongs to the
// line break (a lone '\r' stays). Text after the last '\n' is a line, an
// empty one is not: "a\r\nb" and "a\nb\n" are both "a", "b"; "" has none.
std::vector<std::string_view> split_lines(std::string_view text);

// 1023 B, 1.2 KB, 2 MB, 1.0 GB (units of 1024).
std::string human_size(std::uint64_t bytes);

// The whole file as bytes; nothing when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& file);

}  // namespace common
