// Jobs against the bare system:
//  - starts of `true`, three contenders taking turns of 10 starts, their
//    order rotating so that no side always goes first and a busy moment of
//    the machine weighs on all alike:
//      bare bash: posix_spawn of bash on a script file holding `true`, output
//        to a log in a fresh folder, and waitpid;
//      job.start, direct: jobs::job_start called on this thread, then
//        polling (every 50 us) until the job's "exit" file exists;
//      job.start, link: the same call sent as a "job.start" message by a
//        WebSocket peer (the fake platform) to a running link, its reply
//        read, then the same polling;
//    each job side against bare bash per round (goal: 2x), min / median / max;
//  - "job.tail" of 100 lines from a 1 GiB log against `tail -n 100`, exec
//    included (goal: no slower); the log is made in /tmp and deleted
//    afterwards; bench_tail_bench weighs its CPU against a plain reader;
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

#include "bench_link.hpp"
#include "common/files.hpp"
#include "common/tasks.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// Until the job's "exit" file exists.
void await_exit(const fs::path& job) {
  const fs::path exit_file = job / "exit";
  struct stat st {};
  while (::stat(exit_file.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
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
    await_exit(jobs::job_dir(dir / "proj", id));
    return true;
  }
};

// The same starts through a running link, sent by the platform's side.
class LinkStarter {
 public:
  LinkStarter() : peer_(link_.peer()) { fs::create_directories(dir() / "proj" / "main"); }
  bool once() {
    if (!peer_) return false;
    const int id = next_++;
    const std::string job_id = "j" + std::to_string(id);
    const json params = {{"workspace", (dir() / "proj" / "main").string()}, {"command", "true"}, {"job_id", job_id}};
    peer_->send_json({{"t", "rpc"}, {"id", id}, {"method", "job.start"}, {"params", params}});
    for (;;) {
      auto reply = peer_->next_json(std::chrono::seconds(10));
      if (!reply) return false;
      if ((*reply)["id"] != id) continue;
      if ((*reply)["ok"] != true || (*reply)["result"]["started"] != true) return false;
      break;
    }
    await_exit(jobs::job_dir(dir() / "proj", job_id));
    return true;
  }

 private:
  const testing_support::TempDir& dir() const { return link_.dir(); }
  bench::BenchLink link_;
  testing_support::PeerSession* peer_;
  int next_ = 0;
};

void spread(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s: %.2f / %.2f / %.2f\n", name, values.front(), values[values.size() / 2], values.back());
}

// Rounds of `per_round` starts by each contender, taken in turns of 10
// starts; prints each round and the ratios as min / median / max.
// ZORBU_BENCH_ROUNDS (default 6, at least 5) and ZORBU_BENCH_PER_ROUND
// (default 200, at least 10) set the counts.
void start_rounds() {
  int rounds = 6, per_round = 200;
  if (const char* r = std::getenv("ZORBU_BENCH_ROUNDS"); r && std::atoi(r) >= 5) rounds = std::atoi(r);
  if (const char* r = std::getenv("ZORBU_BENCH_PER_ROUND"); r && std::atoi(r) >= 10) per_round = std::atoi(r);
  testing_support::TempDir bare_dir;
  JobStarter direct;
  LinkStarter link;
  int bare_i = 0;
  enum { kBare, kDirect, kLink, kCount };
  constexpr int kBatch = 10;
  auto run = [&](int contender) {
    for (int i = 0; i < kBatch; ++i) {
      bool ok = true;
      switch (contender) {
        case kBare: bare_bash_once(bare_dir.path(), bare_i++); break;
        case kDirect: ok = direct.once(); break;
        default: ok = link.once(); break;
      }
      if (!ok) {
        std::printf("job.start failed\n");
        std::exit(1);
      }
    }
  };
  std::vector<double> direct_ratio, link_ratio;
  for (int round = 0; round < rounds; ++round) {
    double ms[kCount] = {};
    for (int batch = 0; batch < per_round / kBatch; ++batch)
      for (int turn = 0; turn < kCount; ++turn) {
        const int contender = (round + batch + turn) % kCount;
        auto t0 = Clock::now();
        run(contender);
        ms[contender] += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    for (double& m : ms) m /= per_round / kBatch * kBatch;
    direct_ratio.push_back(ms[kDirect] / ms[kBare]);
    link_ratio.push_back(ms[kLink] / ms[kBare]);
    std::printf("round %d: bash %.3f ms, job.start direct %.3f ms (%.2fx), through the link %.3f ms (%.2fx)\n",
                round + 1, ms[kBare], ms[kDirect], direct_ratio.back(), ms[kLink], link_ratio.back());
  }
  std::printf("\"job.start\" of true until \"exit\" exists vs bash spawned directly, %d rounds of %d, "
              "min / median / max (goal: 2x):\n",
              rounds, per_round);
  spread("job.start direct / bare bash", direct_ratio);
  spread("job.start through the link / bare bash", link_ratio);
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
  if (g_tail_ns > 0 && g_tail_cmd_ns > 0)
    std::printf("\"job.tail\" of 100 lines from 1 GiB vs tail -n 100: %.0f us vs %.0f us = %.2fx (goal <= 1x)\n",
                g_tail_ns / 1e3, g_tail_cmd_ns / 1e3, g_tail_ns / g_tail_cmd_ns);
  if (g_list_ns > 0)
    std::printf("\"job.list\" over 10,000 job folders: %.1f ms (%.1f us per job)\n", g_list_ns / 1e6,
                g_list_ns / 1e3 / 10000);
  std::printf("\n");
  start_rounds();
  tasks::stop();
  return 0;
}
