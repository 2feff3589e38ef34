// The single-instance listener on a bare GLib main loop: second launches
// from threads of this process (a lock held through another open file counts
// as another instance's), and local clients that misbehave.
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "e2e/shell_harness.hpp"
#include "peers/support.hpp"

namespace {
using namespace std::chrono_literals;
using e2e::spin_until;
using shell::SingleInstance;

constexpr const char* kId = "zorbu-single-test";

struct Second {
  std::vector<std::string> args;
  std::string cwd;
};

// The primary instance in a folder of its own, recording the launches it is handed.
class SingleInstanceListener : public ::testing::Test {
 protected:
  void SetUp() override {
    alarm(120);  // watchdog: a stalled loop fails the test instead of blocking the run
    auto got = SingleInstance::acquire(dir.path(), kId, {}, "/");
    ASSERT_TRUE(got.has_value()) << "the first instance must get the lock";
    primary = std::move(*got);
  }
  void TearDown() override {
    primary.reset();
    alarm(0);
  }

  void listen(std::optional<std::chrono::milliseconds> per_client = std::nullopt) {
    auto record = [this](std::vector<std::string> args, std::string cwd) {
      seconds.push_back({std::move(args), std::move(cwd)});
    };
    if (per_client)
      primary->listen(record, *per_client);
    else
      primary->listen(record);
  }

  // A client connected to the socket, non-blocking so that a full backlog
  // waits on the loop rather than on the kernel.
  int connect_client() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / (std::string(kId) + ".sock")).string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    EXPECT_GE(fd, 0);
    bool connected = spin_until(
        [&] {
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
          EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
          return errno != EAGAIN;
        },
        60s);
    EXPECT_TRUE(connected);
    clients.push_back(fd);
    return fd;
  }

  // What the listener sent to a client before it closed it; nullopt while it is held.
  static std::optional<std::string> answer_of(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return std::nullopt;
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno == EAGAIN) return std::nullopt;  // data but no end yet: still held
    return got;
  }

  // Runs the loop until the listener closed `fd`; what it sent first.
  std::optional<std::string> wait_closed(int fd, std::chrono::milliseconds timeout = 30s) {
    std::optional<std::string> got;
    spin_until([&] { return (got = answer_of(fd)).has_value(); }, timeout);
    return got;
  }

  // Runs the loop until an idle callback ran: everything ready before it has been served.
  static void run_idle() {
    bool ran = false;
    g_idle_add(
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &ran);
    ASSERT_TRUE(spin_until([&] { return ran; }, 60s));
  }

  // A second launch from another thread, while this one runs the loop; true
  // when it was told that the running instance took its arguments.
  bool second_launch(std::vector<std::string> args, std::string cwd) {
    auto done = std::async(std::launch::async,
                           [&] { return !SingleInstance::acquire(dir.path(), kId, args, cwd).has_value(); });
    EXPECT_TRUE(spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 60s));
    return done.get();
  }

  ~SingleInstanceListener() override {
    for (int fd : clients) ::close(fd);
  }

  testing_support::TempDir dir;
  std::unique_ptr<SingleInstance> primary;
  std::vector<Second> seconds;
  std::vector<int> clients;
};

// Local processes that connect and say nothing are waited for off the main
// loop: it keeps answering, and a real second launch still gets through.
TEST_F(SingleInstanceListener, SilentClientsNeitherStallTheLoopNorTheHandOver) {
  listen();
  std::vector<int> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(connect_client());
  run_idle();
  for (int fd : silent) EXPECT_EQ(answer_of(fd), std::nullopt) << "a silent client was served before the loop ran";

  EXPECT_TRUE(second_launch({"--some", "argument"}, "/somewhere"));
  ASSERT_TRUE(spin_until([&] { return !seconds.empty(); }, 30s));
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(seconds[0].args, (std::vector<std::string>{"--some", "argument"}));
  EXPECT_EQ(seconds[0].cwd, "/somewhere");
}

// A launch's message may arrive in pieces; it counts once it is whole.
TEST_F(SingleInstanceListener, AMessageInPiecesCountsOnceWhole) {
  listen();
  const std::string msg = common::dump(json{{"args", {"a", "b"}}, {"cwd", "/w"}});
  int fd = connect_client();
  ASSERT_EQ(::send(fd, msg.data(), msg.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(msg.size() / 2));
  run_idle();
  EXPECT_TRUE(seconds.empty()) << "acted on half a message";
  EXPECT_EQ(answer_of(fd), std::nullopt);
  std::string rest = msg.substr(msg.size() / 2);
  ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(wait_closed(fd), "ok");
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(seconds[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seconds[0].cwd, "/w");
}

// Clients that do not deliver a launch's message are dropped: no answer, and
// nothing happens in the running instance.
TEST_F(SingleInstanceListener, ClientsWithoutAWholeMessageAreDropped) {
  listen(300ms);
  struct Case {
    const char* what;
    std::string sent;
    bool end;  // whether the client ends its side
  };
  const Case cases[] = {
      {"silent", "", false},
      {"stalls halfway", R"({"args":["x"],)", false},
      {"ends halfway", R"({"args":["x"],)", true},
      {"not a launch's message", R"(["x"])", true},
      {"arguments that are not texts", R"({"args":[1],"cwd":"/"})", true},
      {"ends at once", "", true},
  };
  for (const auto& c : cases) {
    int fd = connect_client();
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size())) << c.what;
    }
    if (c.end) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(wait_closed(fd), "") << c.what;
  }
  EXPECT_TRUE(seconds.empty());
  // The listener still serves launches afterwards.
  EXPECT_TRUE(second_launch({}, "/"));
  EXPECT_EQ(seconds.size(), 1u);
}

// A message beyond the size bound is dropped as soon as it passes it, long
// before the client's time is up.
TEST_F(SingleInstanceListener, AnOversizedMessageIsDroppedAtOnce) {
  listen(10min);
  int fd = connect_client();
  std::atomic<bool> refused = false;
  std::thread writer([&] {
    const std::string chunk(64 * 1024, 'x');
    int blocking = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
    ::fcntl(fd, F_SETFL, blocking);
    for (size_t sent = 0; sent < 64u * 1024 * 1024; sent += chunk.size())
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    refused = true;
  });
  EXPECT_TRUE(spin_until([&] { return refused.load(); }, 60s)) << "the listener read on past its bound";
  writer.join();
  EXPECT_TRUE(seconds.empty());
}

// Clients waiting at once are bounded: past the bound the oldest goes, so a
// crowd of idle connections neither uses up descriptors nor locks a launch out.
TEST_F(SingleInstanceListener, TheOldestWaitingClientMakesRoomForANewOne) {
  listen(10min);
  std::vector<int> silent;
  for (size_t i = 0; i < SingleInstance::kMaxWaiting; ++i) silent.push_back(connect_client());
  run_idle();
  for (int fd : silent) ASSERT_EQ(answer_of(fd), std::nullopt);
  EXPECT_TRUE(second_launch({"--late"}, "/"));
  EXPECT_EQ(wait_closed(silent[0]), "");
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_EQ(answer_of(silent[i]), std::nullopt) << i;
  ASSERT_EQ(seconds.size(), 1u);
  EXPECT_EQ(seconds[0].args, std::vector<std::string>{"--late"});
}

}  // namespace
