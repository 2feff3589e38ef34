// "ports.list" against `ss -ltnp` on the same machine: 1,000 listening TCP
// sockets held by the processes of 20 jobs (50 each, IPv4 and IPv6 mixed).
// Both list every listening socket of the machine with its owner; the goal
// is to be faster than `ss`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "jobs/jobs.hpp"
#include "jobs/ports.hpp"
#include "peers/support.hpp"
#include "jobs/idle_reaper.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 20;
constexpr int kPerJob = 50;

double g_list_ns = 0, g_ss_ns = 0;

double per_iteration_ns(Clock::time_point start, const benchmark::State& state) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
         static_cast<double>(state.iterations());
}

constexpr const char* kHolder = R"(import os, socket, sys, time
held = []
for i in range(int(sys.argv[2])):
    s = socket.socket(socket.AF_INET6 if i % 2 else socket.AF_INET)
    s.bind(("::1" if i % 2 else "127.0.0.1", 0)); s.listen()
    held.append(s)
open(sys.argv[1] + ".tmp", "w").write(" ".join(str(s.getsockname()[1]) for s in held))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(600)
)";

struct Holders {
  testing_support::TempDir dir;
  fs::path workspace = dir / "proj" / "main";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(dir / "bin");
  std::set<int> ports;  // IPv4 and IPv6 listeners may share a port number
  bool ready = false;

  Holders() {
    fs::create_directories(workspace);
    if (!common::write_file_replacing(dir / "hold.py", kHolder)) return;
    for (int j = 0; j < kJobs; ++j) {
      const fs::path up = dir / ("up" + std::to_string(j));
      json params{{"workspace", workspace.string()}, {"job_id", "holder" + std::to_string(j)},
                  {"command", "python3 " + (dir / "hold.py").string() + " " + up.string() + " " +
                                  std::to_string(kPerJob)}};
      if (!jobs::job_start(params, table)) return;
    }
    ready = testing_support::eventually([&] {
      for (int j = 0; j < kJobs; ++j)
        if (!fs::exists(dir / ("up" + std::to_string(j)))) return false;
      return true;
    });
    for (int j = 0; ready && j < kJobs; ++j) {
      std::istringstream in(common::read_file(dir / ("up" + std::to_string(j))).value_or(""));
      for (int port; in >> port;) ports.insert(port);
    }
  }
  ~Holders() {
    jobs::stop_all_jobs(*table);
    testing_support::eventually([&] { return jobs::table_is_empty(*table); });
  }
};
Holders* g_holders = nullptr;

void BM_PortsList(benchmark::State& state) {
  const json params{{"workspace", g_holders->workspace.string()}};
  auto start = Clock::now();
  for (auto _ : state) {
    auto r = ports::ports_list(*g_holders->table, params);
    if (!r || r->at("ports").size() != g_holders->ports.size()) state.SkipWithError("ports.list missed ports");
  }
  g_list_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_PortsList)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SsListeningWithOwners(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("ss"), const_cast<char*>("-ltnp"), nullptr};
  auto start = Clock::now();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (::posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) state.SkipWithError("ss failed");
  }
  g_ss_ns = per_iteration_ns(start, state);
}
BENCHMARK(BM_SsListeningWithOwners)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  proctree::init_process();
  benchmark::Initialize(&argc, argv);
  Holders holders;
  if (!holders.ready) {
    std::fprintf(stderr, "the listening jobs did not come up\n");
    return 1;
  }
  g_holders = &holders;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_holders = nullptr;
  if (g_list_ns > 0 && g_ss_ns > 0)
    std::printf("\n\"ports.list\" with 1,000 listening sockets in 20 jobs vs ss -ltnp: %.2f ms vs %.2f ms = %.2fx "
                "(goal < 1x)\n",
                g_list_ns / 1e6, g_ss_ns / 1e6, g_list_ns / g_ss_ns);
  return 0;
}
