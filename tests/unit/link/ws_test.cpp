// The platform link against the fake platform: back-off, unlinking, standby,
// idle limit, heartbeat, request tasks and their replies.
#include "link/ws.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/files.hpp"
#include "jobs/gate.hpp"
#include "jobs/host.hpp"
#include "link/tunnel.hpp"
#include "peers/fake_platform.hpp"
#include "peers/memory_credential_store.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::FakePlatform;
using testing_support::PeerSession;
using Clock = std::chrono::steady_clock;

// ---- fixed forms ------------------------------------------------------------

TEST(LinkForms, BackoffSequenceAndNineSecondBoundary) {
  struct Case { uint64_t delay, elapsed, next; } cases[] = {
      {1, 0, 2}, {2, 0, 4}, {4, 3, 8}, {8, 9, 16}, {16, 0, 30}, {30, 0, 30},
      {30, 10, 1}, {2, 10, 1}, {1, 9, 2}, {16, 100, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::next_backoff(c.delay, c.elapsed), c.next) << c.delay << "/" << c.elapsed;
  uint64_t delay = 1;
  std::vector<uint64_t> pauses;
  for (int i = 0; i < 7; ++i) pauses.push_back(delay = ws::next_backoff(delay, 0));
  EXPECT_EQ(pauses, (std::vector<uint64_t>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(LinkForms, IdleDetail) {
  EXPECT_EQ(ws::idle_detail(45s), "45 秒没收到平台的消息, 断开重连");
  EXPECT_EQ(ws::idle_detail(250ms), "0.25 秒没收到平台的消息, 断开重连");
}

TEST(LinkForms, Replies) {
  struct Case { json id; rpc::RpcResult outcome; std::string text; } cases[] = {
      {7, json::object(), R"({"error":null,"id":7,"ok":true,"result":{},"t":"reply"})"},
      {"a1", std::unexpected(std::string("missing target")),
       R"({"error":"missing target","id":"a1","ok":false,"result":null,"t":"reply"})"},
      {nullptr, json{{"b", 1}, {"a", 2}}, R"({"error":null,"id":null,"ok":true,"result":{"a":2,"b":1},"t":"reply"})"},
      {json{{"k", "v"}}, json(nullptr), R"({"error":null,"id":{"k":"v"},"ok":true,"result":null,"t":"reply"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::reply_text(c.id, c.outcome), c.text);
}

// Large texts are written into the reply without a copy; the text is the one
// the plain dump gives, whatever sits around them.
TEST(LinkForms, RepliesWithLargeTexts) {
  const std::string b64(300000, 'Q');
  std::string quoted = b64;
  quoted[1000] = '"';
  std::string wide = b64;
  wide.replace(5, 3, "\xe4\xb8\xad");
  std::string bad = b64;
  bad[7] = '\xff';
  struct Case { json id; json result; } cases[] = {
      {7, {{"content_b64", b64}}},
      {"a\"b\\ 中", {{"content_b64", b64}, {"size", 225000}}},
      {json{{"k", {1, 2}}}, {{"a", "x"}, {"content_b64", b64}, {"z", json::array({1, "y"})}, {"short", std::string(70000, 'S')}}},
      {1, {{"content_b64", quoted}}},
      {1, {{"text", wide}}},
      {1, {{"text", bad}}},
      {1, {{"text", std::string(70000, '\n')}}},
  };
  for (const auto& c : cases) {
    const std::string expected = common::dump(
        json{{"error", nullptr}, {"id", c.id}, {"ok", true}, {"result", c.result}, {"t", "reply"}});
    EXPECT_EQ(ws::reply_text(c.id, json(c.result)), expected) << c.id.dump();
  }
}

TEST(LinkForms, PanicText) {
  EXPECT_EQ(ws::panic_text(7, std::nullopt), "task 7 panicked");
  EXPECT_EQ(ws::panic_text(7, "boom"), R"(task 7 panicked with message "boom")");
  EXPECT_EQ(ws::panic_text(3, "a \"q\" \\ \n\t\x01 é"),
            "task 3 panicked with message \"a \\\"q\\\" \\\\ \\n\\t\\u{1} é\"");
}

// ---- live link ------------------------------------------------------------

// Holds a test's handler until the test lets it go (at the latest when the
// gate goes away).
struct Gate {
  std::atomic<bool> entered{false}, open{false};
  void pass() {
    entered = true;
    open.wait(false);
  }
  void let_go() {
    open = true;
    open.notify_all();
  }
  ~Gate() { let_go(); }
};

// Pings the link has sent on `s`, once there are at least `n`.
bool wait_pings(PeerSession& s, size_t n) {
  return eventually([&] { return s.received().size() >= n; });
}

// Events the link sent to the page, shared so that late request tasks never
// outlive it.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, json>> list;

  state::Emitter emitter(const std::shared_ptr<Events>& self) {
    return [self](const std::string& event, const json& payload) {
      std::lock_guard lock(self->mu);
      self->list.emplace_back(event, payload);
      self->cv.notify_all();
    };
  }
  std::vector<json> activity(const std::string& method) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [event, payload] : list)
      if (event == "desktop://activity" && payload.value("method", "") == method) out.push_back(payload);
    return out;
  }
  size_t count(const std::string& event) {
    std::lock_guard lock(mu);
    return std::count_if(list.begin(), list.end(), [&](const auto& e) { return e.first == event; });
  }
  bool wait_activity(const std::string& method, size_t n = 1) {
    return eventually([&] { return activity(method).size() >= n; });
  }
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { platform = std::make_unique<FakePlatform>(); }

  void TearDown() override {
    token.cancel();
    platform.reset();  // ends any open session
    if (task) {
      EXPECT_TRUE(task->wait_ended(10s)) << "link task did not end";
    }
  }

  ws::LinkParams params() {
    return ws::LinkParams{
        .app_state = &app,
        .emit = events->emitter(events),
        .ws_base = platform->ws_base(),
        .device_token = credential.device_token,
        .workspace_root = dir.path(),
        .api_origin = platform->api_origin(),
        .credential = credential,
        .user_id = 42,
        .token = token,
        .hub = hub,
        .host = host,
        .credentials = store,
        .timings = {.second = 50ms, .heartbeat = 10s, .idle = 3s, .standby = 100ms, .handshake = 2s},
        .extra_ca_file = platform->ca_file().empty() ? std::nullopt
                                                     : std::optional<std::filesystem::path>(platform->ca_file()),
        .methods = std::make_shared<const rpc::Methods>(methods),
    };
  }

  void start(ws::LinkParams p) { task = ws::spawn_link(std::move(p)); }
  void start() { start(params()); }

  std::shared_ptr<PeerSession> session() {
    auto s = platform->wait_session();
    EXPECT_TRUE(s) << "no session";
    return s;
  }

  static json call(PeerSession& s, json id, std::string method, json params = nullptr) {
    json m = {{"t", "rpc"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    s.send_json(m);
    auto reply = s.next_json();
    return reply ? *reply : json("no reply");
  }

  std::unique_ptr<FakePlatform> platform;
  testing_support::TempDir dir;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  lib::AppState app;
  std::shared_ptr<state::Hub> hub = state::make_hub(events->emitter(events), {}, dir.path());
  std::shared_ptr<host::Host> host = std::make_shared<host::Host>(dir / "runtime", dir / "bin");
  std::shared_ptr<peers::MemoryCredentialStore> store = std::make_shared<peers::MemoryCredentialStore>();
  credentials::DeviceCredential credential{"dev-1", "tok-1"};
  lib::ConnectToken token;
  rpc::Methods methods;  // the link's own; set before start()
  std::optional<ws::LinkTask> task;
};

TEST_F(LinkTest, RefusedTokenUnlinksAndDeletesOnlyTheMatchingCredential) {
  struct Case { int status; credentials::DeviceCredential stored; bool kept; } cases[] = {
      {401, {"dev-1", "tok-1"}, false},
      {403, {"dev-1", "tok-2"}, true},  // the page linked again meanwhile
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TearDown();
    SetUp();
    events = std::make_shared<Events>();
    token = lib::ConnectToken();
    ASSERT_TRUE(credentials::save_device_credential(*store, platform->api_origin(), 42, c.stored));
    app.link = lib::LinkInfo{"dev-1", "tok-1", 42};
    platform->answer_next(c.status);
    auto cleared = std::make_shared<std::atomic<bool>>(false);
    auto p = params();
    p.clear_tunnel_connection = [cleared] { *cleared = true; };
    start(std::move(p));
    ASSERT_TRUE(task->wait_ended(5s));
    EXPECT_EQ(credentials::load_device_credential(*store, platform->api_origin(), 42).has_value(), c.kept);
    EXPECT_FALSE(app.link);
    EXPECT_TRUE(*cleared);  // tunnels stop carrying the refused token
    EXPECT_EQ(events->count("desktop://unlinked"), 1u);
    EXPECT_EQ(platform->upgrades().size(), 1u);
    EXPECT_TRUE(events->activity("ws_error").empty());
  }
}

TEST_F(LinkTest, CancelledLinkRefusedDeletesButStaysSilent) {
  ASSERT_TRUE(credentials::save_device_credential(*store, platform->api_origin(), 42, credential));
  app.link = lib::LinkInfo{"dev-2", "tok-2", 42};  // a newer link's slot
  platform->answer_next(401);
  platform->on_upgrade([this](const testing_support::Upgrade&) { token.cancel(); });
  auto cleared = std::make_shared<std::atomic<bool>>(false);
  auto p = params();
  p.clear_tunnel_connection = [cleared] { *cleared = true; };
  start(std::move(p));
  ASSERT_TRUE(task->wait_ended(5s));
  EXPECT_FALSE(credentials::load_device_credential(*store, platform->api_origin(), 42));
  EXPECT_TRUE(app.link);
  EXPECT_FALSE(*cleared);  // the newer link's token stays with the tunnels
  EXPECT_EQ(events->count("desktop://unlinked"), 0u);
}

TEST_F(LinkTest, FailedAttemptsBackOffByDoubling) {
  platform->answer_next({500, 402, 500});
  start();
  auto s = session();  // the fourth attempt is accepted
  auto ups = platform->upgrades();
  ASSERT_EQ(ups.size(), 4u);
  auto errors = events->activity("ws_error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_TRUE(errors[0]["detail"].get<std::string>().starts_with("HTTP error: 500")) << errors[0];
  EXPECT_EQ(errors[0]["level"], "warn");
  EXPECT_TRUE(errors[1]["detail"].get<std::string>().starts_with("HTTP error: 402"));
  // Pauses of 2, 4 and 8 back-off seconds (50 ms each here).
  for (int i = 1; i < 4; ++i) {
    auto gap = ups[i].at - ups[i - 1].at;
    auto want = 50ms * (1 << i);
    EXPECT_GE(gap, want) << i;
    EXPECT_LT(gap, want + 400ms) << i;
  }
}

TEST_F(LinkTest, ElapsedTimeCountsTheWholeSession) {
  auto p = params();
  p.timings.second = 200ms;
  p.timings.heartbeat = 2s;
  start(p);
  auto s = session();
  // The first ping: by the link's own clock more than 9 back-off seconds
  // have passed since the attempt began.
  ASSERT_TRUE(wait_pings(*s, 1));
  s->close(1000);
  ASSERT_TRUE(s->wait_ended());
  auto closed = Clock::now();
  auto next = session();
  ASSERT_TRUE(next);
  auto gap = platform->upgrades().back().at - closed;
  EXPECT_GE(gap, 150ms);
  EXPECT_LT(gap, 380ms);  // one back-off second, not two
}

TEST_F(LinkTest, ReplacedTwiceLogsOnceAndKeepsTheStandbyHeader) {
  start();
  auto s1 = session();
  EXPECT_FALSE(s1->upgrade().has("x-zorbu-standby"));
  s1->close(4409);
  // Standing by: a failed attempt keeps the header on the next one.
  platform->answer_next(500);
  auto s2 = session();
  EXPECT_EQ(state::snapshot(*hub).status, "replaced");
  s2->close(4409);
  auto s3 = session();
  s3->send_text("not json");  // any text frame clears the hub's standby mark
  EXPECT_TRUE(eventually([&] { return state::snapshot(*hub).status == "idle"; }));
  s3->close(1000);
  auto s4 = session();

  auto ups = platform->upgrades();
  ASSERT_EQ(ups.size(), 5u);
  std::vector<std::string> headers;
  for (const auto& u : ups) headers.push_back(u.header("x-zorbu-standby"));
  EXPECT_EQ(headers, (std::vector<std::string>{"", "1", "1", "1", ""}));
  auto replaced = events->activity("ws_replaced");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0]["detail"], std::string(ws::kReplacedText));
  EXPECT_EQ(events->activity("ws_error").size(), 1u);
}

TEST_F(LinkTest, SilenceEndsTheSessionAtTheIdleLimit) {
  auto p = params();
  p.timings.idle = 300ms;
  start(p);
  auto s = session();
  ASSERT_TRUE(events->wait_activity("ws_idle"));
  EXPECT_EQ(events->activity("ws_idle")[0]["detail"], ws::idle_detail(300ms));
  EXPECT_TRUE(s->wait_ended());
  EXPECT_TRUE(platform->wait_session());  // and the link comes back
}

TEST_F(LinkTest, FramesRestartTheIdleLimit) {
  auto p = params();
  p.timings.idle = 400ms;
  p.timings.heartbeat = 100ms;
  start(p);
  auto s = session();
  // Paced by the link's own pings: 600 ms in all, a frame every 100 ms.
  for (size_t i = 1; i <= 6; ++i) {
    ASSERT_TRUE(wait_pings(*s, i));
    s->send_text("{}");
  }
  EXPECT_FALSE(s->ended());
  EXPECT_TRUE(events->activity("ws_idle").empty());
}

TEST_F(LinkTest, HeartbeatPingsOnTime) {
  auto p = params();
  p.timings.heartbeat = 200ms;
  start(p);
  auto s = session();
  auto begun = s->upgrade().at;
  ASSERT_TRUE(wait_pings(*s, 5));
  auto got = s->received();
  EXPECT_GE(got[0].at - begun, 190ms);  // none before one period
  for (const auto& m : got) EXPECT_EQ(m.data, R"({"t":"ping"})");
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].at - got[i - 1].at, 100ms);
}

TEST_F(LinkTest, RequestsRepliesAndIds) {
  start();
  auto s = session();
  auto info = call(*s, 1, "info");
  EXPECT_EQ(info["ok"], true);
  EXPECT_EQ(info["result"]["os"], "linux");
  EXPECT_EQ(info["result"]["workspace_root"], dir.path().string());

  s->send_json({{"t", "rpc"}, {"method", "info"}});  // no id
  EXPECT_EQ((*s->next_json())["id"], nullptr);
  json object_id = {{"n", 1}, {"s", "x"}};
  EXPECT_EQ(call(*s, object_id, "info")["id"], object_id);
  s->send_json({{"t", "rpc"}, {"id", 5}});  // no method
  auto unknown = s->next_json();
  EXPECT_EQ((*unknown)["error"], "unknown method ");
  EXPECT_EQ((*unknown)["ok"], false);
  // Not an rpc: ignored, no reply.
  s->send_json({{"t", "other"}, {"id", 6}, {"method", "info"}});
  s->send_text("[1,2]");
  EXPECT_EQ(call(*s, 7, "info")["id"], 7);
  EXPECT_EQ(events->activity("info").size(), 4u);
}

TEST_F(LinkTest, FrameNestedTooDeepIsIgnoredAndTheLinkGoesOn) {
  start();
  auto s = session();
  // Its params copied into the handler once overflowed the stack and ended the program.
  const size_t depth = 200000;
  s->send_text(R"({"t":"rpc","id":1,"method":"job.start","params":{"env":)" + std::string(depth, '[') +
               std::string(depth, ']') + "}}");
  auto reply = call(*s, 2, "info");
  EXPECT_EQ(reply["id"], 2) << "no reply to the deep frame, the next call is served";
  EXPECT_EQ(reply["ok"], true);
}

// JavaScript writes a lone surrogate escape for a string cut inside a pair:
// such a frame was once refused whole, and its call never had an answer.
TEST_F(LinkTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  ASSERT_TRUE(common::write_file_replacing(dir / ("a" + r + "b"), "12345"));
  start();
  auto s = session();
  const std::string d = dir.path().string();
  struct Case {
    std::string frame;
    json id, result;  // the result's members that must be there
  } cases[] = {
      {R"({"t":"rpc","id":1,"method":"info","params":{"note":"cut \ud83d"}})", 1, {{"os", "linux"}}},
      {R"({"t":"rpc","id":2,"method":"info","params":{"\udc00":1}})", 2, {{"os", "linux"}}},
      {R"({"t":"rpc","id":"\ud800","method":"info"})", r, {{"os", "linux"}}},
      {R"({"t":"rpc","id":3,"method":"fs.stat","params":{"path":")" + d + R"(/a\ud83db"}})", 3,
       {{"exists", true}, {"size", 5}}},
      {R"({"t":"rpc","id":4,"method":"fs.stat","params":{"path":")" + d + R"(/a\udc00b"}})", 4,
       {{"exists", true}, {"size", 5}}},
      {R"({"t":"rpc","id":5,"method":"run","params":{"argv":["/bin/echo","x\ud83d"]}})", 5,
       {{"exit_code", 0}, {"stdout", "x" + r + "\n"}}},
      {R"({"t":"rpc","id":6,"method":"run","params":{"argv":["/bin/echo","\ud83d\ude00\ude00"]}})", 6,
       {{"exit_code", 0}, {"stdout", "\xF0\x9F\x98\x80" + r + "\n"}}},
  };
  for (const auto& c : cases) {
    s->send_text(c.frame);
    auto reply = s->next_json();
    ASSERT_TRUE(reply) << "no answer to " << c.frame;
    EXPECT_EQ((*reply)["id"], c.id) << c.frame;
    EXPECT_EQ((*reply)["ok"], true) << reply->dump();
    for (const auto& [key, value] : c.result.items()) EXPECT_EQ((*reply)["result"][key], value) << c.frame;
  }
}

TEST_F(LinkTest, SlowAndFastCallsReplyInCompletionOrder) {
  auto slow = std::make_shared<Gate>();
  methods["test.slow"] = {[slow](const rpc::Call&) -> rpc::RpcResult {
    slow->pass();
    return json("slow");
  }};
  start();
  auto s = session();
  s->send_json({{"t", "rpc"}, {"id", 1}, {"method", "test.slow"}});
  s->send_json({{"t", "rpc"}, {"id", 2}, {"method", "info"}});
  auto first = s->next_json();  // the slow call is held until this reply came
  slow->let_go();
  auto second = s->next_json();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], 2);
  EXPECT_EQ((*second)["id"], 1);
  EXPECT_EQ((*second)["result"], "slow");
}

