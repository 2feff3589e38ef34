// Which program a window belongs to when the X server cannot tell: a client
// on TCP is remote to the server, which then has no pid for it, and the
// window's _NET_WM_PID is all there is.
#include "platform/x11_windows.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "peers/support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using testing_support::shell_quoted;

// The window helper with `specs`, once it has said "ready"; ended with this object.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& specs) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string exe = (testing_support::bin_dir() / "x11_windows").string();
    std::vector<std::string> args{exe};
    args.insert(args.end(), specs.begin(), specs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    pollfd p{out[0], POLLIN, 0};
    std::string line;
    char c;
    while (::poll(&p, 1, 15000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    EXPECT_EQ(line, "ready");
  }
  ~Helper() {
    ::close(stdin_);
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// The inner half: runs on a display reached over TCP (see below).
TEST(X11Windows, InsideRemoteDisplay) {
  if (!std::getenv("ZORBU_TEST_REMOTE_DISPLAY")) GTEST_SKIP() << "runs inside X11Windows.ARemoteClientsWindow*";
  const pid_t elsewhere = ::getppid();  // a live process with no windows
  struct Case {
    std::string flags;
    bool found_for_helper;
  } cases[] = {
      {"-", true},  // names its own pid
      {"pid=" + std::to_string(elsewhere), false},
  };
  for (const auto& c : cases) {
    Helper helper({"200x150:00ff80:" + c.flags + ":remote"});
    auto for_helper = x11_windows::capture_largest_window({helper.pid()});
    auto for_claim = x11_windows::capture_largest_window({elsewhere});
    ASSERT_TRUE(for_helper.has_value()) << for_helper.error();
    ASSERT_TRUE(for_claim.has_value()) << for_claim.error();
    EXPECT_EQ(for_helper->has_value(), c.found_for_helper) << c.flags;
    EXPECT_EQ(for_claim->has_value(), !c.found_for_helper) << c.flags;
    const auto& shot = c.found_for_helper ? *for_helper : *for_claim;
    if (shot) {
      EXPECT_EQ(shot->title, "remote") << c.flags;
      EXPECT_GE(shot->width, 200u) << c.flags;
    }
  }
}

// The private server listens on TCP only, inside a network namespace of its
// own, so nothing outside it can reach the server or its port.
TEST(X11Windows, ARemoteClientsWindowBelongsToThePidItClaims) {
  if (testing_support::run_shell("unshare -rn true >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "no user and network namespaces here";
  testing_support::TempDir dir;
  const fs::path fifo = dir / "display";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string script =
      "ip link set lo up || exit 90\n"
      "Xvfb -displayfd 3 -listen tcp -nolisten unix -nolisten local -ac -screen 0 640x480x24 3>\"$1\" "
      ">/dev/null 2>&1 &\n"
      "xvfb=$!\n"
      "read -r display <\"$1\"\n"
      "[ -n \"$display\" ] || exit 91\n"
      "DISPLAY=127.0.0.1:$display ZORBU_TEST_REMOTE_DISPLAY=1 \"$2\" --gtest_filter=X11Windows.InsideRemoteDisplay\n"
      "status=$?\n"
      "kill $xvfb\n"
      "wait $xvfb\n"
      "exit $status\n";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  auto ran = testing_support::run_shell("unshare -rn /bin/sh -c " + shell_quoted(script) + " sh " + shell_quoted(fifo) +
                                        " " + shell_quoted(self));
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out;
}

}  // namespace
