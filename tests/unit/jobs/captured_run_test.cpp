// Captured runs with real children: output, merging, time-outs, and trees
// whose background processes would otherwise hold the pipe open.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "jobs/proctree.hpp"
#include "peers/support.hpp"

namespace {

using namespace std::chrono_literals;

proctree::Command sh(const std::string& script) {
  return {.program = "/bin/sh", .args = {"-c", script}, .env = userenv::process_env()};
}

// A sleep duration of its own per test, found again among all processes
// (a member's own pid numbers may not be ours).
std::string token() { return std::to_string(3'000'000 + ::getpid() % 100'000); }

// Whether no process sleeps `token` seconds any more, within a few seconds.
bool ends(const std::string& token) {
  const std::string cmdline = "sleep" + std::string(1, '\0') + token + '\0';
  return testing_support::eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc"))
          if (common::read_file(entry.path() / "cmdline").value_or("") == cmdline) return false;
        return true;
      },
      10s);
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
  auto start = std::chrono::steady_clock::now();
  // A drain of a minute: only ending the tree can let this return early.
  auto run = proctree::run_captured(sh("sleep " + token() + " & echo hi"), 30, 0, true, 60s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->output, "hi\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(ends(token()));
}

TEST_F(CapturedRun, TimeOutEndsTheTreeAndDropsTheOutput) {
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
    auto run = proctree::run_captured(sh("echo early; sleep " + token() + " & wait"), c.seconds, c.nanos, true);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.error);
    EXPECT_TRUE(ends(token())) << c.error;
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