TEST_F(LinkTest, ReplyFinishedAfterTheConnectionEndedIsNeverSent) {
  auto slow = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  methods["test.slow"] = {[slow, ran](const rpc::Call&) -> rpc::RpcResult {
    slow->pass();
    *ran = true;
    return json("late");
  }};
  start();
  auto s1 = session();
  s1->send_json({{"t", "rpc"}, {"id", 1}, {"method", "test.slow"}});
  ASSERT_TRUE(eventually([&] { return slow->entered.load(); }));
  s1->drop();
  auto s2 = session();
  slow->let_go();
  ASSERT_TRUE(eventually([&] { return ran->load(); }));
  // A round trip on the new session: the late reply, pushed as the handler
  // returned, would come before this one.
  EXPECT_EQ(call(*s2, 2, "info")["id"], 2);
  EXPECT_FALSE(s1->next_json(100ms));
}

TEST_F(LinkTest, TunnelOpenPassesTheGateOthersAreRefusedDuringAMove) {
  auto tunnels = tunnel::new_tunnels(dir / "tunnels.json");
  methods.insert(tunnel::open_method(tunnels));
  start();
  auto s = session();
  auto move = gate::begin_move(*host->gate, [] { return true; });
  ASSERT_TRUE(move);
  auto before = host->last_rpc.get();
  EXPECT_EQ(call(*s, 1, "info")["error"], "WORKSPACE_MOVING");
  EXPECT_GT(host->last_rpc.get(), before);
  before = host->last_rpc.get();
  auto opened = call(*s, 2, "tunnel.open", {{"target", "db:5432"}});
  EXPECT_EQ(opened["result"], (json{{"port", tunnel::load_tunnels(dir / "tunnels.json").at("db:5432")}}));
  // A folder where the file goes: the open's own failure is the reply.
  std::filesystem::remove(dir / "tunnels.json");
  std::filesystem::create_directories(dir / "tunnels.json");
  std::string failed = call(*s, 3, "tunnel.open", {{"target", "x"}})["error"];
  EXPECT_NE(failed.find("(os error "), std::string::npos) << failed;
  EXPECT_EQ(call(*s, 4, "tunnel.open", {{"target", 5}})["error"], "missing target");
  EXPECT_EQ(call(*s, 5, "tunnel.open")["error"], "missing target");
  EXPECT_EQ(host->last_rpc.get(), before);
  auto errors = events->activity("tunnel.open");
  ASSERT_GE(errors.size(), 2u);
  EXPECT_EQ(errors.back()["level"], "error");
  EXPECT_EQ(errors.back()["detail"], "missing target");
}

