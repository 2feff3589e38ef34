// Lone surrogate escapes in JSON text from outside: mended to U+FFFD before the
// reader, which would refuse the whole text for one.
#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(JsonText, LoneSurrogateEscapesAreMended) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> out;  // nothing: the text stands as it is
  } cases[] = {
      // lone ones
      {"lone high", R"(["a\ud83db"])", R"(["a\ufffdb"])"},
      {"lone low", R"(["a\udc00b"])", R"(["a\ufffdb"])"},
      {"upper-case digits", R"(["\uD83D"])", R"(["\ufffd"])"},
      {"high at the end of the string", R"(["x\ud83d","\ude00"])", R"(["x\ufffd","\ufffd"])"},
      {"high at the end of the text", R"("\ud83d)", R"("\ufffd)"},
      {"reversed pair", R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},
      {"two highs, then a low", R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {"high before another escape", R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {"in a key", R"({"\udc00":"\ud800"})", R"({"\ufffd":"\ufffd"})"},
      {"after an escaped quote", R"(["\"\ud83d"])", R"(["\"\ufffd"])"},
      {"after an escaped backslash", R"(["\\\ud83d"])", R"(["\\\ufffd"])"},
      // left alone
      {"valid pair", R"(["\ud83d\ude00"])", std::nullopt},
      {"pair of the last units", R"(["\udbff\udfff"])", std::nullopt},
      {"no surrogate", R"(["\u0041\u00e9\uffff", 1])", std::nullopt},
      {"escaped backslash before u", R"(["\\ud83d"])", std::nullopt},
      {"outside strings", R"([\ud83d])", std::nullopt},
      {"short escape", R"(["\ud83"])", std::nullopt},
      {"not hex", R"(["\ud8zz"])", std::nullopt},
      {"backslash at the end", "\"\\", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::mend_lone_surrogates(c.in), c.out) << c.what;
}

TEST(JsonText, OutsideTextReadsLoneSurrogatesAsReplacementCharacters) {
  json value = common::parse_outside(R"({"t":"rpc","params":{"a":"cut \ud83d","\udc00":"\ud83d\ude00"}})");
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["params"]["a"], "cut " + kReplacement);
  EXPECT_EQ(value["params"][kReplacement], "\xF0\x9F\x98\x80");
  // What is no JSON stays so, mended or not.
  EXPECT_TRUE(common::parse_outside(R"(["\ud83d")").is_discarded());
  EXPECT_TRUE(common::parse_outside(R"([\ud83d])").is_discarded());
  // Still refused when too deep.
  EXPECT_TRUE(common::parse_outside(R"([[["\ud83d"]]])", 2).is_discarded());
}

}  // namespace
