#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(Base64, StandardWithPaddingAndStrict) {
  EXPECT_EQ(common::base64_encode(""), "");
  EXPECT_EQ(common::base64_encode("a"), "YQ==");
  EXPECT_EQ(common::base64_encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(common::base64_decode("+/8="), std::string("\xfb\xff", 2));
  for (const char* bad : {"YQ", "-_8=", "YQ==\n", " YQ==", "Y Q==", "YR==", "YQ==YQ=="})
    EXPECT_EQ(common::base64_decode(bad), std::nullopt) << bad;
}
