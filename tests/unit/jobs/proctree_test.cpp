// Process trees with real children: every descendant ends with the tree, on
// drop, on terminate and when the program that owns the tree is killed.
#include "jobs/proctree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "peers/support.hpp"
#include "platform/control_group.hpp"
#include "platform/keeper_protocol.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

proctree::Command sh(const std::string& script) {
  return {.program = "/bin/sh", .args = {"-c", script}, .env = userenv::process_env()};
}

// A zombie counts as gone: it no longer runs.
bool alive(pid_t pid) {
  auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// "running", "exit N" or "error: ..." for readable comparisons.
std::string show(const proctree::WaitResult& r) {
  if (!r) return "error: " + r.error();
  return r->has_value() ? "exit " + std::to_string(**r) : "running";
}

bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = 10s) {
  return testing_support::eventually([&] { return std::none_of(pids.begin(), pids.end(), alive); }, limit);
}

// Both ways a tree can be held: with a control group where this process
// can make one, and by its keeper alone.
constexpr proctree::Grouping kGroupings[] = {proctree::Grouping::WherePossible, proctree::Grouping::KeeperOnly};

const char* named(proctree::Grouping g) {
  return g == proctree::Grouping::KeeperOnly ? "keeper only" : cgroup::available() ? "control group" : "no group to be had";
}

// A grandchild, a double fork, a setsid double fork and a nohup child, each
// sleeping `token` seconds. Four processes in all.
std::string spawn_escapers(const std::string& token) {
  const std::string s = "sleep " + token;
  return s + " &\n(" + s + " &) &\nsetsid sh -c '" + s + " &' &\nnohup " + s + " >/dev/null 2>&1 &\n";
}

// A token of its own for each tree of a test, so that what one leaves
// behind is not blamed on the next.
std::string next_token() {
  static long next = 0;
  return std::to_string(5'000'000 + (::getpid() % 10'000) * 100 + next++);
}

// Processes still running whose command line holds `token` (the tree's
// shells carry their script, its sleepers the token as their duration), as
// "pid: command line" lines.
std::vector<std::string> survivors(const std::string& token) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    auto cmdline = common::read_file(entry.path() / "cmdline");
    if (!cmdline || cmdline->find(token) == std::string::npos || !alive(pid)) continue;
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    found.push_back(name + ": " + *cmdline);
  }
  return found;
}

std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

bool no_survivors(const std::string& token) {
  return testing_support::eventually([&] { return survivors(token).empty(); }, 10s);
}

// The pids, as seen here, of the `count` sleepers of `token` once they run.
std::vector<pid_t> sleepers(const std::string& token, size_t count) {
  std::vector<pid_t> pids;
  testing_support::eventually(
      [&] {
        pids.clear();
        for (const auto& line : survivors(token))
          if (line.find(": sleep ") != std::string::npos) pids.push_back(std::stoi(line));
        return pids.size() >= count;
      },
      10s);
  EXPECT_EQ(pids.size(), count) << shown(survivors(token));
  return pids;
}

// Trees that try to escape or to break their keeper. Each tree's sleepers
// sleep `token` seconds; "ready" lands in `ready` once the tree is set up.
struct Hostile {
  const char* name;
  std::string token;
  std::string script;
  int code;           // the child's exit code
  bool ends_itself;   // false: it runs until the tree is stopped (137)
  bool hits_keeper = false;  // only a control group can hold it then
};

