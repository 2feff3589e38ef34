#include "hub/status_hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "ops/machine.hpp"
#include "peers/support.hpp"

namespace {

using testing_support::TempDir;

// Records what the hub sends to the page.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;

  state::Emitter emitter() {
    return [this](const std::string& event, const json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(event, payload);
    };
  }
  std::vector<json> of(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [event, payload] : events)
      if (event == name) out.push_back(payload);
    return out;
  }
  size_t state_events() { return of(state::kStateEvent).size(); }
};

state::DeviceFacts facts() { return {"box", "Debian 12", "x86_64", "16 GB", "100 GB"}; }

class HubTest : public ::testing::Test {
 protected:
  Recorder rec;
  std::shared_ptr<state::Hub> hub = state::make_hub(rec.emitter(), facts(), "/ws/root");
  std::string status() { return state::snapshot(*hub).status; }
};

// ---- status and the change protocol -----------------------------------------

TEST_F(HubTest, StatusSequences) {
  // Each step runs one operation, then checks the status and whether exactly
  // one "desktop://state" went out.
  struct Step {
    std::string what;
    std::function<void(state::Hub&)> op;
    std::string status;
    bool emits;
  };
  std::vector<state::BusyMark> marks;
  auto begin = [&](std::string m) {
    return [&marks, m](state::Hub& h) { marks.push_back(state::busy_begin(h, m)); };
  };
  auto end_last = [&marks](state::Hub& h) {
    state::busy_end(h, marks.back());
    marks.pop_back();
  };
  std::vector<Step> steps = {
      {"begin run offline", begin("run"), "offline", false},
      {"connect", [](state::Hub& h) { EXPECT_EQ(state::set_connected(h), 1u); }, "idle", true},
      {"exec", begin("exec"), "busy", true},
      {"run on top", begin("run"), "busy", false},
      {"job.start is no busy call", begin("job.start"), "busy", false},
      {"end run", end_last, "busy", false},
      {"end job.start", end_last, "busy", false},
      {"end exec", end_last, "idle", true},
      {"end below zero", [](state::Hub& h) { state::busy_end(h, {true, 1}); }, "idle", false},
      {"standby", [](state::Hub& h) { state::set_standby(h, true); }, "replaced", true},
      {"busy under standby", begin("job.run"), "replaced", false},
      {"standby again", [](state::Hub& h) { state::set_standby(h, true); }, "replaced", false},
      {"clear standby", [](state::Hub& h) { state::clear_standby(h); }, "busy", true},
      {"clear again", [](state::Hub& h) { state::clear_standby(h); }, "busy", false},
      {"disconnect stale", [](state::Hub& h) { state::set_disconnected(h, 7); }, "busy", false},
      {"disconnect", [](state::Hub& h) { state::set_disconnected(h, 1); }, "offline", true},
      {"standby offline", [](state::Hub& h) { state::set_standby(h, true); }, "replaced", true},
      {"reconnect under standby", [](state::Hub& h) { EXPECT_EQ(state::set_connected(h), 2u); },
       "replaced", false},
      {"clear", [](state::Hub& h) { state::clear_standby(h); }, "idle", true},
  };
  for (const auto& s : steps) {
    size_t before = rec.state_events();
    s.op(*hub);
    EXPECT_EQ(status(), s.status) << s.what;
    EXPECT_EQ(rec.state_events() - before, s.emits ? 1u : 0u) << s.what;
    if (s.emits) {
      EXPECT_EQ(rec.of(state::kStateEvent).back()["status"], s.status) << s.what;
    }
  }
}

TEST_F(HubTest, BusyMethodNamesMatchExactly) {
  state::set_connected(*hub);
  for (std::string m : {"job.start", "runner", "RUN", "Exec", "job.run.x", ""}) {
    auto mark = state::busy_begin(*hub, m);
    EXPECT_FALSE(mark.counted) << m;
    EXPECT_EQ(status(), "idle") << m;
  }
  EXPECT_EQ(rec.state_events(), 1u);  // the connect only
}

TEST_F(HubTest, StaleBusyMarkDoesNotLowerANewerSession) {
  auto s1 = state::set_connected(*hub);
  auto old_call = state::busy_begin(*hub, "run");
  state::set_disconnected(*hub, s1);
  state::set_connected(*hub);
  auto new_call = state::busy_begin(*hub, "run");
  ASSERT_EQ(status(), "busy");
  state::busy_end(*hub, old_call);  // the old connection's call finishes late
  EXPECT_EQ(status(), "busy");
  state::busy_end(*hub, new_call);
  EXPECT_EQ(status(), "idle");
}

