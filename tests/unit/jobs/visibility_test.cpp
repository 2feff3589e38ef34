// What a command sees of the computer, in a job and in a captured run: the
// same processes, pids and groups as the program itself, so that the
// everyday tools (ps, kill, pkill, id) work on them as in a terminal. A tree
// with namespaces of its own would fail every row.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/proctree.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;

std::string slurp(const fs::path& p) { return common::read_file(p).value_or(""); }

// The pid of the process whose command line is exactly `sleep <token>`, as
// this program sees it; -1 while there is none.
pid_t sleeper(const std::string& token) {
  const std::string cmdline = "sleep" + std::string(1, '\0') + token + '\0';
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (slurp(entry.path() / "cmdline") != cmdline) continue;
    const std::string stat = slurp(entry.path() / "stat");
    if (stat.substr(stat.rfind(')') + 2, 1) == "Z") continue;
    return static_cast<pid_t>(std::stol(entry.path().filename().string()));
  }
  return -1;
}

class SharedView : public ::testing::Test {
 protected:
  // The two ways a command runs: as a job ("job.run") and as a captured run.
  enum class Way { Job, Captured };
  static constexpr Way kWays[] = {Way::Job, Way::Captured};
  static const char* name(Way way) { return way == Way::Job ? "job" : "captured run"; }

  testing_support::TempDir tmp;
  fs::path base = tmp / "proj";
  fs::path workspace = base / "main";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");
  std::atomic<int> serial{0};

  void SetUp() override {
    proctree::init_process();
    fs::create_directories(workspace);
  }
  void TearDown() override {
    EXPECT_TRUE(eventually([&] { return table->empty(); }));
  }

  // A sleep length of its own, found again among all processes.
  std::string token() { return std::to_string(8'000'000'000LL + (::getpid() % 100'000) * 1000LL + serial++); }
  json params(const std::string& id, const std::string& command) {
    return json{{"workspace", workspace.string()}, {"job_id", id}, {"command", command}};
  }
  fs::path dir(const std::string& id) { return jobs::job_dir(base, id); }

  // Runs a bash script to its end; its standard output and error.
  std::string run(Way way, const std::string& script) {
    if (way == Way::Job) {
      const std::string id = "run" + std::to_string(serial++);
      auto r = jobs::job_run(params(id, script), *table);
      EXPECT_TRUE(r) << r.error();
      return slurp(dir(id) / "log");
    }
    proctree::Command command{.program = "/bin/bash", .args = {"-c", script}, .env = userenv::process_env()};
    auto r = proctree::run_captured(std::move(command), 60, 0, true);
    EXPECT_TRUE(r) << r.error();
    return r ? r->output : std::string();
  }

  // Another job, `sleep <token>`, once its sleep runs; its pid as seen here.
  pid_t other_job(const std::string& id, const std::string& token) {
    EXPECT_TRUE(jobs::job_start(params(id, "exec sleep " + token), table));
    pid_t pid = -1;
    EXPECT_TRUE(eventually([&] { return (pid = sleeper(token)) > 0; })) << "the other job's sleep never showed";
    return pid;
  }
  bool ended(const std::string& id) {
    return eventually([&] { return fs::exists(dir(id) / "exit"); }, 10s);
  }
  void end(const std::string& id) {
    (void)jobs::job_kill(json{{"workspace", workspace.string()}, {"job_id", id}}, *table);
  }
};

TEST_F(SharedView, PsListsTheProgram) {
  for (Way way : kWays) {
    const std::string out = run(way, "ps -e -o pid=");
    bool listed = false;
    for (const auto& line : common::split_lines(out)) listed |= common::trim(line) == std::to_string(::getpid());
    EXPECT_TRUE(listed) << name(way) << ": " << out;
  }
}

TEST_F(SharedView, TheShellsPidIsTheOneTheSystemShows) {
  for (Way way : kWays) {
    const std::string tok = token();
    const fs::path said = tmp / ("pid" + tok);
    std::thread ran([&] { run(way, "echo $$ > " + said.string() + "; exec sleep " + tok); });
    pid_t pid = -1;
    EXPECT_TRUE(eventually([&] { return (pid = sleeper(tok)) > 0 && !slurp(said).empty(); })) << name(way);
    EXPECT_EQ(common::trim(slurp(said)), std::to_string(pid)) << name(way);
    if (pid > 0) ::kill(pid, SIGKILL);
    ran.join();
  }
}

TEST_F(SharedView, PkillEndsAProcessOfAnotherJob) {
  for (Way way : kWays) {
    const std::string id = std::string("other-") + (way == Way::Job ? "a" : "b");
    const std::string tok = token();
    other_job(id, tok);
    // The pattern does not match the command line that holds it.
    run(way, "pkill -f '^sleep [" + tok.substr(0, 1) + "]" + tok.substr(1) + "$'");
    EXPECT_TRUE(ended(id)) << name(way);
    end(id);
  }
}

TEST_F(SharedView, KillZeroReachesAProcessOfAnotherJob) {
  for (Way way : kWays) {
    const std::string id = std::string("other-") + (way == Way::Job ? "a" : "b");
    const pid_t pid = other_job(id, token());
    EXPECT_EQ(run(way, "kill -0 " + std::to_string(pid) + " && echo reached"), "reached\n") << name(way);
    end(id);
  }
}

TEST_F(SharedView, GroupsAreTheProgramsGroups) {
  const auto own = testing_support::run_shell("id -G");
  ASSERT_EQ(own.status, 0);
  for (Way way : kWays) EXPECT_EQ(run(way, "id -G"), own.out) << name(way);
}

}  // namespace