std::vector<Hostile> hostile_trees(long base, const std::filesystem::path& ready) {
  const std::string s = "sleep @";
  const std::string r = "echo ready > '" + ready.string() + "'";
  std::vector<Hostile> cases{
      {"double fork", "", "(" + s + " &) ; " + r + "; " + s, 137, false},
      {"setsid", "", "setsid " + s + " & " + r + "; " + s, 137, false},
      {"setsid double fork", "", "setsid sh -c '" + s + " &' & " + r + "; " + s, 137, false},
      {"nohup", "", "nohup " + s + " >/dev/null 2>&1 & " + r + "; " + s, 137, false},
      {"ignores SIGTERM", "", "sh -c 'trap \"\" TERM; " + s + "' & " + r + "; " + s, 137, false},
      {"own process group", "", "set -m; " + s + " & " + r + "; " + s, 137, false},
      {"fork loop", "", "(while :; do (" + s + " &); sleep 0.01; done) & " + r + "; " + s, 137, false},
      // A member signals its own process group: the keeper must not be in it.
      {"kill 0", "", "setsid " + s + " & " + s + " & (sleep 0.3; kill 0) & " + r + "; " + s + "; wait", 143, true},
      {"trap kill 0 on exit", "", "trap 'kill 0' EXIT; setsid " + s + " & " + s + " & " + r + "; sleep 0.3; exit 5", 143,
       true},
      // A member kills or stops its keeper: the group still ends the tree.
      {"SIGKILL to the keeper", "", "setsid " + s + " & " + s + " & kill -KILL $PPID; " + r + "; " + s, 137, false,
       true},
      {"SIGSTOP to the keeper", "", "setsid " + s + " & kill -STOP $PPID; " + r + "; " + s, 137, false, true},
  };
  // One token per tree, so that what one leaves behind is not blamed on the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].token = std::to_string(base * 100 + static_cast<long>(i));
    for (size_t at; (at = cases[i].script.find('@')) != std::string::npos;)
      cases[i].script.replace(at, 1, cases[i].token);
  }
  return cases;
}

class ProcessTree : public ::testing::Test {
 protected:
  void SetUp() override { proctree::init_process(); }
  TempDir dir;
};

TEST_F(ProcessTree, DropEndsEveryDescendantAfterTheChildExited) {
  const std::string token = next_token();
  auto child = proctree::spawn_in_job(sh(spawn_escapers(token)));
  ASSERT_TRUE(child) << child.error();
  auto pids = sleepers(token, 4);
  ASSERT_EQ(child->wait(), 0);
  for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;  // orphans live on in the tree
  { proctree::ProcChild dropped = std::move(*child); }
  EXPECT_TRUE(all_gone(pids));
}

TEST_F(ProcessTree, TerminateEndsTheTreeWith137) {
  for (auto grouping : kGroupings) {
    SCOPED_TRACE(named(grouping));
    const std::string token = next_token();
    auto child = proctree::spawn_in_job(sh(spawn_escapers(token) + "sleep 300\n"), proctree::registry(), grouping);
    ASSERT_TRUE(child) << child.error();
    auto pids = sleepers(token, 4);
    pids.push_back(child->pid());
    EXPECT_EQ(show(child->try_wait()), "running");
    EXPECT_FALSE(child->job().wait_ended(0ms));
    child->job().terminate();
    child->job().terminate();  // repeating is harmless
    EXPECT_TRUE(child->job().wait_ended(10s));
    for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << pid;  // gone once it says so
    EXPECT_EQ(child->wait(), 137);
    EXPECT_EQ(child->wait(), 137);  // the code stays
  }
}

TEST_F(ProcessTree, TreeEndsWhenItsOwnerIsKilled) {
  std::string owner = (testing_support::bin_dir() / "tree_owner").string();
  const std::string token = next_token();
  std::string script = spawn_escapers(token) + "sleep 300\n";
  char* argv[] = {owner.data(), script.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, owner.c_str(), nullptr, nullptr, argv, environ), 0);
  auto pids = sleepers(token, 4);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(all_gone(pids));
}

TEST_F(ProcessTree, HostileTreesEndWholeWithTheirRealExitCode) {
  long base = 7000 + ::getpid() % 1000;
  for (auto grouping : kGroupings) {
    const bool grouped = grouping == proctree::Grouping::WherePossible && cgroup::available();
    for (const auto& c : hostile_trees(base++, dir / "ready")) {
      if (c.hits_keeper && !grouped) continue;  // a member may end its keeper: documented
      SCOPED_TRACE(std::string(c.name) + ", " + named(grouping));
      std::filesystem::remove(dir / "ready");
      proctree::Command command{.program = "/bin/bash", .args = {"-c", c.script}, .env = userenv::process_env()};
      auto child = proctree::spawn_in_job(std::move(command), proctree::registry(), grouping);
      ASSERT_TRUE(child) << child.error();
      ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir / "ready"); }, 10s));
      if (!c.ends_itself) {
        EXPECT_EQ(show(child->try_wait()), "running");
        child->job().terminate();
      }
      EXPECT_EQ(show(child->wait_timeout(10, 0)), "exit " + std::to_string(c.code));
      { proctree::ProcChild dropped = std::move(*child); }
      EXPECT_TRUE(no_survivors(c.token)) << shown(survivors(c.token));
    }
  }
}