TEST_F(HubTest, BusyBeforeConnectDoesNotCarryIntoTheSession) {
  auto early = state::busy_begin(*hub, "run");
  state::set_connected(*hub);
  EXPECT_EQ(status(), "idle");
  state::busy_end(*hub, early);
  EXPECT_EQ(status(), "idle");
}

TEST_F(HubTest, JobsRunningEmitsOnlyOnChange) {
  state::set_jobs_running(*hub, 0);
  EXPECT_EQ(rec.state_events(), 0u);
  state::set_jobs_running(*hub, 3);
  state::set_jobs_running(*hub, 3);
  auto sent = rec.of(state::kStateEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["jobs_running"], 3);
}

TEST_F(HubTest, AFailingEmitterKeepsTheChange) {
  auto hub2 = state::make_hub(
      [](const std::string&, const json&) { throw std::runtime_error("window gone"); }, facts(),
      "/w");
  state::set_jobs_running(*hub2, 2);
  state::push_activity(*hub2, "warn", "x", "y");
  EXPECT_EQ(state::snapshot(*hub2).jobs_running, 2u);
  EXPECT_EQ(state::activity_list(*hub2).size(), 1u);
}

TEST_F(HubTest, EventPayloadSortsKeysReplyKeepsFieldOrder) {
  setenv("HOME", "/home/u", 1);
  std::vector<state::WorkspaceEntry> ws = {{"app", "1.0 KB", "idle"}};
  state::apply_refresh(*hub, "/ws/root", facts(), ws);
  ASSERT_EQ(rec.state_events(), 1u);
  auto payload = rec.of(state::kStateEvent)[0];
  EXPECT_EQ(common::dump(payload),
            R"({"device":{"chip":"x86_64","disk_free":"100 GB","memory":"16 GB","name":"box",)"
            R"("os":"Debian 12"},"home":"/home/u","jobs_running":0,"status":"offline",)"
            R"("workspace_root":"/ws/root","workspaces":[{"size":"1.0 KB","state":"idle",)"
            R"("subdir":"app"}]})");
  EXPECT_EQ(common::dump(state::to_record(state::snapshot(*hub))),
            R"({"status":"offline","device":{"name":"box","os":"Debian 12","chip":"x86_64",)"
            R"("memory":"16 GB","disk_free":"100 GB"},"home":"/home/u",)"
            R"("workspace_root":"/ws/root","jobs_running":0,"workspaces":[{"subdir":"app",)"
            R"("size":"1.0 KB","state":"idle"}]})");
}

TEST_F(HubTest, HomeFolderFallbacks) {
  const char* saved_home = std::getenv("HOME");
  std::string keep = saved_home ? saved_home : "";
  struct Case {
    std::optional<std::string> home, profile;
    std::string expect;
  } cases[] = {
      {"/home/u", "/other", "/home/u"},
      {"", "/other", ""},  // set but empty still wins
      {std::nullopt, "/users/me", "/users/me"},
      {std::nullopt, std::nullopt, "."},
  };
  for (const auto& c : cases) {
    if (c.home) setenv("HOME", c.home->c_str(), 1); else unsetenv("HOME");
    if (c.profile) setenv("USERPROFILE", c.profile->c_str(), 1); else unsetenv("USERPROFILE");
    EXPECT_EQ(state::snapshot(*hub).home, c.expect);
  }
  setenv("HOME", keep.c_str(), 1);
  unsetenv("USERPROFILE");
}

TEST_F(HubTest, RefreshForAnOldRootIsDropped) {
  state::set_workspace_root(*hub, "/ws/new");
  ASSERT_EQ(rec.state_events(), 1u);
  state::apply_refresh(*hub, "/ws/root", {"old", "", "", "", ""}, {{"stale", "0 B", "idle"}});
  EXPECT_EQ(rec.state_events(), 1u);
  EXPECT_EQ(state::snapshot(*hub).device, facts());
  state::apply_refresh(*hub, "/ws/new", facts(), {{"fresh", "0 B", "idle"}});
  EXPECT_EQ(rec.state_events(), 2u);
  EXPECT_EQ(state::snapshot(*hub).workspaces.at(0).subdir, "fresh");
  EXPECT_EQ(state::snapshot(*hub).workspace_root, "/ws/new");
}

