#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(Base64, StandardWithPaddingAndStrict) {
  EXPECT_EQ(common::base64_encode(""), "");
  EXPECT_EQ(common::base64_encode("a"), "YQ==");
  EXPECT_EQ(common::base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(common::base64_decode("+/8="), std::string("\xfb\xff", 2));
  // Bytes above 0x7f among them too: libsodium alone reads some as digits.
  for (const char* bad : {"YQ", "-_8=", "YQ==\n", " YQ==", "Y Q==", "YR==", "YQ==YQ==", "zhh\xc3", "\xe5\xf7\x9a\x98"})
    EXPECT_EQ(common::base64_decode(bad), std::nullopt) << bad;
}

// Pieces cut anywhere, a group's bytes split across them included, give the
// text of the whole.
TEST(Base64, AppenderEqualsWholeForEveryCut) {
  std::string bytes;
  for (int i = 0; i < 11; ++i) bytes.push_back(static_cast<char>(0xf0 + i * 7));
  for (std::size_t len = 0; len <= bytes.size(); ++len)
    for (std::size_t cut = 0; cut <= len; ++cut)
      for (std::size_t cut2 = cut; cut2 <= len; ++cut2) {
        const std::string_view whole(bytes.data(), len);
        std::string out = "x";  // appended to, not replaced
        common::Base64Appender a(out);
        a.add(whole.substr(0, cut));
        a.add(whole.substr(cut, cut2 - cut));
        a.add(whole.substr(cut2));
        a.finish();
        EXPECT_EQ(out, "x" + common::base64_encode(whole)) << len << " " << cut << " " << cut2;
      }
}
