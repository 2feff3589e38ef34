#include "jobs/idle_reaper.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/tasks.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

using testing_support::eventually;

TEST(EnvSecs, ReadsWholeSecondsAndFallsBackOnAnythingElse) {
  constexpr const char* kVar = "ZORBU_TEST_REAPER_SECS";
  struct Case {
    const char* value;  // nullptr: unset
    std::uint64_t want;
  } cases[] = {
      {nullptr, 9},  {"42", 42},       {" \t+7\n", 7},   {"0", 9},   {"-1", 9},  {"+", 9},
      {"", 9},       {"  ", 9},        {"1a", 9},        {"1 2", 9}, {"++1", 9}, {"0x10", 9},
      {"007", 7},    {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 9},
      {"99999999999999999999999", 9},  {"\xff", 9},
  };
  for (const auto& c : cases) {
    if (c.value) setenv(kVar, c.value, 1);
    else unsetenv(kVar);
    EXPECT_EQ(reaper::env_secs(kVar, 9), c.want) << (c.value ? c.value : "<unset>");
  }
  unsetenv(kVar);
}

TEST(IsIdle, ComparesElapsedTimeAndNeverWrapsRound) {
  host::LastRpc clock;
  const auto at = clock.get();
  EXPECT_FALSE(reaper::is_idle(clock, at, 1s));
  EXPECT_TRUE(reaper::is_idle(clock, at + 1s, 1s));
  EXPECT_FALSE(reaper::is_idle(clock, at + 999ms, 1s));
  // A time before the stored one counts as no time at all.
  EXPECT_FALSE(reaper::is_idle(clock, at - 10h, 1s));
  // A huge idle time must not overflow into "idle at once".
  EXPECT_FALSE(reaper::is_idle(clock, at + 24h * 365 * 10, reaper::clamp_secs(UINT64_MAX)));
  EXPECT_FALSE(reaper::is_idle(clock, at + 24h * 365 * 10, reaper::clamp_secs(1ull << 63)));
  reaper::touch(clock);
  EXPECT_GE(clock.get(), at);
}

class ReaperTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path base = tmp / "proj";
  fs::path workspace = base / "main";
  std::shared_ptr<host::Host> host = std::make_shared<host::Host>(tmp / "runtime", tmp / "bin");
  std::shared_ptr<state::Hub> hub = state::make_hub([](const std::string&, const json&) {}, {}, tmp.path());

  void SetUp() override { fs::create_directories(workspace); }
  void TearDown() override {
    jobs::stop_all_jobs(*host->jobs);
    EXPECT_TRUE(eventually([&] { return host->jobs->empty(); }));
  }
  void start(const std::string& id) {
    json p{{"workspace", workspace.string()}, {"job_id", id}, {"command", "sleep 60"}};
    auto r = jobs::job_start(p, host->jobs);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  fs::path dir(const std::string& id) { return jobs::job_dir(base, id); }
  // The reaper's idle checks, counted as they read the clock.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  reaper::ReaperSettings counted(reaper::ReaperSettings settings) {
    settings.now = [checks = checks] {
      ++*checks;
      return host::LastRpc::Clock::now();
    };
    return settings;
  }
  std::vector<std::string> reaped_details() {
    std::vector<std::string> out;
    for (const auto& e : state::activity_list(*hub))
      if (e.method == "jobs_reaped") out.push_back(e.detail);
    return out;
  }
};

TEST_F(ReaperTest, IdleTimeStopsBackgroundJobsOnlyAndLogsOnce) {
  start("bg");
  start("fg");
  // Stands in for a "job.run" job, which is never reaped.
  host->jobs->locked([&](jobs::JobTable::Entries& e) { e.find(dir("fg"))->reapable = false; });
  auto task = reaper::run_reaper(tasks::io(), host, hub,
                                 counted({.idle_ttl = 200ms, .reap_interval = 100ms, .reap_grace = 100ms}));
  ASSERT_TRUE(eventually([&] { return !host->jobs->contains(dir("bg")); }));
  ASSERT_TRUE(eventually([&] { return !reaped_details().empty(); }));
  EXPECT_EQ(reaped_details().front(), "空闲太久, 停掉 1 个后台任务");
  // A stopped job leaves no exit code behind: "job.list" shows it dead.
  EXPECT_FALSE(fs::exists(dir("bg") / "exit"));
  EXPECT_TRUE(host->jobs->contains(dir("fg")));
  // Later idle checks find nothing to reap and log nothing: a check has
  // ended, log included, once the one after it reads the clock.
  const int reaped_at = *checks;
  ASSERT_TRUE(eventually([&] { return *checks >= reaped_at + 3; }));
  EXPECT_EQ(reaped_details().size(), 1u);
  task->stop();
}

TEST_F(ReaperTest, CallsKeepJobsAlive) {
  start("bg");
  auto task = reaper::run_reaper(tasks::io(), host, hub,
                                 counted({.idle_ttl = 1s, .reap_interval = 100ms, .reap_grace = 100ms}));
  // Longer than the idle time (15 checks 100 ms apart), with a call after
  // every check.
  for (int i = 0; i < 15; ++i) {
    const int seen = *checks;
    ASSERT_TRUE(eventually([&] { return *checks > seen; }));
    reaper::touch(host->last_rpc);
  }
  EXPECT_TRUE(host->jobs->contains(dir("bg")));
  task->stop();
}

TEST_F(ReaperTest, StopAllEndsEveryRunningJobAtOnce) {
  start("a");
  start("b");
  host->jobs->locked([&](jobs::JobTable::Entries& e) { e.find(dir("b"))->reapable = false; });
  const auto began = std::chrono::steady_clock::now();
  jobs::stop_all_jobs(*host->jobs);
  ASSERT_TRUE(eventually([&] { return host->jobs->empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(fs::exists(dir("a") / "exit"));
  EXPECT_FALSE(fs::exists(dir("b") / "exit"));
}

}  // namespace
