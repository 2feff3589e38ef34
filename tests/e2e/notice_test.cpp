#include "shell/notice.hpp"

#include <gtest/gtest.h>
#include <pango/pango.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "peers/support.hpp"

namespace {
namespace fs = std::filesystem;

// The daemon's history holds closed notifications; close what is shown and
// look there for the summary.
std::optional<json> find_in_history(const std::string& summary) {
  testing_support::run_shell("dunstctl close-all 2>/dev/null");
  json history = json::parse(testing_support::run_shell("dunstctl history 2>/dev/null").out, nullptr, false);
  if (history.is_discarded()) return std::nullopt;
  for (const auto& group : history.value("data", json::array()))
    for (const auto& n : group)
      if (n["summary"]["data"] == summary) return n;
  return std::nullopt;
}

// What a daemon that reads markup in the body (dunst does) shows of it.
std::string shown_body(const std::string& markup) {
  char* text = nullptr;
  GError* error = nullptr;
  if (!pango_parse_markup(markup.c_str(), -1, 0, nullptr, &text, nullptr, &error)) {
    std::string why = "(not markup: " + std::string(error->message) + ")";
    g_clear_error(&error);
    return why;
  }
  std::string out(text);
  g_free(text);
  return out;
}

TEST(Notice, ReachesTheNotificationDaemon) {
  const std::string title = "任务完成 " + std::to_string(::getpid());
  const std::string body = "构建 <ok> 已结束: a<b && AT&T &amp;";
  notice::notify(title, body);
  std::optional<json> found;
  testing_support::eventually([&] { return (found = find_in_history(title)).has_value(); }, std::chrono::seconds(5),
                              std::chrono::milliseconds(50));
  ASSERT_TRUE(found) << "the notification never reached the daemon";
  EXPECT_EQ(shown_body((*found)["body"]["data"].get<std::string>()), body);
  // Run from the build tree: a development build keeps the default identity.
  EXPECT_EQ((*found)["appname"]["data"], "e2e_tests");
}

TEST(Notice, IdentityOutsideDevelopmentBuilds) {
  const fs::path bin = testing_support::bin_dir();
  struct Case {
    fs::path exe;
    bool identified;
  } cases[] = {
      {bin / "zorbu-desktop", false},
      {"/opt/zorbu/zorbu-desktop", true},
      // Another tree's output folder is no development build of this one.
      {"/home/u/src/zorbu/build/bin/zorbu-desktop", true},
      {bin.parent_path() / "zorbu-desktop", true},
      {"/usr/bin/zorbu-desktop", true},
  };
  for (const auto& c : cases) {
    auto id = notice::identity_for(c.exe);
    EXPECT_EQ(id.has_value(), c.identified) << c.exe;
    if (id) {
      EXPECT_EQ(*id, ZORBU_IDENTIFIER);
    }
  }
}

}  // namespace