// A keeper that a member killed cannot end its tree when its owner dies:
// the owner's next start ends what its group still holds.
TEST_F(ProcessTree, HostileTreesEndWhenTheirOwnerIsKilled) {
  const std::string owner = (testing_support::bin_dir() / "tree_owner").string();
  long base = 8000 + ::getpid() % 1000;
  for (auto grouping : kGroupings) {
    const bool grouped = grouping == proctree::Grouping::WherePossible && cgroup::available();
    for (auto& c : hostile_trees(base++, dir / "ready")) {
      if (c.hits_keeper && !grouped) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + named(grouping));
      std::filesystem::remove(dir / "ready");
      std::string keeper_only = "--keeper-only";
      std::vector<char*> argv{const_cast<char*>(owner.c_str())};
      if (!grouped) argv.push_back(keeper_only.data());
      argv.insert(argv.end(), {c.script.data(), nullptr});
      pid_t pid = -1;
      ASSERT_EQ(::posix_spawn(&pid, owner.c_str(), nullptr, nullptr, argv.data(), environ), 0);
      ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir / "ready"); }, 10s));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      if (c.hits_keeper) cgroup::end_leftovers();
      EXPECT_TRUE(no_survivors(c.token)) << shown(survivors(c.token));
    }
  }
}

// Members that go after the processes between them and the program that
// owns their tree: they walk their ancestors up to the program (found by
// OWNER_PID, which the owner sets), then kill them, stop them and kill the
// nearest, or trace them. Whatever they reach, the tree still ends whole.
struct Attack {
  const char* name;
  std::string script;  // '@': the token
};

std::vector<Attack> attacks(const std::filesystem::path& ready) {
  const std::string walk =
      "l=; p=$PPID; while [ -n \"$p\" ] && [ \"$p\" != 0 ] && [ \"$p\" != \"$OWNER_PID\" ]; do l=\"$l $p\"; "
      "[ \"$p\" = 1 ] && break; read -r st < /proc/$p/stat || break; set -- ${st##*) }; p=$2; done; set -- $l; ";
  const std::string start = "setsid sleep @ & sleep @ & " + walk;
  const std::string rest = "echo ready > '" + ready.string() + "'; sleep @";
  const std::string attacher = (testing_support::bin_dir() / "ptrace_attacher").string();
  return {
      {"SIGKILL of every guard", start + "kill -KILL \"$@\"; " + rest},
      {"SIGSTOP of every guard, then SIGKILL of the nearest", start + "kill -STOP \"$@\"; kill -KILL $1; " + rest},
      {"PTRACE_ATTACH of every guard", start + "'" + attacher + "' @ \"$@\" >/dev/null & sleep 0.3; " + rest},
  };
}

std::string with_token(std::string script, const std::string& token) {
  for (size_t at; (at = script.find('@')) != std::string::npos;) script.replace(at, 1, token);
  return script;
}

