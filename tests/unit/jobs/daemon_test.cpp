#include "jobs/daemon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

using testing_support::eventually;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class DaemonTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path workspace = tmp / "w";
  fs::path log = tmp / "logs" / "new" / "d.log";
  host::Host host{tmp / "runtime", tmp / "bin"};

  void SetUp() override { fs::create_directories(workspace); }
  void TearDown() override { daemons::stop_all_daemons(host.daemons); }

  json params(std::string fingerprint, std::string script = "echo up; exec sleep 60") {
    return json{{"workspace", workspace.string()}, {"name", "d"},
                {"argv", json::array({"sh", "-c", std::move(script)})},
                {"log_path", log.string()}, {"fingerprint", std::move(fingerprint)}};
  }
  json ensure(const json& p) {
    auto r = daemons::daemon_ensure(host, p);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json());
  }
  pid_t pid_of(const std::string& name = "d") {
    return host.daemons.locked([&](const host::DaemonTable::Records& records) {
      auto it = records.find({workspace.string(), name});
      return it == records.end() ? -1 : it->second.child.pid();
    });
  }
  std::string log_text() { return common::read_file(log).value_or("<missing>"); }
};

TEST_F(DaemonTest, SameFingerprintKeepsOneProcessNewOneRestarts) {
  EXPECT_EQ(ensure(params("f1")), (json{{"restarted", true}}));  // creates the log's folders
  const pid_t first = pid_of();
  ASSERT_GT(first, 0);
  EXPECT_EQ(ensure(params("f1")), (json{{"restarted", false}}));
  EXPECT_EQ(pid_of(), first);
  EXPECT_EQ(log_text(), "up\n");

  // Watching the old daemon as its tracer shows how it ended: 128 + the
  // signal is the exit code its tree reports.
  const bool traced = ::ptrace(PTRACE_SEIZE, first, nullptr, nullptr) == 0;
  EXPECT_EQ(ensure(params("f2")), (json{{"restarted", true}}));
  EXPECT_NE(pid_of(), first);
  if (traced) {
    int status = 0;
    ASSERT_TRUE(eventually([&] { return ::waitpid(first, &status, WNOHANG | __WALL) == first; }));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(128 + WTERMSIG(status), 137);
  }
  EXPECT_TRUE(eventually([&] { return !alive(first); }));
  EXPECT_EQ(log_text(), "up\nup\n");  // appended, never truncated
}

TEST_F(DaemonTest, ExitedDaemonStartsAgainAndStopAllEmptiesTable) {
  ensure(params("f"));
  const pid_t first = pid_of();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !alive(first); }));
  // Its tree reports the end a moment after the process is gone; until then
  // the daemon still counts as running and ensure leaves it be.
  EXPECT_TRUE(eventually([&] { return ensure(params("f")) == json{{"restarted", true}}; }));
  const pid_t second = pid_of();
  EXPECT_NE(second, first);

  const auto began = std::chrono::steady_clock::now();
  daemons::stop_all_daemons(host.daemons);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_TRUE(host.daemons.empty());
  EXPECT_TRUE(eventually([&] { return !alive(second); }));
  EXPECT_EQ(ensure(params("f")), (json{{"restarted", true}}));
}

// Spellings of one folder are one workspace, so one daemon of a name.
TEST_F(DaemonTest, SpellingsOfOneWorkspaceNameOneDaemon) {
  EXPECT_EQ(ensure(params("f")), (json{{"restarted", true}}));
  const pid_t first = pid_of();
  ASSERT_GT(first, 0);
  const std::string w = workspace.string();
  const std::string parent = workspace.parent_path().string();
  for (const std::string& spelling : {w + "/", w + "//", w + "/.", parent + "//./w/"}) {
    json p = params("f");
    p["workspace"] = spelling;
    EXPECT_EQ(ensure(p), (json{{"restarted", false}})) << spelling;
  }
  EXPECT_EQ(pid_of(), first);
  EXPECT_EQ(host.daemons.size(), 1u);
  EXPECT_EQ(log_text(), "up\n");
}

TEST_F(DaemonTest, DaemonThatDiesAtOnceFailsWithItsLogLines) {
  auto r = daemons::daemon_ensure(host, params("f", "echo one; echo two; echo three >&2; exit 1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "daemon d exited right after start (exit code 1):\none\ntwo\nthree");
  EXPECT_EQ(pid_of(), -1);
  // The next identical call tries again.
  r = daemons::daemon_ensure(host, params("f", "echo one; echo two; echo three >&2; exit 1"));
  ASSERT_FALSE(r.has_value());
}

TEST_F(DaemonTest, ParamsAreCheckedInOrder) {
  struct Case {
    const char* drop;
    json replace;
    std::string want;
  } cases[] = {
      {"workspace", nullptr, "missing workspace"},
      {"name", nullptr, "missing name"},
      {nullptr, json{{"name", 5}}, "missing name"},
      {"argv", nullptr, "missing argv"},
      {nullptr, json{{"argv", json::array()}}, "empty argv"},
      {"log_path", nullptr, "missing log_path"},
      {"fingerprint", nullptr, "missing fingerprint"},
      {nullptr, json{{"argv", json::array({"no-such-program-zorbu"})}}, "no-such-program-zorbu: command not found"},
  };
  for (const auto& c : cases) {
    json p = params("f");
    if (c.drop) p.erase(c.drop);
    if (!c.replace.is_null()) p.update(c.replace);
    auto r = daemons::daemon_ensure(host, p);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
  // The log's folder cannot be made: the system's own text.
  common::write_file_replacing(tmp / "file", "x");
  json p = params("f");
  p["log_path"] = (tmp / "file" / "d.log").string();
  auto r = daemons::daemon_ensure(host, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // A FIFO that nobody reads as the log fails at once.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  p["log_path"] = (tmp / "fifo").string();
  r = daemons::daemon_ensure(host, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such device or address (os error 6)");
}

}  // namespace
