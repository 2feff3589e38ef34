#pragma once
// Base64 as libsodium does it: the original alphabet ("+/") with "=" padding.
#include <optional>
#include <string>
#include <string_view>

namespace common {

std::string base64_encode(std::string_view bytes);

// Strict: the whole text must be canonical (exact padding, zero trailing
// bits); whitespace or any other byte refuses it. Nothing when refused.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace common
