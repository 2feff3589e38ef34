// Process trees against the bare system: "run" of /bin/true through the whole
// path (environment, lookup, keeper, capture, tree end) against posix_spawn +
// waitpid of the same program; and the time from terminate until every
// process of a 100-process tree has exited. Prints the ratio (goal: 3x).
// Then trees that signal their own group or their keeper, each owned by a
// process that is SIGKILLed 20 times: how many of their processes survive
// (goal: none).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peers/support.hpp"
#include "platform/keeper_protocol.hpp"
#include "jobs/proctree.hpp"
#include "jobs/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double g_bare_ns = 0;
double g_run_ns = 0;
double g_kill_bare_ns = 0;
double g_kill_tree_ns = 0;

constexpr const char* kHundred = "for i in $(seq 99); do sleep 300 & done; wait";

// Waits until every pid has exited (zombies count: they no longer run).
struct ExitWatch {
  std::vector<pollfd> fds;
  explicit ExitWatch(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
  }
  void wait_all() {
    for (auto& p : fds)
      while (::poll(&p, 1, -1) < 0) {
      }
  }
  ~ExitWatch() {
    for (auto& p : fds) ::close(p.fd);
  }
};

// Children of `parent`, until there are `count` of them in its subtree.
std::vector<pid_t> await_tree(pid_t root, size_t count) {
  std::vector<pid_t> pids;
  while (pids.size() < count) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pids = keeper::descendants_of(root);
  }
  return pids;
}

// The floor: the same 100 processes in one process group, killed at once.
void BM_Kill100ProcessGroup(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(kHundred), nullptr};
    pid_t pid;
    ::posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    auto pids = await_tree(pid, 99);
    pids.push_back(pid);
    ExitWatch watch(pids);
    state.ResumeTiming();

    auto start = Clock::now();
    ::kill(-pid, SIGKILL);
    watch.wait_all();
    total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();

    state.PauseTiming();
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  g_kill_bare_ns = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Kill100ProcessGroup)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BareSpawnWait(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  auto start = Clock::now();
  for (auto _ : state) {
    pid_t pid;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    ::waitpid(pid, nullptr, 0);
  }
  g_bare_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
              static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareSpawnWait)->UseRealTime();

void BM_RunTrue(benchmark::State& state) {
  testing_support::TempDir dir;
  json params{{"argv", {"/bin/true"}}};
  auto start = Clock::now();
  for (auto _ : state) {
    auto r = runtime::run(dir / "runtime", params, dir.path());
    if (!r || r->at("exit_code") != 0) state.SkipWithError("run failed");
  }
  g_run_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
             static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunTrue)->UseRealTime();

void BM_SpawnInJobWait(benchmark::State& state) {
  for (auto _ : state) {
    auto child = proctree::spawn_in_job({.program = "/bin/true"});
    if (!child || child->wait() != 0) state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_SpawnInJobWait)->UseRealTime();

// 100 processes: the shell and 99 sleepers, ended through their tree.
void BM_Terminate100ProcessTree(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto child = proctree::spawn_in_job({.program = "/bin/sh", .args = {"-c", kHundred}});
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    ExitWatch watch(await_tree(child->job().keeper_pid(), 100));
    state.ResumeTiming();

    auto start = Clock::now();
    child->job().terminate();
    watch.wait_all();
    total += std::chrono::duration<double, std::nano>(Clock::now() - start).count();

    state.PauseTiming();
    { proctree::ProcChild ended = std::move(*child); }
    state.ResumeTiming();
  }
  g_kill_tree_ns = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Terminate100ProcessTree)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The first bytes of a /proc file; empty once the process is gone.
std::string read_proc(const std::filesystem::path& path) {
  char buf[4096];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Processes still running whose command line holds `token`.
int survivors(const std::string& token) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc(entry.path() / "cmdline").find(token) == std::string::npos) continue;
    const std::string stat = read_proc(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') ++count;
  }
  return count;
}

int g_owner_kills = 0;
int g_survivors = 0;
int g_case_survivors[4] = {};

void BM_OwnerKilledHostileTrees(benchmark::State& state) {
  testing_support::TempDir dir;
  const std::string owner = (testing_support::bin_dir() / "tree_owner").string();
  const std::string ready = dir / "ready";
  const std::string r = "echo ready > '" + ready + "'";
  // Each round's sleepers sleep a duration of their own, so what a round
  // leaves behind is told apart from earlier rounds.
  auto scripts = [&](const std::string& token) {
    const std::string s = "sleep " + token;
    return std::vector<std::string>{
        "setsid " + s + " & " + s + " & (sleep 0.3; kill 0) & " + r + "; " + s + "; wait",
        "trap 'kill 0' EXIT; setsid " + s + " & " + s + " & " + r + "; sleep 0.3; exit 5",
        "setsid " + s + " & " + s + " & " + r + "; sleep 0.3; kill -KILL $PPID; " + s,
        "setsid " + s + " & kill -STOP $PPID; " + r + "; " + s,
    };
  };
  const long base = 9'000'000 + (::getpid() % 10'000) * 100;
  for (auto _ : state) {
    for (size_t which = 0; which < 4; ++which) {
      for (int round = 0; round < 20; ++round) {
        const std::string token = std::to_string(base + static_cast<long>(which) * 20 + round);
        const std::string script = scripts(token)[which];
        std::filesystem::remove(ready);
        char* argv[] = {const_cast<char*>(owner.c_str()), const_cast<char*>(script.c_str()), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, owner.c_str(), nullptr, nullptr, argv, environ) != 0) {
          state.SkipWithError("spawn");
          return;
        }
        for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ++g_owner_kills;
        // Ending a tree takes a few scans; whatever still runs after 5 s got away.
        for (int i = 0; i < 500 && survivors(token) > 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int left = survivors(token);
        g_survivors += left;
        g_case_survivors[which] += left;
      }
    }
  }
  state.counters["survivors"] = g_survivors;
}
BENCHMARK(BM_OwnerKilledHostileTrees)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  proctree::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_bare_ns > 0 && g_run_ns > 0)
    std::printf("\n\"run\" of /bin/true vs posix_spawn+waitpid: %.0f us vs %.0f us = %.2fx (goal <= 3x)\n",
                g_run_ns / 1000, g_bare_ns / 1000, g_run_ns / g_bare_ns);
  if (g_kill_bare_ns > 0 && g_kill_tree_ns > 0)
    std::printf("terminate to every process gone, 100-process tree vs kill of its process group: "
                "%.1f ms vs %.1f ms = %.2fx\n",
                g_kill_tree_ns / 1e6, g_kill_bare_ns / 1e6, g_kill_tree_ns / g_kill_bare_ns);
  if (g_owner_kills > 0)
    std::printf("owner SIGKILLed %d times (kill 0, trap kill 0, keeper SIGKILLed, keeper SIGSTOPped; 20 each): "
                "%d surviving processes (goal 0)\n",
                g_owner_kills, g_survivors);
  if (g_owner_kills > 0)
    std::printf("  by tree: kill 0 %d, trap kill 0 %d, keeper SIGKILLed %d, keeper SIGSTOPped %d\n",
                g_case_survivors[0], g_case_survivors[1], g_case_survivors[2], g_case_survivors[3]);
  return 0;
}
