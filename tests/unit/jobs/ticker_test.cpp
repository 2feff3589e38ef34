#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "hub/status_hub.hpp"
#include "jobs/job_methods.hpp"
#include "ops/machine.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

using testing_support::eventually;

struct Recorder {
  std::mutex mu;
  std::vector<json> states;
  state::Emitter emitter() {
    return [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mu);
      if (event == state::kStateEvent) states.push_back(payload);
    };
  }
  std::vector<json> all() {
    std::lock_guard lock(mu);
    return states;
  }
  bool saw(const std::function<bool(const json&)>& match) {
    for (const auto& s : all())
      if (match(s)) return true;
    return false;
  }
};

// A workspace root with one folder of each kind.
class WorkspaceRoot : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp / "root";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");
  Recorder rec;
  std::shared_ptr<state::Hub> hub = state::make_hub(rec.emitter(), {}, root);

  void SetUp() override {
    fs::create_directories(root / "running" / "main");
    fs::create_directories(root / "stopped" / ".zorbu" / "jobs" / "old");
    fs::create_directories(root / "idle" / ".zorbu" / "jobs");
    fs::create_directories(root / "B");
    ASSERT_TRUE(common::write_file_replacing(root / "B" / "data", std::string(2048, 'x')));
    ASSERT_TRUE(common::write_file_replacing(root / "file", "not a folder"));
    fs::create_directory_symlink(root / "stopped", root / "link");
  }
  void TearDown() override {
    proctree::kill_all();  // whatever state their entries are in
    EXPECT_TRUE(eventually([&] { return table->empty(); }));
  }
  void start_in(const std::string& folder, const std::string& id) {
    fs::create_directories(root / folder / "main");
    json p{{"workspace", (root / folder / "main").string()}, {"job_id", id}, {"command", "sleep 30"}};
    ASSERT_TRUE(jobs::job_start(p, table));
  }
};

std::vector<std::pair<std::string, std::string>> names_and_states(const std::vector<state::WorkspaceEntry>& list) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : list) out.emplace_back(e.subdir, e.state);
  return out;
}

TEST_F(WorkspaceRoot, ListShowsJobStatesPerFolder) {
  start_in("running", "r1");
  auto list = state::list_workspaces(root, jobs::workspace_entries(table));
  EXPECT_EQ(names_and_states(list), (std::vector<std::pair<std::string, std::string>>{
                                        {"B", "idle"}, {"idle", "idle"}, {"running", "running"}, {"stopped", "stopped"}}));
  EXPECT_EQ(list[0].size, "2.0 KB");
  // A stopping job no longer makes its folder "running"; its job folder makes it "stopped".
  table->mark(jobs::job_dir(root / "running", "r1"), jobs::EntryState::Stopping);
  EXPECT_EQ(state::list_workspaces(root, jobs::workspace_entries(table))[2].state, "stopped");
  EXPECT_TRUE(state::list_workspaces(tmp / "missing", jobs::workspace_entries(table)).empty());
}

TEST_F(WorkspaceRoot, RefreshEmitsOnlyOnChange) {
  state::refresh(*hub, machine::device_facts, jobs::workspace_entries(table));
  ASSERT_EQ(rec.all().size(), 1u);
  const json first = rec.all()[0];
  EXPECT_EQ(first["workspaces"].size(), 4u);
  EXPECT_FALSE(first["device"]["os"].get<std::string>().empty());
  // The disk's free space is part of the status and may move while other programs write, so
  // the rule checked is: no snapshot is sent twice, and a new folder is sent.
  const auto no_repeats = [&] {
    const auto all = rec.all();
    for (std::size_t i = 1; i < all.size(); ++i)
      if (all[i] == all[i - 1]) return false;
    return true;
  };
  state::refresh(*hub, machine::device_facts, jobs::workspace_entries(table));
  EXPECT_TRUE(no_repeats());
  EXPECT_EQ(rec.all().back()["workspaces"].size(), 4u);
  fs::create_directories(root / "new");
  state::refresh(*hub, machine::device_facts, jobs::workspace_entries(table));
  EXPECT_TRUE(no_repeats());
  EXPECT_EQ(rec.all().back()["workspaces"].size(), 5u);
}

TEST_F(WorkspaceRoot, TickerReportsJobsAndWorkspaces) {
  // The status ticker as start-up wires it to the job table.
  auto ticker = state::hub_tick_task(
      hub, [t = table] { return t->count_running(); }, machine::device_facts,
      jobs::workspace_entries(table),
      {.jobs_period = 30ms, .refresh_period = 300ms});

  // Both ticks come at once: the workspace list arrives without waiting a period.
  EXPECT_TRUE(eventually([&] { return rec.saw([](const json& s) { return s["workspaces"].size() == 4; }); }, 5s));
  start_in("running", "t1");
  start_in("idle", "t2");
  EXPECT_TRUE(eventually([&] { return rec.saw([](const json& s) { return s["jobs_running"] == 2; }); }, 5s));
  EXPECT_TRUE(eventually([&] {
    return rec.saw([](const json& s) {
      return s["workspaces"].size() == 4 && s["workspaces"][1]["state"] == "running" &&
             s["workspaces"][2]["state"] == "running";
    });
  }, 5s));
  for (auto [folder, id] : {std::pair{"running", "t1"}, {"idle", "t2"}})
    table->mark(jobs::job_dir(root / folder, id), jobs::EntryState::Killed)->terminate();
  EXPECT_TRUE(eventually([&] { return state::snapshot(*hub).jobs_running == 0; }, 5s));
  ticker->stop();
}

}  // namespace
