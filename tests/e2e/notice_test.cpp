#include "notice.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/json.hpp"

namespace {

std::string run(const char* command) {
  std::string out;
  FILE* p = popen(command, "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The daemon's history holds closed notifications; close what is shown and
// look there for the summary.
std::optional<json> find_in_history(const std::string& summary) {
  run("dunstctl close-all 2>/dev/null");
  json history = json::parse(run("dunstctl history 2>/dev/null"), nullptr, false);
  if (history.is_discarded()) return std::nullopt;
  for (const auto& group : history.value("data", json::array()))
    for (const auto& n : group)
      if (n["summary"]["data"] == summary) return n;
  return std::nullopt;
}

TEST(Notice, ReachesTheNotificationDaemon) {
  const std::string title = "任务完成 " + std::to_string(::getpid());
  notice::notify(title, "构建 <ok> 已结束");
  std::optional<json> found;
  for (int i = 0; i < 100 && !found; ++i) {  // watchdog: 5 s
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = find_in_history(title);
  }
  ASSERT_TRUE(found) << "the notification never reached the daemon";
  EXPECT_NE((*found)["body"]["data"].get<std::string>().find("构建"), std::string::npos);
  // Run from the build tree: a development build keeps the default identity.
  EXPECT_EQ((*found)["appname"]["data"], "e2e_notice_test");
}

TEST(Notice, IdentityOutsideDevelopmentBuilds) {
  struct Case {
    const char* exe;
    bool identified;
  } cases[] = {
      {"/opt/zorbu/zorbu-desktop", true},
      {"/home/u/src/zorbu/build/bin/zorbu-desktop", false},
      {"/home/u/build/zorbu-desktop", true},
      {"/usr/bin/zorbu-desktop", true},
  };
  for (const auto& c : cases) {
    auto id = notice::identity_for(c.exe);
    EXPECT_EQ(id.has_value(), c.identified) << c.exe;
    if (id) EXPECT_EQ(*id, ZORBU_IDENTIFIER);
  }
}

}  // namespace
