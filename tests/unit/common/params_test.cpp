#include "common/params.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/paths.hpp"
#include "jobs/job_methods.hpp"

// Every reader of a required text says "missing KEY" for anything that is
// not a text, also when the parameters are no object.
TEST(Params, RequiredTextsAreMissingUnlessTexts) {
  const json bad[] = {json::object(), {{"k", nullptr}}, {{"k", 5}}, {{"k", true}}, {{"k", json::object()}},
                      {{"k", json::array({"x"})}},      json::array({"k"}),         nullptr,
                      "k"};
  for (const auto& params : bad) {
    EXPECT_EQ(common::text_param(params, "k").error(), "missing k") << params;
    EXPECT_EQ(common::text_member(params, "k"), nullptr) << params;
    json renamed = params.is_object() && params.contains("k") ? json{{"job_id", params["k"]}, {"path", params["k"]}}
                                                              : params;
    EXPECT_EQ(jobs::job_id_param(renamed).error(), "missing job_id") << params;
    EXPECT_EQ(paths::path_param(renamed, "path").error(), "missing path") << params;
  }
  EXPECT_EQ(common::text_param({{"k", ""}}, "k").value(), "");
  EXPECT_EQ(common::text_param({{"k", "a b"}, {"other", 1}}, "k").value(), "a b");
}

TEST(Params, MemberAndNonNegative) {
  EXPECT_TRUE(common::member(json::array({1}), "0").is_null());
  EXPECT_TRUE(common::member({{"a", 1}}, "b").is_null());
  EXPECT_EQ(common::member({{"a", 1}}, "a"), 1);
  const struct {
    json value;
    std::optional<std::uint64_t> number;
  } cases[] = {
      {json::parse("0"), 0},
      {json::parse("18446744073709551615"), UINT64_MAX},
      {json(std::int64_t{7}), 7},  // built in code: signed
      {json(std::int64_t{-1}), std::nullopt},
      {json::parse("1.0"), std::nullopt},
      {"3", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::non_negative(c.value), c.number) << c.value;
}

// A NUL byte anywhere in a call's texts (a value, an item of a list, the name
// of a member, however deep) is refused with the system's own text for a bad
// argument, which carries no NUL itself.
TEST(Params, TextsWithANulByteAreRefused) {
  const std::string nul("\0", 1);
  const json bad[] = {"a" + nul,
                      {{"k", nul}},
                      {{"k" + nul, 1}},
                      {{"k", {"x", "y" + nul}}},
                      {{"k", {{"env", {{"n", "v" + nul + "w"}}}}}}};
  for (const auto& params : bad) EXPECT_EQ(common::refuse_nul(params).error(), "Invalid argument (os error 22)") << params;
  const json good[] = {nullptr, 5, "text", {{"k", {"x", 1, true, nullptr}}, {"env", {{"n", "v"}}}}, json::object()};
  for (const auto& params : good) EXPECT_TRUE(common::refuse_nul(params)) << params;
}
