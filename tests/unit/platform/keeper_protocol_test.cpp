// The keeper's request encoding, the /proc process tree and the spawn
// attributes, with real child processes.
#include "platform/keeper_protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace {

using namespace std::string_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- encode_request

TEST(KeeperRequest, LaysOutArgumentsAndEnvironmentBlock) {
  auto r =
      keeper::encode_request("/work dir", "/bin/prog", {"a b", "", "é"}, {{"A", "1"}, {"EMPTY", ""}, {"B", "x=y"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->args, (std::vector<std::string>{"/work dir", "/bin/prog", "a b", "", "é"}));
  EXPECT_EQ(r->env_block, "A=1\0EMPTY=\0B=x=y\0"s);

  // No working folder (the keeper's own is kept), no arguments, no environment.
  auto bare = keeper::encode_request("", "/bin/prog", {}, {});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->args, (std::vector<std::string>{"", "/bin/prog"}));
  EXPECT_EQ(bare->env_block, "");
}

TEST(KeeperRequest, EnvironmentNamesThatExecCannotSetAreLeftOut) {
  auto r =
      keeper::encode_request("", "/bin/prog", {}, {{"", "v"}, {"A=B", "v"}, {"=", ""}, {"KEPT", "v"}, {"X=", "v"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->env_block, "KEPT=v\0"s);
}

TEST(KeeperRequest, ANulByteAnywhereIsRefusedAndNamed) {
  struct Case {
    const char* what;
    std::string cwd, program;
    std::vector<std::string> args;
    Env env;
    std::string error;
  } cases[] = {
      {"cwd", "/a\0b"s, "/bin/prog", {}, {}, "the working folder holds a NUL byte"},
      {"program", "", "/bin/\0prog"s, {}, {}, "the program path holds a NUL byte"},
      {"first argument", "", "/bin/prog", {"\0"s}, {}, "argument 1 holds a NUL byte"},
      {"third argument", "", "/bin/prog", {"a", "b", "c\0d"s}, {}, "argument 3 holds a NUL byte"},
      {"env value",
       "",
       "/bin/prog",
       {},
       {{"OK", "1"}, {"NAME", "v\0w"s}},
       "environment variable NAME holds a NUL byte"},
      // The name is shown up to its NUL.
      {"env name", "", "/bin/prog", {}, {{"NA\0ME"s, "v"}}, "environment variable NA holds a NUL byte"},
      // Refused before the check that would leave it out.
      {"env name with '='", "", "/bin/prog", {}, {{"A=\0"s, "v"}}, "environment variable A= holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = keeper::encode_request(c.cwd, c.program, c.args, c.env);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// ---------------------------------------------------------------- process tree

// Starts `argv` with `flags` (beside the SpawnAttr's own); what it writes to
// its standard output comes back through `out`.
pid_t spawn(std::vector<std::string> argv, short flags, common::UniqueFd& out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  common::UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  keeper::SpawnAttr attr(flags);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, attr.get(), args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  out = std::move(read_end);
  return pid;
}

pid_t spawn_sh(const std::string& script, common::UniqueFd& out) { return spawn({"/bin/sh", "-c", script}, 0, out); }

// The first line `fd` gives, without its line feed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (common::read_some(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::vector<pid_t> sorted(std::vector<pid_t> pids) {
  std::ranges::sort(pids);
  return pids;
}

// A shell that has started one sleeping child: the shell, its child and the
// test process make a three-generation tree.
class KeeperTree : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = spawn_sh("sleep infinity & echo $!; wait", out);
    ASSERT_GT(shell, 0);
    grandchild = static_cast<pid_t>(std::stoi(read_line(out.get())));
  }
  void TearDown() override {
    if (shell <= 0) return;
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    ::kill(shell, SIGKILL);
    ::waitpid(shell, nullptr, 0);
  }

  common::UniqueFd out;
  pid_t shell = -1, grandchild = -1;
};

TEST_F(KeeperTree, ParentsComeFromProc) {
  EXPECT_EQ(keeper::parent_of(::getpid()), ::getppid());
  EXPECT_EQ(keeper::parent_of(shell), ::getpid());
  EXPECT_EQ(keeper::parent_of(grandchild), shell);
}

TEST_F(KeeperTree, DescendsFromFollowsTheWholeChainAndOnlyUpwards) {
  struct Case {
    pid_t pid, ancestor;
    bool descends;
  } cases[] = {
      {grandchild, shell, true},  {grandchild, ::getpid(), true},  // two generations up
      {shell, ::getpid(), true},  {shell, grandchild, false},      // a descendant is no ancestor
      {::getpid(), shell, false}, {shell, shell, false},           // not its own descendant
      {grandchild, 1, true},                                       // every process descends from init
  };
  for (const auto& c : cases)
    EXPECT_EQ(keeper::descends_from(c.pid, c.ancestor), c.descends) << c.pid << " from " << c.ancestor;
}

TEST_F(KeeperTree, DescendantsLeaveOutTheRootAndPrunedSubtrees) {
  EXPECT_EQ(sorted(keeper::descendants_of(shell)), (std::vector<pid_t>{grandchild}));
  EXPECT_EQ(keeper::descendants_of(grandchild), std::vector<pid_t>{});
  auto mine = keeper::descendants_of(::getpid());
  EXPECT_EQ(std::ranges::count(mine, shell), 1);
  EXPECT_EQ(std::ranges::count(mine, grandchild), 1);
  EXPECT_EQ(std::ranges::count(mine, ::getpid()), 0);

  // Pruning a child leaves out it and everything below it.
  auto pruned = keeper::descendants_of(::getpid(), {shell});
  EXPECT_EQ(std::ranges::count(pruned, shell), 0);
  EXPECT_EQ(std::ranges::count(pruned, grandchild), 0);
  EXPECT_EQ(keeper::descendants_of(shell, {grandchild}), std::vector<pid_t>{});
}

TEST_F(KeeperTree, AProcessThatIsGoneHasNoParentAndNoPlaceInTheTree) {
  ::kill(grandchild, SIGKILL);
  ::kill(shell, SIGKILL);
  ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
  const pid_t gone = shell;
  shell = -1;
  EXPECT_EQ(keeper::parent_of(gone), -1);
  EXPECT_FALSE(keeper::descends_from(gone, ::getpid()));
  EXPECT_EQ(keeper::descendants_of(gone), std::vector<pid_t>{});
  EXPECT_EQ(std::ranges::count(keeper::descendants_of(::getpid()), gone), 0);
}

// ---------------------------------------------------------------- exit codes

TEST(KeeperExitCode, ExitStatusOrOneHundredTwentyEightPlusTheSignal) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -9 $$", 137}, {"kill -15 $$", 143},
  };
  for (const auto& c : cases) {
    common::UniqueFd out;
    pid_t pid = spawn_sh(c.script, out);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(keeper::exit_code_of(status), c.code) << c.script;
  }
}

// ---------------------------------------------------------------- spawn attributes

// The value of `key` ("SigBlk:") in a /proc status text.
std::string status_field(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key);
  if (at == std::string::npos) return "(no " + key + ")";
  at += key.size() + 1;
  auto end = status.find('\n', at);
  std::string value = status.substr(at, end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

// The signals a program can name (those of a full set) among the bits of a
// /proc signal mask. The C library's internal signals are left out: its
// posix_spawn has the child ignore them whatever the attributes say.
std::vector<int> signals_in(const std::string& hex_mask) {
  const std::uint64_t mask = std::stoull(hex_mask, nullptr, 16);
  sigset_t all;
  sigfillset(&all);
  std::vector<int> out;
  for (int sig = 1; sig <= 64; ++sig)
    if ((mask >> (sig - 1) & 1) && sigismember(&all, sig) == 1) out.push_back(sig);
  return out;
}

// While it lives, this thread blocks SIGUSR1 and SIGTERM and the process
// ignores SIGPIPE and SIGUSR2.
class SignalsChanged {
 public:
  SignalsChanged() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &pipe_);
    ::sigaction(SIGUSR2, &ignore, &usr2_);
  }
  ~SignalsChanged() {
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::sigaction(SIGPIPE, &pipe_, nullptr);
    ::sigaction(SIGUSR2, &usr2_, nullptr);
  }

 private:
  sigset_t mask_;
  struct sigaction pipe_ {
  }, usr2_{};
};