TEST_F(LinkTest, ThrowingHandlerRepliesItsFailureAndLeavesTheGate) {
  methods["test.throw"] = {[](const rpc::Call&) -> rpc::RpcResult { throw std::runtime_error("boom\n"); }};
  methods["test.throw_int"] = {[](const rpc::Call&) -> rpc::RpcResult { throw 5; }};
  start();
  auto s = session();
  auto reply = call(*s, 1, "test.throw");
  std::string text = reply["error"];
  EXPECT_TRUE(text.starts_with("task ")) << text;
  EXPECT_TRUE(text.ends_with(R"( panicked with message "boom\n")")) << text;
  std::string bare_text = call(*s, 2, "test.throw_int")["error"];
  EXPECT_TRUE(bare_text.ends_with(" panicked")) << bare_text;
  EXPECT_EQ(host->gate->counts().in_flight, 0u);
  EXPECT_TRUE(gate::begin_move(*host->gate, [] { return true; }));
  auto errors = events->activity("test.throw");
  ASSERT_EQ(errors.size(), 2u);  // the incoming call, then its failure
  EXPECT_EQ(errors[1]["level"], "error");
}

TEST_F(LinkTest, BusyWhileARunCallIsInFlight) {
  auto run = std::make_shared<Gate>();
  methods["run"] = {[run](const rpc::Call&) -> rpc::RpcResult {
    run->pass();
    return json::object();
  }};
  start();
  auto s = session();
  s->send_json({{"t", "rpc"}, {"id", 1}, {"method", "run"}});
  ASSERT_TRUE(eventually([&] { return run->entered.load(); }));
  EXPECT_EQ(state::snapshot(*hub).status, "busy");
  run->let_go();
  ASSERT_TRUE(s->next_json());
  // The mark is dropped before the reply is queued.
  EXPECT_EQ(state::snapshot(*hub).status, "idle");
}

