// Captured runs with real children: output, merging, time-outs, and trees
// whose background processes would otherwise hold the pipe open.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "peers/support.hpp"
#include "jobs/proctree.hpp"

namespace {

using namespace std::chrono_literals;

proctree::Command sh(const std::string& script) {
  return {.program = "/bin/sh", .args = {"-c", script}, .env = userenv::process_env()};
}

// Whether the process named in `pidfile` is gone (or was never started)
// within a few seconds; its keeper reaps it right after it is killed.
bool ends(const std::filesystem::path& pidfile) {
  auto pid = common::read_file(pidfile);
  if (!pid || pid->empty()) return true;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::kill(std::stoi(*pid), 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class CapturedRun : public ::testing::Test {
 protected:
  void SetUp() override { proctree::init_process(); }
  testing_support::TempDir dir;
};

TEST_F(CapturedRun, OutputAndExitCode) {
  struct Case {
    const char* script;
    bool merge;
    std::string output;
    int code;
  } cases[] = {
      {"exit 4", true, "", 4},
      {"printf 'a\\n'; printf 'b\\n' >&2; printf 'c\\n'", true, "a\nb\nc\n", 0},
      {"printf 'a\\n'; printf 'b\\n' >&2; exit 2", false, "a\n", 2},
      // Standard input is the null device: a reader sees end-of-file at once.
      {"cat; echo done", true, "done\n", 0},
      {"printf 'ab\\342\\202'", true, "ab\xEF\xBF\xBD", 0},    // cut inside a sequence
      {"printf '\\377x\\300\\257'", true, "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD", 0},
      {"printf '\\344\\275\\240\\345\\245\\275'", true, "你好", 0},
  };
  for (const auto& c : cases) {
    auto run = proctree::run_captured(sh(c.script), 30, 0, c.merge);
    ASSERT_TRUE(run) << c.script << ": " << run.error();
    EXPECT_EQ(run->output, c.output) << c.script;
    EXPECT_EQ(run->exit_code, c.code) << c.script;
  }
}

TEST_F(CapturedRun, BackgroundChildHoldingThePipeDoesNotDelayTheResult) {
  auto pidfile = dir / "bg";
  auto start = std::chrono::steady_clock::now();
  // A drain of a minute: only ending the tree can let this return early.
  auto run = proctree::run_captured(
      sh("sleep 300 & echo $! > '" + pidfile.string() + "'; echo hi"), 30, 0, true, 60s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_TRUE(std::filesystem::exists(pidfile));
  EXPECT_TRUE(ends(pidfile));
}

TEST_F(CapturedRun, TimeOutEndsTheTreeAndDropsTheOutput) {
  auto pidfile = dir / "bg";
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::string error;
  } cases[] = {
      {0, 0, "command timed out after 0s"},
      {0, 300'000'000, "command timed out after 0s"},  // nanoseconds are not shown
      {1, 0, "command timed out after 1s"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(pidfile);
    auto run = proctree::run_captured(
        sh("echo early; sleep 300 & echo $! > '" + pidfile.string() + "'; wait"), c.seconds, c.nanos, true);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error);
    EXPECT_TRUE(ends(pidfile)) << c.error;
  }
}

TEST_F(CapturedRun, FiftyMegabytesWithoutDeadlock) {
  constexpr size_t kSize = 50u << 20;
  auto run = proctree::run_captured(sh("head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x; echo end >&2"),
                                    120, 0, true);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->output.size(), kSize + 4);
  EXPECT_EQ(run->output.find_first_not_of('x'), kSize);
  EXPECT_EQ(run->output.substr(kSize), "end\n");
}

TEST_F(CapturedRun, StartFailureIsTheSpawnError) {
  proctree::Command command{.program = "/nonexistent/tool", .env = userenv::process_env()};
  auto run = proctree::run_captured(std::move(command), 30, 0, true);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No such file or directory (os error 2)");
}

TEST_F(CapturedRun, DurationCoversTheRun) {
  auto run = proctree::run_captured(sh("sleep 0.3"), 30, 0, true);
  ASSERT_TRUE(run) << run.error();
  EXPECT_GE(run->duration_ms, 300u);
}

}  // namespace
