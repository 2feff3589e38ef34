// Process trees against the bare system: "run" of /bin/true through the whole
// path (runtime::run on this thread: environment, lookup, keeper, capture,
// tree end) against posix_spawn + waitpid of the same program on this
// thread; the two take turns of 10 calls, which goes first alternating, in
// rounds of 200 calls each (ZORBU_BENCH_RUN_ROUNDS rounds, 7 unless given),
// and the ratio of each round prints as min / median / max (goal: 3x). Then
// the time from terminate until every process of a 100-process tree has
// exited, against a kill of the same processes' group.
// Then trees whose members attack their guards, ended in three ways, 20
// rounds each: how many of their processes survive (goal: none).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "jobs/proctree.hpp"
#include "jobs/runtime.hpp"
#include "peers/support.hpp"
#include "platform/control_group.hpp"
#include "platform/keeper_protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;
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

// Processes still running whose command line holds `token`, but `owner`.
int survivors(const std::string& token, pid_t owner = -1) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos || std::atoi(name.c_str()) == owner) continue;
    if (read_proc(entry.path() / "cmdline").find(token) == std::string::npos) continue;
    const std::string stat = read_proc(entry.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') ++count;
  }
  return count;
}

// Trees whose members go after the processes between them and the program
// that owns them (found by OWNER_PID): they walk their ancestors, then kill
// them all, stop them all and kill the nearest, or trace them all. Each
// tree then ends by "job.kill" (the owner terminates it on SIGUSR1), by the
// owner's normal exit (SIGTERM) or by the owner's death (SIGKILL), as root
// and as the user nobody, with a control group where the owner can make one
// (root) and by the keeper alone: the processes of the tree (members and
// keeper) that still run 5 s later are counted. After the owner's death
// they are counted once the next start has ended its dead instance's groups.
// ZORBU_BENCH_ROUNDS sets the rounds per cell (20), ZORBU_BENCH_KEEPER_ROUNDS
// those held by the keeper alone (3: each round that leaves processes waits
// 5 s).
constexpr int kAttacks = 3, kEndings = 3, kUsers = 2, kModes = 2;
const char* const kAttackNames[kAttacks] = {"SIGKILL of every guard", "SIGSTOP all, SIGKILL nearest",
                                            "PTRACE_ATTACH of every guard"};
const char* const kEndingNames[kEndings] = {"job.kill", "normal exit", "SIGKILL"};
const int kEndingSignals[kEndings] = {SIGUSR1, SIGTERM, SIGKILL};
int g_rounds = 0, g_keeper_rounds = 0;
int g_cells[kModes][kUsers][kAttacks][kEndings] = {};
bool g_user_skipped = false;

std::string attack_script(int attack, const std::string& token, const std::string& ready) {
  const std::string walk =
      "l=; p=$PPID; while [ -n \"$p\" ] && [ \"$p\" != 0 ] && [ \"$p\" != \"$OWNER_PID\" ]; do l=\"$l $p\"; "
      "[ \"$p\" = 1 ] && break; read -r st < /proc/$p/stat || break; set -- ${st##*) }; p=$2; done; set -- $l; ";
  const std::string start = "setsid sleep " + token + " & sleep " + token + " & " + walk;
  const std::string rest = "echo ready > '" + ready + "'; sleep " + token;
  const std::string attacher = (testing_support::bin_dir() / "ptrace_attacher").string();
  switch (attack) {
    case 0: return start + "kill -KILL \"$@\"; " + rest;
    case 1: return start + "kill -STOP \"$@\"; kill -KILL $1; " + rest;
    default: return start + "'" + attacher + "' " + token + " \"$@\" >/dev/null & sleep 0.3; " + rest;
  }
}

