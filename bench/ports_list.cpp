// "ports.list" against `ss` on the same machine: 1,000 listening TCP sockets
// held by the processes of 20 jobs (50 each, IPv4 and IPv6 mixed).
//   ports.list:  reads every listening TCP socket of the machine, then the
//                open descriptors of the job trees' processes only, and keeps
//                the sockets those hold (in this process, no exec).
//   ss -ltnp:    execs ss, which lists every listening TCP socket and reads
//                the open descriptors of every process of the machine to name
//                each socket's owner: more work than ports.list does.
//   ss -ltn:     execs ss to list every listening TCP socket with no owners:
//                less work than ports.list does.
// The two `ss` lines bracket "ports.list"; the goal is to be faster than
// `ss -ltnp`. The three take turns, in reverse order from round to round;
// prints the min / median / max of the ratios over the rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "jobs/idle_reaper.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/ports.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 20;
constexpr int kPerJob = 50;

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
    testing_support::eventually([&] { return table->empty(); });
  }
};

// Mean time of one "ports.list", or -1 when it missed ports.
double ports_list_ms(const Holders& holders, int calls) {
  const json params{{"workspace", holders.workspace.string()}};
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto r = ports::ports_list(*holders.table, params);
    if (!r || r->at("ports").size() != holders.ports.size()) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

// Mean time of one run of `ss` with `flag`, output dropped; -1 when it failed.
double ss_ms(const char* flag, int calls) {
  char* argv[] = {const_cast<char*>("ss"), const_cast<char*>(flag), nullptr};
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = -1;
    if (::posix_spawnp(&pid, "ss", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

void spread(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s: %.2f / %.2f / %.2f\n", name, values.front(), values[values.size() / 2], values.back());
}

}  // namespace

// Argument: the number of rounds (5 unless given).
int main(int argc, char** argv) {
  proctree::init_process();
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr int kCalls = 20;
  Holders holders;
  if (!holders.ready) {
    std::fprintf(stderr, "the listening jobs did not come up\n");
    return 1;
  }
  std::vector<double> to_owners, to_plain;
  std::printf("%-8s %14s %14s %14s\n", "round", "ports.list ms", "ss -ltnp ms", "ss -ltn ms");
  for (int round = 1; round <= rounds; ++round) {
    double list = 0, owners = 0, plain = 0;
    for (int turn = 0; turn < 3; ++turn) {
      switch (round % 2 == 1 ? turn : 2 - turn) {
        case 0: list = ports_list_ms(holders, kCalls); break;
        case 1: owners = ss_ms("-ltnp", kCalls); break;
        default: plain = ss_ms("-ltn", kCalls); break;
      }
    }
    if (list < 0 || owners < 0 || plain < 0) {
      std::fprintf(stderr, list < 0 ? "ports.list missed ports\n" : "ss failed\n");
      return 1;
    }
    std::printf("%-8d %14.2f %14.2f %14.2f\n", round, list, owners, plain);
    to_owners.push_back(list / owners);
    to_plain.push_back(list / plain);
  }
  std::printf("\n1,000 listening sockets in 20 jobs, %d rounds (min / median / max):\n", rounds);
  spread("ports.list / ss -ltnp", to_owners);
  std::printf("  goal < 1\n");
  spread("ports.list / ss -ltn", to_plain);
  return 0;
}