TEST(ListWorkspaces, SortedByBytesFilesLeftOut) {
  TempDir dir;
  for (auto name : {"b", "B", "a", "ab"}) std::filesystem::create_directory(dir / name);
  std::ofstream(dir / "plain.txt") << "x";
  std::filesystem::create_directory_symlink(dir / "a", dir / "link");
  auto dirs_only = [](const std::filesystem::directory_entry& e) -> std::optional<state::WorkspaceEntry> {
    if (e.is_symlink() || !e.is_directory()) return std::nullopt;
    return state::WorkspaceEntry{e.path().filename().string(), "0 B", "idle"};
  };
  std::vector<std::string> names;
  for (const auto& w : state::list_workspaces(dir.path(), dirs_only)) names.push_back(w.subdir);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_TRUE(state::list_workspaces(dir / "missing", dirs_only).empty());
}

TEST_F(HubTest, ConcurrentSettersSettle) {
  state::set_connected(*hub);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 500; ++i) {
        auto mark = state::busy_begin(*hub, "exec");
        state::set_jobs_running(*hub, i % 3);
        state::busy_end(*hub, mark);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(status(), "idle");
}

// ---- activity log ------------------------------------------------------------

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(ActivityDetail, Normalisation) {
  const std::string ell = "\xE2\x80\xA6";
  const std::string zh = "\xE4\xB8\xAD";  // one CJK character, 3 bytes
  struct Case {
    std::string what, in, out;
  } cases[] = {
      {"tab and line break", "two\t\r\nwords", "two words"},
      {"trimmed ends", "  a  b  ", "a b"},
      {"only white space", " \t\n ", ""},
      {"empty", "", ""},
      {"unicode white space", "a\xE3\x80\x80" "b\xC2\xA0" "c\xE2\x80\xA8" "d", "a b c d"},
      {"exactly 120", repeat("x", 120), repeat("x", 120)},
      {"121", repeat("x", 121), repeat("x", 119) + ell},
      {"120 with trailing blanks", repeat("x", 120) + "   ", repeat("x", 120)},
      {"120 then a word", repeat("x", 120) + " y", repeat("x", 119) + ell},
      {"118 then a word is 120", repeat("x", 118) + " y", repeat("x", 118) + " y"},
      {"blank is the 120th", repeat("x", 119) + "  yy", repeat("x", 119) + ell},
      {"200 Chinese characters", repeat(zh, 200), repeat(zh, 119) + ell},
      {"120 Chinese characters", repeat(zh, 120), repeat(zh, 120)},
      {"invalid byte counts as one", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(state::normalize_detail(c.in), c.out) << c.what;
}

TEST(ActivityDetail, PartsJoinLikeWhiteSpace) {
  std::vector<std::string_view> parts = {"git", "", "  commit ", "-m"};
  EXPECT_EQ(state::normalize_detail(parts), "git commit -m");
  EXPECT_EQ(state::normalize_detail(std::vector<std::string_view>{}), "");
}

TEST_F(HubTest, RingKeepsTheLast200) {
  for (int i = 1; i <= 201; ++i) state::push_activity(*hub, "info", "m", std::to_string(i));
  auto list = state::activity_list(*hub);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().seq, 2u);
  EXPECT_EQ(list.front().detail, "2");
  EXPECT_EQ(list.back().seq, 201u);
  auto sent = rec.of(state::kActivityEvent);
  ASSERT_EQ(sent.size(), 201u);
  EXPECT_EQ(sent.back()["seq"], 201);
}

TEST_F(HubTest, EntryShapeAndTime) {
  EXPECT_TRUE(state::activity_list(*hub).empty());
  state::push_activity(*hub, "warn", "ws_idle", "no  message\nfor 45 s");
  auto e = state::activity_list(*hub).at(0);
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.level, "warn");
  EXPECT_EQ(e.method, "ws_idle");
  EXPECT_EQ(e.detail, "no message for 45 s");
  ASSERT_EQ(e.time.size(), 8u);
  EXPECT_TRUE(std::isdigit(e.time[0]) && e.time[2] == ':' && e.time[5] == ':') << e.time;
  EXPECT_EQ(common::dump(rec.of(state::kActivityEvent).at(0)),
            R"({"detail":"no message for 45 s","level":"warn","method":"ws_idle","seq":1,"time":")" +
                e.time + R"("})");
  EXPECT_EQ(state::to_json(state::activity_list(*hub)), json::array({rec.of(state::kActivityEvent)[0]}));
}