TEST_F(ProcessTree, AttacksOnTheGuardsDoNotKeepATreeFromEndingOnTerminate) {
  for (const auto& attack : attacks(dir / "ready")) {
    SCOPED_TRACE(attack.name);
    std::filesystem::remove(dir / "ready");
    const std::string token = next_token();
    proctree::Command command{.program = "/bin/bash", .args = {"-c", with_token(attack.script, token)},
                              .env = userenv::process_env()};
    command.env.emplace_back("OWNER_PID", std::to_string(::getpid()));
    auto child = proctree::spawn_in_job(std::move(command));
    ASSERT_TRUE(child) << child.error();
    // Without a group a member of the same user can still kill or stop its
    // keeper (and root can trace it): there is nothing to test there.
    if (!child->job().grouped()) GTEST_SKIP() << "no control group to be had";
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir / "ready"); }, 10s));
    EXPECT_EQ(show(child->try_wait()), "running");
    child->job().terminate();
    EXPECT_TRUE(child->job().wait_ended(10s));
    EXPECT_TRUE(survivors(token).empty()) << shown(survivors(token));
    EXPECT_EQ(show(child->wait_timeout(10, 0)), "exit 137");
  }
}

// What another user runs, copied to a folder that user can enter: the
// checkout may sit in a folder only its owner can.
class Portable {
 public:
  explicit Portable(const std::vector<std::string>& names) {
    char made[] = "/tmp/zorbu-portable.XXXXXX";
    if (!::mkdtemp(made)) return;
    dir_ = made;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_exec | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    for (const auto& name : names) std::filesystem::copy_file(testing_support::bin_dir() / name, dir_ / name);
  }
  ~Portable() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// The owner (a child of this test) leaves normally (SIGTERM: every tree
// terminated, then exit) or is killed, as root and as an ordinary user.
TEST_F(ProcessTree, AttacksOnTheGuardsDoNotKeepATreeFromEndingWithItsOwner) {
  const bool root = ::geteuid() == 0;
  const Portable bins({"tree_owner", "zorbu-keeper", "ptrace_attacher"});
  const std::string owner = (bins / "tree_owner").string();
  for (const char* user : {"", "65534"}) {
    if (*user && !root) continue;  // needs root to act as another user
    // Only root makes control groups here; without one, attacks on the
    // keeper win (as documented), so only the owner's exit is checked.
    const bool grouped = !*user && cgroup::available();
    for (int ending : {SIGTERM, SIGKILL}) {
      for (const auto& attack : attacks(dir / "ready")) {
        SCOPED_TRACE(std::string(attack.name) + (ending == SIGTERM ? ", owner exits" : ", owner killed") +
                     (*user ? " as user " + std::string(user) : ""));
        std::filesystem::remove(dir / "ready");
        if (*user) ::chown(dir.path().c_str(), 65534, 65534);
        const std::string token = next_token();
        std::string script = with_token(attack.script, token);
        std::vector<std::string> args{owner};
        if (*user) args.insert(args.end(), {"--uid", user});
        args.push_back(script);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, owner.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(dir / "ready"); }, 10s))
            << shown(survivors(token));
        ::kill(pid, ending);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (ending == SIGTERM) {
          EXPECT_EQ(status, 0);
        }
        if (grouped) {
          // A killed owner's keeper, killed before it, ends nothing: the
          // next start ends what the owner's group still holds.
          if (ending == SIGKILL) cgroup::end_leftovers();
          EXPECT_TRUE(no_survivors(token)) << shown(survivors(token));
        }
      }
    }
  }
}

TEST_F(ProcessTree, DropReturnsAtOnceWhileTheChildRuns) {
  auto child = proctree::spawn_in_job(sh("exec sleep 300"));
  ASSERT_TRUE(child) << child.error();
  pid_t pid = child->pid();
  { proctree::ProcChild dropped = std::move(*child); }
  EXPECT_TRUE(all_gone({pid}));
}

TEST_F(ProcessTree, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 137},
  };
  for (const auto& c : cases) {
    auto child = proctree::spawn_in_job(sh(c.script));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), c.code) << c.script;
  }
}

