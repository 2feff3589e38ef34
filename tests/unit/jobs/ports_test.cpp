#include "jobs/ports.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "common/files.hpp"
#include "jobs/idle_reaper.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

using testing_support::eventually;

// Listens on one port over 127.0.0.1 and ::1, holds a UDP socket and a
// connected pair, then writes "<tcp> <udp> <client>" to argv[1].
constexpr const char* kListener = R"(import os, socket, sys, time
l4 = socket.socket(); l4.bind(("127.0.0.1", 0)); l4.listen()
p = l4.getsockname()[1]
l6 = socket.socket(socket.AF_INET6); l6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
l6.bind(("::1", p)); l6.listen()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
c = socket.create_connection(("127.0.0.1", p)); a, _ = l4.accept()
open(sys.argv[1] + ".tmp", "w").write("%d %d %d" % (p, u.getsockname()[1], c.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(60)
)";

class PortsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");

  void SetUp() override { ASSERT_TRUE(common::write_file_replacing(tmp / "listener.py", kListener)); }
  void TearDown() override {
    jobs::stop_all_jobs(*table);
    EXPECT_TRUE(eventually([&] { return table->empty(); }));
  }

  // Starts the listener as a grandchild of the job's shell; returns its ports.
  std::vector<int> start_listener(const fs::path& workspace, const std::string& id) {
    fs::create_directories(workspace);
    const fs::path out = tmp / (id + ".ports");
    json p{{"workspace", workspace.string()}, {"job_id", id},
           {"command", "sh -c 'python3 " + (tmp / "listener.py").string() + " " + out.string() + "'; true"}};
    auto r = jobs::job_start(p, table);
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(eventually([&] { return fs::exists(out); })) << common::read_file(jobs::job_dir(workspace.parent_path(), id) / "log").value_or("");
    std::istringstream in(common::read_file(out).value_or(""));
    std::vector<int> ports(3);
    in >> ports[0] >> ports[1] >> ports[2];
    return ports;
  }
  json list(const fs::path& workspace) {
    auto r = ports::ports_list(*table, json{{"workspace", workspace.string()}});
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json());
  }
};

TEST_F(PortsTest, ReportsOnlyListeningTcpOfThisWorkspacesJobTreesOnce) {
  const fs::path mine = tmp / "proj" / "main", other = tmp / "other" / "main";
  EXPECT_EQ(list(mine), (json{{"ports", json::array()}}));

  auto a = start_listener(mine, "a");
  auto b = start_listener(other, "b");
  ASSERT_GT(a[0], 0);
  ASSERT_GT(b[0], 0);
  // A listener of this process, outside every job.
  int own = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(own, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(own, 1), 0);

  // Over IPv4 and IPv6 once; UDP, the connected pair, the other workspace
  // and this process are left out.
  EXPECT_EQ(list(mine), (json{{"ports", json::array({a[0]})}}));
  EXPECT_EQ(list(other), (json{{"ports", json::array({b[0]})}}));
  ::close(own);

  // A job whose end is recorded counts no more.
  jobs::stop_all_jobs(*table);
  ASSERT_TRUE(eventually([&] { return table->empty(); }));
  EXPECT_EQ(list(mine), (json{{"ports", json::array()}}));
}

TEST_F(PortsTest, MembershipFollowsTheJobTree) {
  const fs::path mine = tmp / "proj" / "main";
  start_listener(mine, "a");
  EXPECT_FALSE(ports::pid_in_workspace_jobs(*table, tmp / "proj", ::getpid()));
  const pid_t keeper = table->trees_under(tmp / "proj").at(0).keeper_pid();
  // The keeper's descendants belong; another base directory has none.
  const std::string children = common::read_file("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) + "/children").value_or("");
  const pid_t child = std::atoi(children.c_str());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(ports::pid_in_workspace_jobs(*table, tmp / "proj", child));
  EXPECT_FALSE(ports::pid_in_workspace_jobs(*table, tmp / "other", child));
}

TEST_F(PortsTest, BadWorkspaceIsRefused) {
  auto r = ports::ports_list(*table, json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "missing workspace");
}

}  // namespace