void BM_AttackedTreesEnd(benchmark::State& state) {
  testing_support::TempDir dir;
  ::chown(dir.path().c_str(), 65534, 65534);  // the user nobody writes "ready" there
  const std::string owner = (testing_support::bin_dir() / "tree_owner").string();
  const std::string ready = dir / "ready";
  int rounds = 20;
  if (const char* r = std::getenv("ZORBU_BENCH_ROUNDS"); r && std::atoi(r) >= 1) rounds = std::atoi(r);
  int keeper_rounds = 3;
  if (const char* r = std::getenv("ZORBU_BENCH_KEEPER_ROUNDS"); r && std::atoi(r) >= 1) keeper_rounds = std::atoi(r);
  g_rounds = rounds;
  g_keeper_rounds = keeper_rounds;
  long next = 9'000'000 + (::getpid() % 10'000) * 1000;
  for (auto _ : state) {
    for (int mode = 0; mode < kModes; ++mode)
      for (int user = 0; user < kUsers; ++user) {
        if (user == 1 && ::geteuid() != 0) {
          g_user_skipped = true;
          continue;
        }
        for (int attack = 0; attack < kAttacks; ++attack)
          for (int ending = 0; ending < kEndings; ++ending)
            for (int round = 0; round < (mode == 0 ? rounds : keeper_rounds); ++round) {
              const std::string token = std::to_string(next++);
              std::string script = attack_script(attack, token, ready);
              std::vector<std::string> args{owner};
              if (mode == 1) args.emplace_back("--keeper-only");
              if (user == 1) args.insert(args.end(), {"--uid", "65534"});
              args.push_back(script);
              std::vector<char*> argv;
              for (auto& a : args) argv.push_back(a.data());
              argv.push_back(nullptr);
              std::filesystem::remove(ready);
              pid_t pid = -1;
              if (::posix_spawn(&pid, owner.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
                state.SkipWithError("spawn");
                return;
              }
              for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              ::kill(pid, kEndingSignals[ending]);
              if (ending != 0) ::waitpid(pid, nullptr, 0);
              if (ending == 2 && mode == 0) cgroup::end_leftovers();
              for (int i = 0; i < 500 && survivors(token, pid) > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
              g_cells[mode][user][attack][ending] += survivors(token, pid);
              if (ending == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
              }
              // What got away is not left running after the count.
              for (int i = 0; i < 3 && survivors(token) > 0; ++i) {
                for (const auto& entry : std::filesystem::directory_iterator("/proc"))
                  if (read_proc(entry.path() / "cmdline").find(token) != std::string::npos)
                    ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
            }
      }
  }
}
BENCHMARK(BM_AttackedTreesEnd)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// "run" of /bin/true against posix_spawn + waitpid, in rounds.
void run_rounds() {
  int rounds = 7;
  if (const char* r = std::getenv("ZORBU_BENCH_RUN_ROUNDS"); r && std::atoi(r) >= 5) rounds = std::atoi(r);
  constexpr int kPerRound = 200, kTurn = 10;
  testing_support::TempDir dir;
  const json params{{"argv", {"/bin/true"}}};
  auto run_turn = [&] {
    for (int i = 0; i < kTurn; ++i) {
      auto r = runtime::run(dir / "runtime", params, dir.path());
      if (!r || r->at("exit_code") != 0) {
        std::printf("run failed\n");
        std::exit(1);
      }
    }
  };
  auto bare_turn = [] {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    for (int i = 0; i < kTurn; ++i) {
      pid_t pid;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::exit(1);
      ::waitpid(pid, nullptr, 0);
    }
  };
  auto timed = [](auto turn) {
    auto start = Clock::now();
    turn();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  };
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double run_us = 0, bare_us = 0;
    for (int t = 0; t < kPerRound / kTurn; ++t) {
      if ((round + t) % 2 == 0) {
        run_us += timed(run_turn);
        bare_us += timed(bare_turn);
      } else {
        bare_us += timed(bare_turn);
        run_us += timed(run_turn);
      }
    }
    ratios.push_back(run_us / bare_us);
    std::printf("round %d: run %.0f us, posix_spawn+waitpid %.0f us, %.2fx\n", round + 1, run_us / kPerRound,
                bare_us / kPerRound, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("\"run\" of /bin/true / posix_spawn+waitpid, %d rounds of %d calls, min / median / max (goal 3x): "
              "%.2f / %.2f / %.2f\n",
              rounds, kPerRound, ratios.front(), ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
  proctree::init_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  run_rounds();
  if (g_kill_bare_ns > 0 && g_kill_tree_ns > 0)
    std::printf("terminate to every process gone, 100-process tree vs kill of its process group: "
                "%.1f ms vs %.1f ms = %.2fx\n",
                g_kill_tree_ns / 1e6, g_kill_bare_ns / 1e6, g_kill_tree_ns / g_kill_bare_ns);
  if (g_rounds > 0) {
    std::printf("processes left 5 s after the tree's end, %d rounds per cell grouped where possible, %d by the "
                "keeper alone:\n",
                g_rounds, g_keeper_rounds);
    std::printf("%-9s %-7s %-30s %9s %12s %8s\n", "mode", "user", "attack", kEndingNames[0], kEndingNames[1],
                kEndingNames[2]);
    for (int mode = 0; mode < kModes; ++mode)
      for (int user = 0; user < kUsers; ++user)
        for (int attack = 0; attack < kAttacks; ++attack) {
          if (user == 1 && g_user_skipped) continue;
          const int* cell = g_cells[mode][user][attack];
          std::printf("%-9s %-7s %-30s %9d %12d %8d\n", mode == 0 ? "group" : "keeper", user == 0 ? "root" : "nobody",
                      kAttackNames[attack], cell[0], cell[1], cell[2]);
        }
  }
  return 0;
}
