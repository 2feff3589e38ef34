// Jobs against the bare system:
//  - "job.start" of `true` until its "exit" file exists, against posix_spawn
//    of bash on the same script with output to a log, and waitpid (goal 2x):
//    both in alternating rounds, so a busy moment of the machine weighs on
//    both sides alike; the ratio of each round, as min/median/max;
//  - "job.tail" of 100 lines from a 1 GiB log against `tail -n 100` (goal:
//    no slower); the log is made in /tmp and deleted afterwards;
//  - "job.list" over 10,000 job folders.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double g_bare_ns = 0, g_start_ns = 0;
double g_tail_ns = 0, g_tail_cmd_ns = 0;
double g_list_ns = 0;

double per_iteration_ns(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

void spawn_and_wait(const char* path, std::vector<std::string> args, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

// One start of `true` either way, in `dir`, as job `i`.
void bare_bash_once(const fs::path& dir, int i) {
  const fs::path job = dir / ("j" + std::to_string(i));
  ::mkdir(job.c_str(), 0755);
  int fd = ::open((job / "cmd.sh").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)!::write(fd, "true", 4);
  ::close(fd);
  spawn_and_wait("/bin/bash", {"bash", "--noprofile", "--norc", (job / "cmd.sh").string()}, job / "log");
}

struct JobStarter {
  testing_support::TempDir dir;
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(dir / "bin");
  json params{{"workspace", (dir / "proj" / "main").string()}, {"command", "true"}};
  int next = 0;
  JobStarter() { fs::create_directories(dir / "proj" / "main"); }

  bool once() {
    const std::string id = "j" + std::to_string(next++);
    params["job_id"] = id;
    auto r = jobs::job_start(params, table);
    if (!r || r->at("started") != true) return false;
    const fs::path exit_file = jobs::job_dir(dir / "proj", id) / "exit";
    struct stat st {};
    while (::stat(exit_file.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    return true;
  }
};

void BM_BareBashSpawn(benchmark::State& state) {
  testing_support::TempDir dir;
  int i = 0;
  auto start = Clock::now();
  for (auto _ : state) bare_bash_once(dir.path(), i++);
  g_bare_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_BareBashSpawn)->UseRealTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

void BM_JobStartUntilExit(benchmark::State& state) {
  JobStarter starter;
  auto start = Clock::now();
  for (auto _ : state)
    if (!starter.once()) state.SkipWithError("start failed");
  g_start_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_JobStartUntilExit)->UseRealTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

// Alternating rounds of `per_round` starts each way; prints each round and
// the ratio as min/median/max. ZORBU_BENCH_ROUNDS (default 5, at least 3)
// and ZORBU_BENCH_PER_ROUND (default 200) set the counts.
void start_rounds() {
  int rounds = 5, per_round = 200;
  if (const char* r = std::getenv("ZORBU_BENCH_ROUNDS"); r && std::atoi(r) >= 3) rounds = std::atoi(r);
  if (const char* r = std::getenv("ZORBU_BENCH_PER_ROUND"); r && std::atoi(r) >= 1) per_round = std::atoi(r);
  testing_support::TempDir bare_dir;
  JobStarter starter;
  int bare_i = 0;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) bare_bash_once(bare_dir.path(), bare_i++);
    auto t1 = Clock::now();
    for (int i = 0; i < per_round; ++i)
      if (!starter.once()) {
        std::printf("job.start failed\n");
        return;
      }
    auto t2 = Clock::now();
    double bare = std::chrono::duration<double, std::milli>(t1 - t0).count() / per_round;
    double job = std::chrono::duration<double, std::milli>(t2 - t1).count() / per_round;
    ratios.push_back(job / bare);
    std::printf("round %d: job.start %.3f ms, bash %.3f ms, %.2fx\n", round + 1, job, bare, job / bare);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("\"job.start\" of true until \"exit\" exists vs bash spawned directly, %d rounds of %d: "
              "%.2f / %.2f / %.2fx min/median/max (goal: median <= 2x)\n",
              rounds, per_round, ratios.front(), ratios[ratios.size() / 2], ratios.back());
}

// A 1 GiB log of 100-byte lines.
struct BigLog {
  testing_support::TempDir dir;
  fs::path base = dir / "proj";
  fs::path log = jobs::job_dir(base, "big") / "log";
  BigLog() {
    fs::create_directories(log.parent_path());
    std::string block;
    for (int i = 0; block.size() < (1 << 20); ++i) {
      char line[128];
      std::snprintf(line, sizeof line, "%08d %090d\n", i, i);
      block += line;
    }
    block.resize(1 << 20);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < 1024; ++i)
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    ::close(fd);
  }
};
// Made at its first use only, so runs filtered to other benchmarks skip it.
BigLog* big_log() {
  static BigLog log;
  return &log;
}

void BM_JobTail100(benchmark::State& state) {
  json params{{"workspace", (big_log()->base / "main").string()}, {"job_id", "big"}, {"lines", 100}};
  auto start = Clock::now();
  for (auto _ : state) {
    auto r = jobs::job_tail(params);
    if (!r || r->at("text").get_ref<const std::string&>().size() < 100 * 90) state.SkipWithError("tail failed");
  }
  g_tail_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_JobTail100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TailCommand100(benchmark::State& state) {
  testing_support::TempDir out;
  auto start = Clock::now();
  for (auto _ : state) spawn_and_wait("/usr/bin/tail", {"tail", "-n", "100", big_log()->log.string()}, "/dev/null");
  g_tail_cmd_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_TailCommand100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_JobList10000(benchmark::State& state) {
  testing_support::TempDir dir;
  for (int i = 0; i < 10000; ++i) {
    const fs::path job = jobs::job_dir(dir / "proj", "job-" + std::to_string(i));
    fs::create_directories(job);
    int fd = ::open((job / "cmd").c_str(), O_WRONLY | O_CREAT, 0644);
    (void)!::write(fd, "npm run dev -- --port 3000\n", 27);
    ::close(fd);
    if (i % 2 == 0) {
      fd = ::open((job / "exit").c_str(), O_WRONLY | O_CREAT, 0644);
      (void)!::write(fd, "0", 1);
      ::close(fd);
    }
  }
  jobs::JobTable table(dir / "bin");
  json params{{"workspace", (dir / "proj" / "main").string()}};
  auto start = Clock::now();
  for (auto _ : state) {
    auto r = jobs::job_list(params, table);
    if (!r || r->at("jobs").size() != 10000) state.SkipWithError("list failed");
  }
  g_list_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_JobList10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  proctree::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  start_rounds();
  if (g_bare_ns > 0 && g_start_ns > 0)
    std::printf("\n\"job.start\" of true until \"exit\" exists vs bash spawned directly: %.2f ms vs %.2f ms = %.2fx "
                "(goal <= 2x)\n",
                g_start_ns / 1e6, g_bare_ns / 1e6, g_start_ns / g_bare_ns);
  if (g_tail_ns > 0 && g_tail_cmd_ns > 0)
    std::printf("\"job.tail\" of 100 lines from 1 GiB vs tail -n 100: %.0f us vs %.0f us = %.2fx (goal <= 1x)\n",
                g_tail_ns / 1e3, g_tail_cmd_ns / 1e3, g_tail_ns / g_tail_cmd_ns);
  if (g_list_ns > 0)
    std::printf("\"job.list\" over 10,000 job folders: %.1f ms (%.1f us per job)\n", g_list_ns / 1e6,
                g_list_ns / 1e3 / 10000);
  return 0;
}