TEST_F(LinkTest, ControlByteInTheTokenNeverReachesTheNetwork) {
  auto p = params();
  p.device_token = "tok\nen";
  start(p);
  ASSERT_TRUE(events->wait_activity("ws_error", 2));
  EXPECT_EQ(events->activity("ws_error")[0]["detail"], "failed to parse header value");
  EXPECT_TRUE(platform->upgrades().empty());
}

TEST_F(LinkTest, DisconnectDuringASessionEndsItQuietly) {
  app.link = lib::LinkInfo{"dev-1", "tok-1", 42};
  start();
  auto s = session();
  token.cancel();
  s->send_text("{}");  // the next frame is handled, then the session ends
  EXPECT_TRUE(s->wait_ended());
  EXPECT_TRUE(task->wait_ended(5s));
  EXPECT_EQ(platform->upgrades().size(), 1u);
  EXPECT_TRUE(app.link);
  EXPECT_EQ(events->count("desktop://unlinked"), 0u);
  EXPECT_EQ(state::snapshot(*hub).status, "offline");
}

class WssLinkTest : public LinkTest {
 protected:
  void SetUp() override { platform = std::make_unique<FakePlatform>(FakePlatform::Transport::wss); }
};

TEST_F(WssLinkTest, TrustedCertificateServesCalls) {
  start();
  auto s = session();
  EXPECT_EQ(call(*s, 1, "info")["ok"], true);
}

TEST_F(WssLinkTest, UntrustedCertificateIsAFailedAttempt) {
  auto p = params();
  p.extra_ca_file.reset();
  start(p);
  ASSERT_TRUE(events->wait_activity("ws_error"));
  EXPECT_TRUE(platform->upgrades().empty());  // the token never left
}

}  // namespace
