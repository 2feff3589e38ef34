#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using unicode::Category;

TEST(Unicode, LengthsAreHonouredAndNulEndsTheText) {
  EXPECT_TRUE(unicode::valid_utf8("Grüße"));
  EXPECT_FALSE(unicode::valid_utf8("ok\xff"));
  EXPECT_FALSE(unicode::valid_utf8("a\0b"s));
  EXPECT_TRUE(unicode::valid_utf8(std::string_view("ab\xff", 2)));  // only the view's bytes

  EXPECT_EQ(unicode::to_lower("ÄÖÜ Straße ΣΑΣ"), "äöü straße σας");
  EXPECT_EQ(unicode::to_lower(std::string_view("ABCD", 2)), "ab");
  EXPECT_EQ(unicode::to_lower("AB\0CD"s), "ab");
  EXPECT_EQ(unicode::casefold("Straße"), "strasse");

  EXPECT_EQ(unicode::first_chars("äöü€x", 3), "äöü");
  EXPECT_EQ(unicode::first_chars("äö", 200), "äö");
  EXPECT_EQ(unicode::first_chars("", 5), "");
  EXPECT_EQ(unicode::first_chars("ab\0cd"s, 5), "ab");
}

TEST(Unicode, NormalisationAndCategories) {
  EXPECT_EQ(unicode::normalize("e\u0301", unicode::Form::nfc), "é");
  EXPECT_EQ(unicode::normalize("ﬁ", unicode::Form::nfc), "ﬁ");
  EXPECT_EQ(unicode::normalize("ﬁ", unicode::Form::nfkc), "fi");
  EXPECT_EQ(unicode::normalize("ok\xff", unicode::Form::nfc), std::nullopt);

  const struct {
    char32_t c;
    Category category;
  } cases[] = {
      {U'a', Category::other},          {U'中', Category::other},
      {0x0301, Category::mark},         {0x0903, Category::mark},  // non-spacing, spacing
      {0x20DD, Category::mark},         {0x200B, Category::format},  // enclosing
      {0x0007, Category::control},      {0x0378, Category::unassigned},
      {0xE000, Category::private_use},  {0xD800, Category::surrogate},
      {U' ', Category::space_separator}, {0x2028, Category::line_separator},
      {0x2029, Category::paragraph_separator},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::category(c.c), c.category) << std::hex << unsigned(c.c);

  EXPECT_EQ(unicode::to_utf8(U'a'), "a");
  EXPECT_EQ(unicode::to_utf8(0x1F600), "\xF0\x9F\x98\x80");
}

TEST(Unicode, AsciiCaseOnly) {
  EXPECT_TRUE(unicode::ascii_iequals("APP", "app"));
  EXPECT_TRUE(unicode::ascii_iequals("", ""));
  EXPECT_FALSE(unicode::ascii_iequals("apps", "app"));
  EXPECT_FALSE(unicode::ascii_iequals("ÄPP", "äpp"));
}

}  // namespace
