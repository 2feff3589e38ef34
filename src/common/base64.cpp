#include "common/base64.hpp"

#include <sodium.h>

#include <algorithm>

namespace common {

std::string base64_encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

void Base64Appender::add(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (held_ > 0 && held_ < 3 && n > 0) {
    carry_[held_++] = *in++;
    --n;
  }
  if (held_ == 3) {
    append_groups(carry_, 1);
    held_ = 0;
  }
  append_groups(in, n / 3);
  for (std::size_t k = n / 3 * 3; k < n; ++k) carry_[held_++] = in[k];
}

void Base64Appender::finish() {
  if (held_ == 0) return;
  char last[5];  // one padded group and libsodium's NUL
  sodium_bin2base64(last, sizeof last, carry_, held_, sodium_base64_VARIANT_ORIGINAL);
  out_.append(last, 4);
  held_ = 0;
}

void Base64Appender::append_groups(const unsigned char* in, std::size_t groups) {
  if (groups == 0) return;
  const std::size_t old = out_.size(), added = groups * 4;
  // Past the room reserved (a file that grew, a pipe), grow by doubling.
  if (old + added + 1 > out_.capacity()) out_.reserve(std::max(old + added + 1, out_.capacity() * 2));
  out_.resize_and_overwrite(old + added + 1, [&](char* p, std::size_t) {
    sodium_bin2base64(p + old, added + 1, in, groups * 3, sodium_base64_VARIANT_ORIGINAL);
    return old + added;  // without libsodium's NUL
  });
}

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  static const bool ready = sodium_init() >= 0;  // idempotent and thread-safe
  if (!ready) return std::nullopt;
  // libsodium reads some bytes above 0x7f as digits; the alphabet comes first.
  if (!std::all_of(text.begin(), text.end(), in_alphabet)) return std::nullopt;
  std::string bin(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at the first byte that is no base64 and
  // still succeeds; here every byte must be used.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bin.resize(len);
  return bin;
}

}  // namespace common