TEST_F(ProcessTree, StartFailuresLeaveNothingBehind) {
  struct Case {
    std::filesystem::path program;
    std::filesystem::path cwd;
    std::string error;
  } cases[] = {
      {"/nonexistent/program", "", "No such file or directory (os error 2)"},
      {"/bin/true", "/nonexistent/folder", "No such file or directory (os error 2)"},
      {"/tmp", "", "Permission denied (os error 13)"},
  };
  proctree::ProcRegistry registry;
  for (auto& c : cases) {
    proctree::Command command{.program = c.program, .cwd = c.cwd, .env = userenv::process_env()};
    auto child = proctree::spawn_in_job(std::move(command), registry);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
  EXPECT_EQ(registry.size(), 0u);
}

// Every text reaches the keeper NUL-terminated: one holding a NUL byte
// would be cut short or split in two, so the start is refused.
TEST_F(ProcessTree, TextsWithANulByteAreRefused) {
  using namespace std::string_literals;
  const std::string marker = (dir / "ran").string();
  struct Case {
    proctree::Command command;
    std::string error;
  } cases[] = {
      {{.program = "/bin/sh", .args = {"-c", "touch '" + marker + "'\0x"s}}, "argument 2 holds a NUL byte"},
      {{.program = "/bin/sh\0x"s, .args = {"-c", "touch '" + marker + "'"}}, "the program path holds a NUL byte"},
      {{.program = "/bin/sh", .args = {"-c", "touch '" + marker + "'"}, .cwd = "/tmp\0x"s},
       "the working folder holds a NUL byte"},
      {{.program = "/bin/sh", .args = {"-c", "touch '" + marker + "'"}, .env = {{"A", "1\0B=2"s}}},
       "environment variable A holds a NUL byte"},
      {{.program = "/bin/sh", .args = {"-c", "touch '" + marker + "'"}, .env = {{"A\0B"s, "1"}}},
       "environment variable A holds a NUL byte"},
  };
  proctree::ProcRegistry registry;
  for (auto& c : cases) {
    auto child = proctree::spawn_in_job(std::move(c.command), registry);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
  }
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(WaitMillis, SaturatesWithoutOverflow) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::uint32_t ms;
  } cases[] = {
      {0, 0, 0},
      {0, 999'999, 0},
      {0, 1'000'000, 1},
      {0, 999'999'999, 999},
      {1, 500'000'000, 1500},
      {300, 0, 300'000},
      {4'294'967, 294'000'000, 4'294'967'294u},
      {4'294'967, 295'000'000, proctree::kWaitForever},
      {4'294'968, 0, proctree::kWaitForever},
      {18'446'744'073'709'551ull, 615'000'000, proctree::kWaitForever},  // ms would wrap u64
      {UINT64_MAX, UINT32_MAX, proctree::kWaitForever},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proctree::wait_millis(c.seconds, c.nanos), c.ms) << c.seconds << "s " << c.nanos << "ns";
}

TEST_F(ProcessTree, WaitsReportRunningOrTheExitCode) {
  auto running = proctree::spawn_in_job(sh("exec sleep 300"));
  ASSERT_TRUE(running) << running.error();
  EXPECT_EQ(show(running->try_wait()), "running");
  EXPECT_EQ(show(running->wait_timeout(0, 0)), "running");
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(show(running->wait_timeout(0, 200'000'000)), "running");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);

  // The largest time-outs mean "without limit", not a wrapped short one.
  struct Case {
    std::uint64_t seconds;
    std::uint32_t nanos;
  } unlimited[] = {{4'294'967, 295'000'000}, {UINT64_MAX, UINT32_MAX}, {4'294'967, 294'000'000}};
  for (const auto& c : unlimited) {
    auto child = proctree::spawn_in_job(sh("sleep 0.3; exit 7"));
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(show(child->wait_timeout(c.seconds, c.nanos)), "exit 7") << c.seconds;
    EXPECT_EQ(show(child->try_wait()), "exit 7");
  }
}

TEST_F(ProcessTree, RegistryEndsEveryTreeAndKeepsEntriesUntilDrop) {
  proctree::ProcRegistry registry;
  proctree::kill_all(registry);  // empty: nothing happens
  EXPECT_EQ(registry.size(), 0u);

  auto first = proctree::spawn_in_job(sh("exec sleep 300"), registry);
  auto second = proctree::spawn_in_job(sh("exec sleep 300"), registry);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key() + 1, second->key());
  EXPECT_EQ(registry.size(), 2u);
  proctree::kill_all(registry);
  EXPECT_EQ(first->wait(), 137);
  EXPECT_EQ(second->wait(), 137);
  EXPECT_EQ(registry.size(), 2u);
  std::uint64_t key = first->key();
  { proctree::ProcChild dropped = std::move(*first); }
  EXPECT_FALSE(registry.contains(key));
  EXPECT_EQ(registry.size(), 1u);
  { proctree::ProcChild dropped = std::move(*second); }
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(ProcessTree, JobHandleKnowsItsProcessesAndOutlivesTheChild) {
  for (auto grouping : kGroupings) {
    SCOPED_TRACE(named(grouping));
    const std::string token = next_token();
    auto child = proctree::spawn_in_job(sh("setsid sleep " + token + " & wait"), proctree::registry(), grouping);
    ASSERT_TRUE(child) << child.error();
    pid_t grandchild = sleepers(token, 1).at(0);
    proctree::JobHandle job = child->job();
    EXPECT_EQ(job.grouped(), grouping == proctree::Grouping::WherePossible && cgroup::available());
    if (auto members = job.group_members()) {
      std::sort(members->begin(), members->end());
      EXPECT_EQ(*members, (std::vector<pid_t>{std::min(child->pid(), grandchild), std::max(child->pid(), grandchild)}));
    }
    EXPECT_TRUE(job.contains(child->pid()));
    EXPECT_TRUE(job.contains(grandchild));
    EXPECT_FALSE(job.contains(::getpid()));
    EXPECT_FALSE(job.contains(job.keeper_pid()));
    { proctree::ProcChild dropped = std::move(*child); }
    EXPECT_TRUE(all_gone({grandchild}));
    job.terminate();  // the tree is gone; still harmless
  }
}

TEST_F(ProcessTree, EnvironmentReachesTheChildButNotTheKeeper) {
  // The keeper's own environment stays empty (a child's LD_PRELOAD cannot
  // break it), and its command line, which every local user can read,
  // carries no value of the child's environment.
  proctree::Command command{.program = "/bin/sleep", .args = {"300"}};
  command.env = {{"ZORBU_SECRET", "s3cr3t"}, {"LD_LIBRARY_PATH", "/nonexistent"}, {"bad=name", "x"}};
  auto child = proctree::spawn_in_job(std::move(command));
  ASSERT_TRUE(child) << child.error();
  auto proc = [](pid_t pid, const char* file) {
    return common::read_file("/proc/" + std::to_string(pid) + "/" + file).value_or("<unreadable>");
  };
  EXPECT_EQ(proc(child->job().keeper_pid(), "environ"), "");
  EXPECT_EQ(proc(child->job().keeper_pid(), "cmdline").find("s3cr3t"), std::string::npos);
  // The child's block is exactly the list, the invalid name dropped. (It
  // reads empty for a moment while the child's exec completes.)
  testing_support::eventually([&] { return !proc(child->pid(), "environ").empty(); }, 10s);
  EXPECT_EQ(proc(child->pid(), "environ"), std::string("ZORBU_SECRET=s3cr3t") + '\0' + "LD_LIBRARY_PATH=/nonexistent" + '\0');
}

TEST_F(ProcessTree, ChildGetsOnlyItsStandardHandlesAndDefaultSignals) {
  // A descriptor opened without close-on-exec must still not reach children.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 57), 57);
  auto run = proctree::run_captured(
      sh("ls /proc/self/fd | tr '\\n' ' '; grep -E '^Sig(Ign|Blk)' /proc/self/status"), 30, 0, true);
  ::close(57);
  ::close(leaked);
  ASSERT_TRUE(run) << run.error();
  std::istringstream in(run->output);
  std::string fds, blocked, ignored;
  std::getline(in, fds, 'S');
  in >> blocked >> blocked >> ignored >> ignored;
  EXPECT_EQ(fds, "0 1 2 3 ");
  // Signals 1-31 start at their defaults (the program itself ignores
  // SIGPIPE); glibc keeps its own 32 and 33 ignored in every spawn.
  EXPECT_EQ(std::stoull(blocked, nullptr, 16) & 0x7fffffffu, 0u) << run->output;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << run->output;
}

}  // namespace