TEST_F(HubTest, RpcCallDetails) {
  struct Case {
    std::string what;
    json params;
    std::string detail;
  } cases[] = {
      {"argv texts only", {{"argv", {"git", "status", 3, "-s"}}}, "git status -s"},
      {"argv without texts", {{"argv", {1, 2}}, {"command", "ls"}}, ""},
      {"argv not an array", {{"argv", "x y"}, {"command", "npm  test"}}, "npm test"},
      {"path under root", {{"path", "/ws/root/proj/src"}}, "proj/src"},
      {"path with doubled separators", {{"path", "/ws//root/proj/"}}, "proj"},
      {"the root itself", {{"path", "/ws/root/"}}, ""},
      {"path outside root", {{"path", "/ws/rootx/a"}}, "/ws/rootx/a"},
      {"relative path", {{"path", "ws/root/a"}}, "ws/root/a"},
      {"abs_path", {{"abs_path", "/ws/root/a.txt"}}, "a.txt"},
      {"path not a text falls to abs_path", {{"path", 5}, {"abs_path", "/x"}}, "/x"},
      {"path wins over target", {{"path", "/tmp/f"}, {"target", "t"}}, "/tmp/f"},
      {"target", {{"target", "127.0.0.1:3000"}}, "127.0.0.1:3000"},
      {"none of the keys", {{"other", "x"}}, ""},
      {"params null", nullptr, ""},
      {"params an array", json::array({"argv"}), ""},
  };
  for (const auto& c : cases) {
    state::log_rpc_call(*hub, "fs.stat", c.params);
    auto e = state::activity_list(*hub).back();
    EXPECT_EQ(e.detail, c.detail) << c.what;
    EXPECT_EQ(e.level, "info") << c.what;
    EXPECT_EQ(e.method, "fs.stat") << c.what;
  }
}

TEST_F(HubTest, ConcurrentEntriesKeepSeqInRingOrder) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this] {
      for (int i = 0; i < 100; ++i) state::push_activity(*hub, "info", "m", "d");
    });
  for (auto& t : threads) t.join();
  auto list = state::activity_list(*hub);
  ASSERT_EQ(list.size(), 200u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].seq, 601 + i);
}

}  // namespace

namespace {

// ---- refresh and the status ticker -------------------------------------------

std::optional<state::WorkspaceEntry> plain_dirs(const std::filesystem::directory_entry& e) {
  if (e.is_symlink() || !e.is_directory()) return std::nullopt;
  return state::WorkspaceEntry{e.path().filename().string(), "0 B", "idle"};
}

TEST(Refresh, RecomputesFactsAndWorkspacesForTheCurrentRoot) {
  TempDir root;
  std::filesystem::create_directory(root / "web");
  Recorder rec;
  auto hub = state::make_hub(rec.emitter(), {"stale", "", "", "", ""}, root.path());
  state::refresh(*hub, machine::device_facts, plain_dirs);
  auto snap = state::snapshot(*hub);
  EXPECT_NE(snap.device.name, "stale");
  EXPECT_FALSE(snap.device.disk_free.empty());
  ASSERT_EQ(snap.workspaces.size(), 1u);
  EXPECT_EQ(snap.workspaces[0].subdir, "web");
  EXPECT_EQ(rec.state_events(), 1u);
  state::refresh(*hub, machine::device_facts, plain_dirs);  // nothing changed on disk
  EXPECT_EQ(rec.state_events(), 1u);
}

using testing_support::eventually;

// What the ticker's functions touch lives on the heap: a refresh already on
// the blocking pool when a test ends still finishes.
struct TickerProbe {
  std::atomic<uint64_t> running{0};
  std::atomic<int> counts{0}, refreshes{0};
  std::atomic<bool> in_refresh{false}, release{false};

