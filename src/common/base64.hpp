#pragma once
// Base64 as libsodium does it: the original alphabet ("+/") with "=" padding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string base64_encode(std::string_view bytes);

// Base64 appended to `out` as bytes arrive in pieces of any size, so a large
// input is never held whole beside its encoding; the text equals
// base64_encode of the pieces joined once finish() has padded the last group.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}
  void add(std::string_view bytes);
  void finish();

 private:
  void append_groups(const unsigned char* in, std::size_t groups);

  std::string& out_;
  unsigned char carry_[3] = {};
  std::size_t held_ = 0;
};

// Strict: the whole text must be canonical (exact padding, zero trailing
// bits); whitespace or any other byte refuses it. Nothing when refused.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace common
