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
#include "peers/window_helper.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using testing_support::shell_quoted;
using testing_support::WindowHelper;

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
    WindowHelper helper(testing_support::bin_dir() / "x11_windows", {"200x150:00ff80:" + c.flags + ":remote"});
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