  void hold() { release.wait(false); }
  void let_go() {
    release = true;
    release.notify_all();
  }
};

// The loop's end: it lets go of the functions it was given, which hold the
// probe. Nothing can tick after that.
bool loop_ended(std::shared_ptr<state::Ticker>& ticker, const std::shared_ptr<TickerProbe>& probe) {
  ticker.reset();
  return eventually([&] { return probe.use_count() == 1; });
}
using EntryFn = std::function<std::optional<state::WorkspaceEntry>(const std::filesystem::directory_entry&)>;

TEST(Ticker, KeepsJobsAndWorkspacesFresh) {
  TempDir root;
  std::filesystem::create_directory(root / "w");  // one entry call per refresh
  auto hub = state::make_hub(nullptr, {}, root.path());
  auto probe = std::make_shared<TickerProbe>();
  EntryFn entries = [probe](const std::filesystem::directory_entry&) -> std::optional<state::WorkspaceEntry> {
    if (++probe->refreshes == 1) throw std::runtime_error("size walk failed");
    return std::nullopt;
  };
  auto ticker = state::hub_tick_task(
      hub, [probe] { return probe->running.load(); }, machine::device_facts, std::move(entries),
      {.jobs_period = std::chrono::milliseconds(10), .refresh_period = std::chrono::milliseconds(40)});
  EXPECT_TRUE(eventually([&] { return probe->refreshes >= 3; })) << "a failed refresh does not stop the ticker";
  probe->running = 4;
  EXPECT_TRUE(eventually([&] { return state::snapshot(*hub).jobs_running == 4; }));
  ticker->stop();
  probe->running = 9;
  ASSERT_TRUE(loop_ended(ticker, probe)) << "the loop goes on after stop()";
  EXPECT_EQ(state::snapshot(*hub).jobs_running, 4u);
}

TEST(Ticker, NoJobTicksWhileARefreshRuns) {
  TempDir root;
  std::filesystem::create_directory(root / "w");
  auto hub = state::make_hub(nullptr, {}, root.path());
  auto probe = std::make_shared<TickerProbe>();
  EntryFn entries = [probe](const std::filesystem::directory_entry&) -> std::optional<state::WorkspaceEntry> {
    if (++probe->refreshes != 2) return std::nullopt;
    probe->in_refresh = true;
    probe->hold();
    return std::nullopt;
  };
  auto ticker = state::hub_tick_task(
      hub, [probe] { return static_cast<uint64_t>(++probe->counts); }, machine::device_facts, std::move(entries),
      {.jobs_period = std::chrono::milliseconds(10), .refresh_period = std::chrono::milliseconds(100)});
  ASSERT_TRUE(eventually([&] { return probe->in_refresh.load(); }));
  int before = probe->counts;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // ~20 job ticks fall due
  EXPECT_EQ(probe->counts, before) << "the loop waits for the refresh";
  probe->let_go();
  EXPECT_TRUE(eventually([&] { return probe->counts >= before + 15; })) << "job ticks resume";
  ticker->stop();
}

// Exit stops the ticker before the application (the hub's emitter) goes
// away: a refresh still computing then must not reach the emitter.
TEST(Ticker, RefreshInFlightAtStopSendsNothing) {
  TempDir root;
  std::filesystem::create_directory(root / "w");
  auto rec = std::make_shared<Recorder>();
  auto hub = state::make_hub(rec->emitter(), {}, root.path());
  auto probe = std::make_shared<TickerProbe>();
  EntryFn entries = [probe](const std::filesystem::directory_entry&) -> std::optional<state::WorkspaceEntry> {
    if (++probe->refreshes == 1) return state::WorkspaceEntry{"w", "0 B", "idle"};
    probe->in_refresh = true;
    probe->hold();
    return state::WorkspaceEntry{"w", "1 B", "running"};  // a change the hub would send
  };
  auto ticker = state::hub_tick_task(
      hub, [] { return uint64_t{0}; }, machine::device_facts, std::move(entries),
      {.jobs_period = std::chrono::milliseconds(10), .refresh_period = std::chrono::milliseconds(20)});
  ASSERT_TRUE(eventually([&] { return probe->in_refresh.load(); }));
  ticker->stop();
  const size_t sent = rec->of(state::kStateEvent).size();
  probe->let_go();
  ASSERT_TRUE(loop_ended(ticker, probe)) << "the refresh in flight never ends";
  EXPECT_EQ(rec->of(state::kStateEvent).size(), sent) << "nothing sent after stop";
  EXPECT_EQ(state::snapshot(*hub).workspaces.at(0).size, "0 B");
}

}  // namespace
