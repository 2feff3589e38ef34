// Tunnels: the remembered ports, the accept loop and the byte pump, with real
// sockets on 127.0.0.1 and the fake platform joining each tunnel to a target.
#include "link/tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "common/files.hpp"
#include "jobs/host.hpp"
#include "peers/fake_platform.hpp"
#include "peers/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakePlatform;
using testing_support::TempDir;

// ---- blocking sockets with a watchdog: a hang fails after 20 s -------------

int listen_socket(uint16_t port = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

void watchdog(int fd) {
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_to(uint16_t port) {
  int fd = testing_support::connect_loopback(port);
  if (fd < 0) return -1;
  watchdog(fd);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the end of the stream (or `limit` bytes); `clean` tells
// whether it ended with EOF rather than an error or time-out.
std::string read_until_end(int fd, size_t limit = SIZE_MAX, bool* clean = nullptr) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (n <= 0) {
      if (clean) *clean = n == 0;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (clean) *clean = true;
  return out;
}

std::string random_bytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// A TCP target: per connection, echo everything, or read the request to its
// end and then answer with `answer` and close.
class Target {
 public:
  enum class Mode { echo, answer_after_end, close_at_once };
  explicit Target(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    fd_ = listen_socket();
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : workers_) t.join();
  }
  uint16_t port() const { return port_of(fd_); }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      watchdog(c);
      workers_.emplace_back([this, c] {
        if (mode_ == Mode::close_at_once) {
          // closed below without reading
        } else if (mode_ == Mode::echo) {
          char buf[65536];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
            if (!send_all(c, {buf, static_cast<size_t>(n)})) break;
        } else {
          std::string request = read_until_end(c);
          {
            std::lock_guard lock(mu_);
            request_ = request;
          }
          send_all(c, answer_);
        }
        ::close(c);
      });
    }
  }
  Mode mode_;
  std::string answer_;
  int fd_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::string request_;
};

