#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include "common/files.hpp"
#include "common/unique_fd.hpp"
#include "jobs/idle_reaper.hpp"
#include "jobs/ports.hpp"
#include "jobs/service_methods.hpp"
#include "jobs/services.hpp"
#include "peers/support.hpp"
#include "platform/data_protection.hpp"

namespace {

namespace fs = std::filesystem;
using common::UniqueFd;
using jobs::Service;
using testing_support::eventually;
using testing_support::TempDir;

// A TCP socket bound to address:port (listening unless told otherwise);
// invalid when the bind fails.
UniqueFd tcp(const char* address, std::uint16_t port, bool listen = true, bool reuse = false) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    int only = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
  if (listen && ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

// The first of `count` consecutive free ports, below the range the system
// hands out so parallel tests' connections do not take them meanwhile.
std::uint16_t free_run(int count) {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto start = static_cast<std::uint16_t>(pick(rng));
    const auto listening = ports::listening_ports();
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = ports::is_port_free(start + i, {}, listening);
    if (all) return start;
  }
  ADD_FAILURE() << "no run of free ports";
  return 0;
}

class HostPortsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path base = tmp / "proj";
  fs::path workspace = base / "main";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");
  std::uint16_t p = free_run(6);

  void SetUp() override { fs::create_directories(workspace); }
  void TearDown() override {
    jobs::stop_all_jobs(*table);
    EXPECT_TRUE(eventually([&] { return table->empty(); }));
  }

  std::optional<std::uint16_t> host_port_of(const std::string& name) {
    for (const auto& s : jobs::load_services(base))
      if (s.name == name) return s.host_port;
    return std::nullopt;
  }
  std::optional<std::uint16_t> register_as(const std::string& name, std::optional<std::uint16_t> port,
                                           const std::string& id = "j1") {
    jobs::JobSpec spec{.workspace = base, .job_id = id, .command = "serve", .cwd = workspace, .service = name,
                       .env = nullptr, .port = port};
    auto r = jobs::register_service(base, spec);
    EXPECT_TRUE(r) << r.error();
    return host_port_of(name);
  }
};

TEST_F(HostPortsTest, ListenersOnAnyAddressTakeAPort) {
  const auto listening = ports::listening_ports();
  EXPECT_TRUE(ports::is_port_free(p, {}, listening));
  EXPECT_FALSE(ports::is_port_free(p, {p}, listening)) << "reserved";
  EXPECT_FALSE(ports::is_port_free(0, {}, listening));
  struct Case {
    const char* address;
  } cases[] = {{"127.0.0.1"}, {"0.0.0.0"}, {"::1"}, {"::"}};
  for (const auto& c : cases) {
    UniqueFd held = tcp(c.address, p);
    ASSERT_TRUE(held) << c.address;
    EXPECT_FALSE(ports::is_port_free(p, {}, ports::listening_ports())) << c.address;
  }
  // Only the listing sees a listener on IPv6 alone; only the trial sees a
  // socket that is bound but not listening.
  {
    UniqueFd held = tcp("::1", p);
    EXPECT_TRUE(ports::is_port_free(p, {}, {}));
  }
  {
    UniqueFd bound = tcp("127.0.0.1", p, false);
    ASSERT_TRUE(bound);
    EXPECT_FALSE(ports::is_port_free(p, {}, ports::listening_ports()));
  }
}

// Linux refuses a plain bind to a port whose connections wait in TIME_WAIT;
// a service restarted within that minute must keep its host port. (Servers
// set SO_REUSEADDR themselves, so their own restart can bind.)
TEST_F(HostPortsTest, APortInTimeWaitIsFree) {
  {
    UniqueFd server = tcp("127.0.0.1", p, true, true);
    ASSERT_TRUE(server);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(p);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    accepted.reset();  // the server's side closes first and waits in TIME_WAIT
    char c;
    ASSERT_EQ(::read(client.get(), &c, 1), 0);
  }
  ASSERT_FALSE(tcp("127.0.0.1", p)) << "a plain bind is refused";
  EXPECT_TRUE(ports::is_port_free(p, {}, ports::listening_ports()));
  EXPECT_EQ(ports::choose_host_port(p, std::nullopt, {}), p);
}

