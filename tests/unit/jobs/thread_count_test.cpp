// Many jobs and captured runs at once cost a bounded number of threads: the
// blocking pool's, plus a few that wait on every job together.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "common/tasks.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ThreadCount, StaysBoundedWhileManyJobsAndRunsWait) {
  proctree::init_process();
  testing_support::TempDir tmp;
  const fs::path workspace = tmp / "proj" / "main";
  fs::create_directories(workspace);
  auto table = std::make_shared<jobs::JobTable>(tmp / "bin");
  const std::size_t before = thread_count();

  constexpr int kRuns = 200, kJobs = 500;
  std::atomic<int> runs_done{0}, runs_ok{0};
  for (int i = 0; i < kRuns; ++i)
    tasks::spawn_blocking([&] {
      proctree::Command command{.program = "/bin/sh", .args = {"-c", "echo hi; exec sleep 600"},
                                .env = userenv::process_env()};
      auto run = proctree::run_captured(std::move(command), 600, 0, true);
      if (run && run->output == "hi\n" && run->exit_code == proctree::kTerminatedExitCode) ++runs_ok;
      ++runs_done;
    });
  std::size_t peak = thread_count();
  for (int i = 0; i < kJobs; ++i) {
    json p{{"workspace", workspace.string()}, {"job_id", "j" + std::to_string(i)}, {"command", "sleep 600"}};
    ASSERT_TRUE(jobs::job_start(p, table)) << i;
    peak = std::max(peak, thread_count());
  }
  EXPECT_EQ(table->count_running(), static_cast<std::uint64_t>(kJobs));
  EXPECT_TRUE(testing_support::eventually([&] {
    peak = std::max(peak, thread_count());
    return proctree::registry().size() == kRuns + kJobs;
  }, 120s));
  // Every tree ends: the runs' and the jobs'.
  proctree::kill_all();
  EXPECT_TRUE(testing_support::eventually([&] {
    peak = std::max(peak, thread_count());
    return runs_done == kRuns;
  }, 120s));
  EXPECT_EQ(runs_ok, kRuns);

  EXPECT_TRUE(testing_support::eventually([&] {
    peak = std::max(peak, thread_count());
    return table->empty();
  }, 120s));
  std::printf("threads: %zu before, peak %zu\n", before, peak);
  // The pool's cap, and room for the program's few long-lived threads.
  EXPECT_LE(peak, before + tasks::kMaxBlockingThreads + 64);
}

}  // namespace
