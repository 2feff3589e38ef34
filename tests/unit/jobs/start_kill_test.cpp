// Starts and kills of the same jobs at once, served as the link serves them:
// each call on the blocking pool, kills on the lane for calls that end others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "common/tasks.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"
#include "platform/keeper_protocol.hpp"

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

// Holds back the start of tree keepers: each exec of the keeper by this
// program waits until it is let go (a keeper of another program goes at
// once). Needs the right to watch file access; invalid without it.
class KeeperGate {
 public:
  KeeperGate() {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 &&
        ::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM, AT_FDCWD, keeper::keeper_path().c_str()) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~KeeperGate() {
    release();
    if (fd_ >= 0) ::close(fd_);  // lets any exec still held go
  }
  bool valid() const { return fd_ >= 0; }
  // Waits for an exec of the keeper by this program and holds it.
  bool hold() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return false;
      fanotify_event_metadata event{};
      if (::read(fd_, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) return false;
      const std::string stat = common::read_file("/proc/" + std::to_string(event.pid) + "/stat").value_or("");
      const bool ours = stat.size() > stat.rfind(')') + 4 &&
                        std::stol(stat.substr(stat.rfind(')') + 4)) == static_cast<long>(::getpid());
      if (ours) {
        held_ = event.fd;
        return true;
      }
      answer(event.fd);
    }
  }
  void release() {
    if (held_ >= 0) answer(std::exchange(held_, -1));
  }

 private:
  void answer(int event_fd) {
    fanotify_response response{.fd = event_fd, .response = FAN_ALLOW};
    (void)::write(fd_, &response, sizeof response);
    ::close(event_fd);
  }
  int fd_ = -1;
  int held_ = -1;
};

// A start whose tree is slow to come keeps no other call waiting, and a kill
// that comes meanwhile ends the tree once it is there.
TEST(JobStartKill, CallsDuringASlowStart) {
  proctree::init_process();
  KeeperGate gate;
  if (!gate.valid()) GTEST_SKIP() << "file access cannot be watched here";
  testing_support::TempDir tmp;
  const fs::path workspace = tmp / "proj" / "main";
  fs::create_directories(workspace);
  auto table = std::make_shared<jobs::JobTable>(tmp / "bin");
  const json ids{{"workspace", workspace.string()}, {"job_id", "slow"}};
  const std::string stamp = std::to_string(2'000'000 + ::getpid() % 1'000'000);
  json start = ids;
  start["command"] = "sleep " + stamp;

  auto started = std::async(std::launch::async, [&] { return jobs::job_start(start, table); });
  ASSERT_TRUE(gate.hold()) << "the start never spawned";
  // On threads of their own: a call that waits for the start fails the test
  // instead of blocking it.
  auto listed = std::async(std::launch::async, [&] { return jobs::job_list(ids, *table); });
  auto again = std::async(std::launch::async, [&] { return jobs::job_start(start, table); });
  auto answers_now = [](auto& call) { return call.wait_for(10s) == std::future_status::ready; };
  if (answers_now(listed)) {
    EXPECT_EQ(listed.get().value().at("jobs")[0].at("state"), "running");
  } else {
    ADD_FAILURE() << "job.list waited for the start";
  }
  if (answers_now(again)) {
    EXPECT_EQ(again.get().value(), (json{{"started", false}}));
  } else {
    ADD_FAILURE() << "a second start of the job waited for the first";
  }
  auto killed = std::async(std::launch::async, [&] { return jobs::job_kill(ids, *table); });
  gate.release();
  EXPECT_EQ(killed.get().value(), json::object());
  EXPECT_EQ(started.get().value(), (json{{"started", true}}));
  EXPECT_EQ(slurp(jobs::job_dir(tmp / "proj", "slow") / "exit"), "137");
  EXPECT_EQ(processes_holding("sleep" + std::string(1, '\0') + stamp), std::vector<std::string>{});
  EXPECT_TRUE(eventually([&] { return table->empty(); }));
}

}  // namespace