TEST_F(HostPortsTest, ChoiceOrder) {
  // The previous host port first, then the declared one, then those above it.
  EXPECT_EQ(ports::choose_host_port(p, p + 3, {}), p + 3);
  EXPECT_EQ(ports::choose_host_port(p, std::nullopt, {}), p);
  EXPECT_EQ(ports::choose_host_port(p, p + 3, {uint16_t(p + 3)}), p);
  {
    UniqueFd held = tcp("::1", p);
    EXPECT_EQ(ports::choose_host_port(p, std::nullopt, {uint16_t(p + 1)}), p + 2);
  }
  // Nothing free up to 65535: a port the system hands out, never 0.
  std::set<std::uint16_t> top;
  for (std::uint32_t n = 65500; n <= 65535; ++n) top.insert(static_cast<std::uint16_t>(n));
  const auto fallback = ports::choose_host_port(65500, std::nullopt, top);
  EXPECT_NE(fallback, 0);
  EXPECT_FALSE(top.contains(fallback));
}

TEST_F(HostPortsTest, RegisteringChoosesAndRemembersTheHostPort) {
  EXPECT_EQ(register_as("web", p), p) << "first registration: the declared port";

  {  // Another program holds the declared port: the next free one.
    UniqueFd held = tcp("127.0.0.1", p);
    EXPECT_EQ(register_as("web", p), p + 1);
  }
  EXPECT_EQ(register_as("web", p), p + 1) << "the previous host port wins over the free declared one";

  // Another service's host port is never taken, running or not.
  EXPECT_EQ(register_as("api", p + 1), p + 2);
  // A changed declared port starts afresh.
  EXPECT_EQ(register_as("web", p + 4), p + 4);
  // No declared port: no host port.
  EXPECT_EQ(register_as("worker", std::nullopt), std::nullopt);
}

TEST_F(HostPortsTest, RegisteringReplacesEveryRecordOfTheNameAtTheEnd) {
  jobs::save_services(base, {Service{.name = "web", .command = "a", .cwd = ".", .port = 1, .host_port = p + 5},
                             Service{.name = "db", .command = "b", .cwd = "."},
                             Service{.name = "web", .command = "c", .cwd = ".", .port = p, .host_port = p + 2}});
  jobs::JobSpec spec{.workspace = base, .job_id = "j9", .command = "npm start", .cwd = base / "app",
                     .service = "web", .callback = jobs::Callback{"http://h/", "t"}, .env = json{{"A", "1"}},
                     .port = p};
  ASSERT_TRUE(jobs::register_service(base, spec));
  auto list = jobs::load_services(base);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "db");
  EXPECT_EQ(list[1], (Service{.name = "web", .command = "npm start", .cwd = "app", .env = json{{"A", "1"}},
                              .callback = jobs::Callback{"http://h/", "t"}, .current = "j9", .port = p,
                              .host_port = p + 2}))
      << "the record of the same declared port gives the previous host port";
}

// A service's listener on its host port is reported as its declared port,
// once across IPv4 and IPv6.
TEST_F(HostPortsTest, PortsListShowsTheDeclaredPort) {
  UniqueFd outsider = tcp("127.0.0.1", p);  // the declared port is taken here
  ASSERT_TRUE(common::write_file_replacing(tmp / "serve.py", R"(import os, socket, time
port = int(os.environ["PORT"])
a = socket.socket(); a.bind(("127.0.0.1", port)); a.listen()
b = socket.socket(socket.AF_INET6); b.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
b.bind(("::1", port)); b.listen()
open("up.tmp", "w").write(str(port)); os.rename("up.tmp", "up")
time.sleep(60)
)"));
  json params{{"workspace", workspace.string()}, {"job_id", "s1"}, {"service", "web"}, {"port", p},
              {"command", "python3 " + (tmp / "serve.py").string()}};
  ASSERT_TRUE(jobs::job_start(params, table));
  ASSERT_TRUE(eventually([&] { return fs::exists(workspace / "up"); }))
      << common::read_file(jobs::job_dir(base, "s1") / "log").value_or("");
  EXPECT_EQ(common::read_file(workspace / "up").value_or(""), std::to_string(p + 1));
  EXPECT_EQ(ports::ports_list(*table, json{{"workspace", workspace.string()}}),
            (json{{"ports", json::array({p})}}));
  EXPECT_EQ(jobs::services_ports(json{{"workspace", workspace.string()}}),
            (json{{"services", json::array({{{"host_port", p + 1}, {"name", "web"}, {"port", p}}})}}));
}

}  // namespace