class TunnelTest : public ::testing::Test {
 protected:
  std::string file_text() {
    auto text = common::read_file(file);
    return text ? *text : std::string("<missing>");
  }
  void write(const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string target_for(const Target& target) { return "127.0.0.1:" + std::to_string(target.port()); }

  TempDir dir;
  std::filesystem::path file = dir / "data" / "tunnels.json";
  std::shared_ptr<tunnel::Tunnels> tunnels = tunnel::new_tunnels(file);
};

// ---- "tunnels.json" -------------------------------------------------------

TEST_F(TunnelTest, FileFormAndReading) {
  EXPECT_EQ(tunnel::tunnels_text({}), "{}");
  EXPECT_EQ(tunnel::tunnels_text({{"a b", 1}, {"db:5432", 65535}}), "{\n  \"a b\": 1,\n  \"db:5432\": 65535\n}");

  struct Case {
    const char* text;
    std::map<std::string, uint16_t> expected;
  } cases[] = {
      {R"({"db:5432": 40001, "x": 0})", {{"db:5432", 40001}, {"x", 0}}},
      {"{}", {}},
      {R"({"a": 1, "b": 70000})", {}},  // one invalid member empties it all
      {R"({"a": -1})", {}},
      {R"({"a": 80.5})", {}},
      {R"({"a": "80"})", {}},
      {"[80]", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(tunnel::load_tunnels(file), c.expected) << c.text;
  }
  EXPECT_TRUE(tunnel::load_tunnels(dir / "missing.json").empty());
}

TEST_F(TunnelTest, SaveCreatesFoldersAndReportsFailures) {
  auto deep = dir / "a" / "b" / "tunnels.json";
  ASSERT_TRUE(tunnel::save_tunnels(deep, {{"t", 7}}));
  EXPECT_EQ(tunnel::load_tunnels(deep), (std::map<std::string, uint16_t>{{"t", 7}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "tunnels.json.tmp"));

  std::ofstream(dir / "plain") << "x";
  auto saved = tunnel::save_tunnels(dir / "plain" / "tunnels.json", {});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
}

// ---- opening ----------------------------------------------------------------

TEST_F(TunnelTest, OpeningTwiceGivesTheSamePortAndLeavesTheFileAlone) {
  auto first = tunnel::open_tunnel(tunnels, "db:5432");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(file_text(), "{\n  \"db:5432\": " + std::to_string(*first) + "\n}");
  write("left alone");
  auto second = tunnel::open_tunnel(tunnels, "db:5432");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(file_text(), "left alone");
}

TEST_F(TunnelTest, RememberedPortIsReusedWhenFreeAndMovedWhenTaken) {
  int probe = listen_socket();
  uint16_t free_port = port_of(probe);
  ::close(probe);
  int holder = listen_socket();
  uint16_t held_port = port_of(holder);
  write(R"({"free": )" + std::to_string(free_port) + R"(, "held": )" + std::to_string(held_port) + "}");

  EXPECT_EQ(tunnel::open_tunnel(tunnels, "free"), free_port);
  auto moved = tunnel::open_tunnel(tunnels, "held");
  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, held_port);
  EXPECT_EQ(tunnel::load_tunnels(file), (std::map<std::string, uint16_t>{{"free", free_port}, {"held", *moved}}));
  ::close(holder);
}

TEST_F(TunnelTest, InvalidFileIsReplacedByTheNextOpen) {
  write(R"({"old": 70000})");
  auto port = tunnel::open_tunnel(tunnels, "new");
  ASSERT_TRUE(port);
  EXPECT_EQ(tunnel::load_tunnels(file), (std::map<std::string, uint16_t>{{"new", *port}}));
}

TEST_F(TunnelTest, UnwritableFileFailsTheOpenAndOpensNothing) {
  std::filesystem::create_directories(file);  // a folder where the file goes
  auto port = tunnel::open_tunnel(tunnels, "db:5432");
  ASSERT_FALSE(port);
  EXPECT_NE(port.error().find("(os error "), std::string::npos) << port.error();
  EXPECT_FALSE(tunnels->open_port("db:5432"));
}

// The row the shell hands to the link: the target's port as {"port"}, the
// open's failure as the call's error, served outside the gate.
TEST_F(TunnelTest, OpenMethodAnswersThePortOfItsTarget) {
  auto [name, row] = tunnel::open_method(tunnels);
  EXPECT_EQ(name, "tunnel.open");
  EXPECT_EQ(row.lane, rpc::Lane::ungated);
  auto host = std::make_shared<host::Host>(dir / "runtime", dir / "bin");
  auto call = [&](const json& params) { return row.handler(rpc::Call{params, dir.path(), host}); };

  auto opened = call({{"target", "db:5432"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (json{{"port", tunnel::load_tunnels(file).at("db:5432")}}));
  for (json params : {json(nullptr), json{{"target", 5}}, json::object()}) {
    auto refused = call(params);
    ASSERT_FALSE(refused) << params;
    EXPECT_EQ(refused.error(), "missing target");
  }
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);  // a folder where the file goes
  auto failed = call({{"target", "other"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

TEST_F(TunnelTest, RestoreReopensTheSavedTargetsOnTheirPorts) {
  auto first = tunnel::new_tunnels(file);
  auto a = tunnel::open_tunnel(first, "a");
  ASSERT_TRUE(a);
  // The first run's listener still holds "a": the restart moves it.
  tunnel::restore_tunnels(tunnels);
  auto reopened = tunnels->open_port("a");
  ASSERT_TRUE(reopened);
  EXPECT_NE(*reopened, *a);
  EXPECT_EQ(tunnel::load_tunnels(file).at("a"), *reopened);
}

TEST_F(TunnelTest, UrlCarriesTheTargetFormEncoded) {
  EXPECT_EQ(tunnel::tunnel_ws_url("wss://h/api/v1", "my db&co:5432"),
            "wss://h/api/v1/local-runtime/tunnel?target=my+db%26co%3A5432");
}

// ---- connections --------------------------------------------------------------

TEST_F(TunnelTest, ConnectionBeforeAnyLinkOrAfterAWithdrawalIsClosedAtOnce) {
  FakePlatform platform;
  auto port = tunnel::open_tunnel(tunnels, "db:5432");
  ASSERT_TRUE(port);
  auto check_closed = [&] {
    int fd = connect_to(*port);
    ASSERT_GE(fd, 0);
    bool clean = false;
    EXPECT_EQ(read_until_end(fd, SIZE_MAX, &clean), "");
    EXPECT_TRUE(clean);
    ::close(fd);
  };
  check_closed();
  tunnel::set_connection(*tunnels, platform.ws_base(), "tok");
  tunnel::clear_connection(*tunnels);
  check_closed();
  EXPECT_TRUE(platform.upgrades().empty());
}

class JoinedTunnelTest : public TunnelTest {
 protected:
  void SetUp() override { tunnel::set_connection(*tunnels, platform.ws_base(), "tok-1"); }
  // Opens `target` and connects a client to it; the joined session too.
  int connect(const std::string& target) {
    auto port = tunnel::open_tunnel(tunnels, target);
    EXPECT_TRUE(port);
    if (!port) return -1;
    int fd = connect_to(*port);
    session = platform.wait_tunnel();
    EXPECT_TRUE(session);
    return fd;
  }
  FakePlatform platform;
  std::shared_ptr<testing_support::TunnelSession> session;
};

TEST_F(JoinedTunnelTest, RequestCarriesTheLinkHeadersAndTheEncodedTarget) {
  Target target(Target::Mode::echo);
  std::string name = "my db&co:" + std::to_string(target.port());
  int fd = connect(name);
  ASSERT_TRUE(session);
  const auto& upgrade = session->upgrade();
  EXPECT_EQ(upgrade.target, "/api/v1/local-runtime/tunnel?target=my+db%26co%3A" + std::to_string(target.port()));
  EXPECT_EQ(session->target(), name);
  EXPECT_EQ(upgrade.header("authorization"), "Bearer tok-1");
  EXPECT_NE(upgrade.header("user-agent").find("ZorbuDesktop/"), std::string::npos);
  EXPECT_FALSE(upgrade.has("x-zorbu-standby"));
  ::close(fd);
}

TEST_F(JoinedTunnelTest, BulkBytesRoundTripIntactInMessagesOf64KiBAtMost) {
  Target target(Target::Mode::echo);
  int fd = connect(target_for(target));
  ASSERT_GE(fd, 0);
  const std::string data = random_bytes(64u << 20);
  std::thread writer([&] {
    send_all(fd, data);
    ::shutdown(fd, SHUT_WR);
  });
  bool clean = false;
  std::string back = read_until_end(fd, SIZE_MAX, &clean);
  writer.join();
  EXPECT_TRUE(clean);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(std::hash<std::string>{}(back), std::hash<std::string>{}(data));
  auto stats = session->stats();
  EXPECT_LE(stats.largest_message, tunnel::kChunk);
  EXPECT_EQ(stats.fragmented, 0u);  // each chunk one frame, not split further
  EXPECT_EQ(stats.bytes, data.size());
  ::close(fd);
}

TEST_F(JoinedTunnelTest, TextFromThePlatformIsIgnoredAndTheTunnelGoesOn) {
  Target target(Target::Mode::echo);
  int fd = connect(target_for(target));
  ASSERT_GE(fd, 0);
  session->send_text("not for the client");
  ASSERT_TRUE(send_all(fd, "one"));
  EXPECT_EQ(read_until_end(fd, 3), "one");
  session->send_text("again");
  ASSERT_TRUE(send_all(fd, "two"));
  EXPECT_EQ(read_until_end(fd, 3), "two");
  ::close(fd);
}

TEST_F(JoinedTunnelTest, LocalCloseReachesThePlatformAsAClose) {
  Target target(Target::Mode::echo);
  int fd = connect(target_for(target));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "bye"));
  EXPECT_EQ(read_until_end(fd, 3), "bye");
  ::close(fd);
  ASSERT_TRUE(session->wait_client_closed());
  EXPECT_EQ(session->stats().close_code, 1000);
  EXPECT_TRUE(session->wait_ended());
}

TEST_F(JoinedTunnelTest, HalfClosedClientStillGetsTheWholeAnswer) {
  const std::string answer = random_bytes(4u << 20);
  Target target(Target::Mode::answer_after_end, answer);
  int fd = connect(target_for(target));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.0\r\n\r\n"));
  ::shutdown(fd, SHUT_WR);
  bool clean = false;
  std::string got = read_until_end(fd, SIZE_MAX, &clean);
  EXPECT_TRUE(clean);
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_EQ(target.last_request(), "GET / HTTP/1.0\r\n\r\n");
  ::close(fd);
}

TEST_F(JoinedTunnelTest, PlatformEndClosesASilentLocalConnection) {
  Target target(Target::Mode::close_at_once);
  int fd = connect(target_for(target));
  ASSERT_GE(fd, 0);
  bool clean = false;
  EXPECT_EQ(read_until_end(fd, SIZE_MAX, &clean), "");
  EXPECT_TRUE(clean);
  // Past the end of its receiving, the tunnel lets go of the socket too: a
  // send then meets a reset.
  EXPECT_TRUE(testing_support::eventually([&] { return ::send(fd, "x", 1, MSG_NOSIGNAL) < 0; }, 5s));
  ::close(fd);
}

TEST_F(JoinedTunnelTest, RefusedUpgradeClosesTheLocalConnection) {
  platform.answer_next(500, testing_support::kTunnelPath);
  auto port = tunnel::open_tunnel(tunnels, "db:1");
  ASSERT_TRUE(port);
  int fd = connect_to(*port);
  bool clean = false;
  EXPECT_EQ(read_until_end(fd, SIZE_MAX, &clean), "");
  EXPECT_TRUE(clean);
  ::close(fd);
}

TEST(OpenFileLimit, SoftLimitReachesTheHardLimit) {
  uint64_t now = tunnel::raise_open_file_limit();
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(now, limit.rlim_cur);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
