// Starts and kills of the same jobs at once, served as the link serves them:
// each call on the blocking pool, kills on the lane for calls that end others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/tasks.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;

std::string slurp(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }

// The processes whose command line holds `needle`, as "pid: command line".
std::vector<std::string> processes_holding(const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = common::read_file(entry.path() / "cmdline").value_or("");
    if (cmdline.find(needle) == std::string::npos) continue;
    std::ranges::replace(cmdline, '\0', ' ');
    found.push_back(entry.path().filename().string() + ": " + cmdline);
  }
  return found;
}

// 100 starts and 100 kills of the same ids, three rounds, the kills spread
// over the life of a start: while it writes the files or spawns, just after
// it answered, once the command runs. Afterwards
// the program still runs, every job has recorded 137, and not one process
// of any tree is left.
TEST(JobStartKill, KillsRacingTheirStartsLeaveNoSurvivors) {
  proctree::init_process();
  testing_support::TempDir tmp;
  const fs::path base = tmp / "proj";
  const fs::path workspace = base / "main";
  fs::create_directories(workspace);
  auto table = std::make_shared<jobs::JobTable>(tmp / "bin");
  constexpr int kJobs = 100;
  // Every process of a tree has it in its command line: the shell runs
  // <job dir>/cmd.sh, and each sleep's length names its job.
  const std::string marker = tmp.path().string();
  const std::string stamp = std::to_string(1'000'000 + ::getpid() % 1'000'000);

  for (int round = 0; round < 3; ++round) {
    auto id = [&](int i) { return "r" + std::to_string(round) + "-" + std::to_string(i); };
    // Shared with the pool's threads, which may outlive a failed wait.
    struct Answers {
      std::mutex mu;
      std::vector<std::string> start = std::vector<std::string>(kJobs), kill = std::vector<std::string>(kJobs);
      std::atomic<int> count{0};
      void put(std::vector<std::string> Answers::*which, int i, const rpc::RpcResult& r) {
        std::lock_guard lock(mu);
        (this->*which)[i] = r ? r->dump() : "error: " + r.error();
        ++count;
      }
    };
    auto answers = std::make_shared<Answers>();

    for (int i = 0; i < kJobs; ++i) {
      const std::string sleep = "sleep " + stamp + std::to_string(round * 1000 + i);
      json params{{"workspace", workspace.string()},
                  {"job_id", id(i)},
                  {"command", "echo ran; " + sleep + " & " + sleep + "; wait"}};
      tasks::spawn_blocking(
          [answers, table, i, params] { answers->put(&Answers::start, i, jobs::job_start(params, table)); });
    }
    // Three killers, each for a third of the jobs: one kills as soon as the
    // job directory shows (the start is still under way), one once the
    // start has answered, one once the command has run.
    auto ready = [&](int i) {
      const fs::path dir = jobs::job_dir(base, id(i));
      switch (i % 3) {
        case 0:
          return fs::exists(dir);
        case 1: {
          std::lock_guard lock(answers->mu);
          return !answers->start[i].empty();
        }
        default:
          return slurp(dir / "log") == "ran\n";
      }
    };
    std::vector<std::thread> killers;
    for (int phase = 0; phase < 3; ++phase) {
      killers.emplace_back([&, phase] {
        for (int i = phase; i < kJobs; i += 3) {
          while (!ready(i)) std::this_thread::yield();
          json params{{"workspace", workspace.string()}, {"job_id", id(i)}};
          tasks::spawn_blocking(
              [answers, table, i, params] { answers->put(&Answers::kill, i, jobs::job_kill(params, *table)); },
              tasks::Lane::ending);
        }
      });
    }
    for (auto& k : killers) k.join();
    ASSERT_TRUE(eventually([&] { return answers->count == 2 * kJobs; }, 120s))
        << "round " << round << ": calls unanswered";

    std::lock_guard lock(answers->mu);
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_EQ(answers->start[i], R"({"started":true})") << id(i);
      EXPECT_EQ(answers->kill[i], "{}") << id(i);
      EXPECT_EQ(slurp(jobs::job_dir(base, id(i)) / "exit"), "137") << id(i);
    }
    // job.kill answers once its tree is gone: no wait here.
    EXPECT_EQ(processes_holding(marker), std::vector<std::string>{}) << "round " << round;
    EXPECT_EQ(processes_holding("sleep" + std::string(1, '\0') + stamp), std::vector<std::string>{})
        << "round " << round;
    EXPECT_TRUE(eventually([&] { return table->empty(); })) << "round " << round;
  }
}

}  // namespace