// Whatever the spawning thread blocks or ignores, the child starts with no
// signal blocked and none ignored; the flags given apply beside that.
TEST(KeeperSpawnAttr, ChildStartsWithDefaultDispositionsAnEmptyMaskAndTheFlagsGiven) {
  SignalsChanged changed;
  struct Case {
    const char* what;
    short flags;
    bool own_group;
  } cases[] = {{"no flags", 0, false}, {"a group of its own", POSIX_SPAWN_SETPGROUP, true}};
  for (const auto& c : cases) {
    common::UniqueFd out;
    pid_t pid = spawn({"/bin/cat", "/proc/self/status"}, c.flags, out);
    ASSERT_GT(pid, 0) << c.what;
    std::string status;
    EXPECT_TRUE(common::read_all(out.get(), status));
    int wait_status = 0;
    ASSERT_EQ(::waitpid(pid, &wait_status, 0), pid);
    EXPECT_EQ(keeper::exit_code_of(wait_status), 0) << c.what;
    EXPECT_EQ(signals_in(status_field(status, "SigBlk:")), std::vector<int>{}) << c.what;
    EXPECT_EQ(signals_in(status_field(status, "SigIgn:")), std::vector<int>{}) << c.what;
    EXPECT_EQ(status_field(status, "NSpgid:"), std::to_string(c.own_group ? pid : ::getpgrp())) << c.what;
  }
}

}  // namespace
