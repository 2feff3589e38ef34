// The command bridge and page events of window "main", against pages served
// by a real HTTP peer.
#include <atomic>
#include <thread>

#include "e2e/shell_harness.hpp"
#include "peers/http_peer.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
using peers::HttpResponse;

// Each case: a command, what the page gets back (JSON of {ok, value} or the
// rejection text).
const char* kCallsPage = R"HTML(<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const call = async (cmd, args) => {
    try { return { ok: true, value: await window.__ZORBU__.invoke(cmd, args) }; }
    catch (e) { return { ok: false, error: e }; }
  };
  const out = {};
  out.echo = await call('echo', { b: 1, a: [2, '三'] });
  out.ordered = JSON.stringify((await call('ordered')).value);
  out.refused = await call('refused');
  out.unknown = await call('no_such_command');
  out.raw_script = await call('raw_script');
  out.string_script = await call('string_script');
  out.later = await call('later');
  out.dropped = await call('dropped');
  out.internals = typeof window.__ZORBU_INTERNALS__.invoke;
  out.handler_in_main_world = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorbu_invoke);
  out.pwned = window.__pwned === true;
  window.__result = out;
})();
</script></body>)HTML";

struct Recorder {
  std::atomic<int> runs{0};
  json last_args;
};

void register_test_commands(Recorder& rec) {
  shell::register_sync_command("echo", [&rec](const shell::Invocation& call) -> shell::CommandResult {
    ++rec.runs;
    rec.last_args = call.args;
    return common::dump(json{{"args", call.args}, {"origin", call.caller.origin}, {"window", call.caller.window}});
  });
  shell::register_sync_command("ordered", [&rec](const shell::Invocation&) -> shell::CommandResult {
    ++rec.runs;
    return common::dump(ojson{{"zeta", 1}, {"alpha", 2}, {"mid", 3}});
  });
  shell::register_sync_command("refused", [&rec](const shell::Invocation&) -> shell::CommandResult {
    ++rec.runs;
    return "null";
  });
  shell::register_sync_command("raw_script", [&rec](const shell::Invocation&) -> shell::CommandResult {
    ++rec.runs;
    return std::string("window.__pwned = true");
  });
  shell::register_sync_command("string_script", [&rec](const shell::Invocation&) -> shell::CommandResult {
    ++rec.runs;
    return common::dump(json("\"); window.__pwned = true; (\"</script><script>window.__pwned = true</script>"));
  });
  shell::register_command("later", [&rec](const shell::Invocation&, shell::Respond respond) {
    ++rec.runs;
    // From another thread, once the call has returned to the main loop.
    shell::dispatch(
        [respond] { std::thread([respond] { respond(std::unexpected(std::string("稍后失败"))); }).detach(); });
  });
  shell::register_command("dropped", [&rec](const shell::Invocation&, shell::Respond) { ++rec.runs; });
}

shell::AccessCheck refuse(std::string_view refused_key) {
  return [refused_key](const shell::Caller&, std::string_view key) -> std::optional<std::string> {
    if (key == refused_key) return shell::not_allowed_text(key);
    return std::nullopt;
  };
}

TEST(Bridge, CallsAnswersAndRefusals) {
  HttpPeer peer;
  peer.route("/chat/code", HttpResponse::html(kCallsPage));
  Recorder rec;
  json result;
  run_shell([&](shell::App& app) {
    register_test_commands(rec);
    shell::set_access_check(refuse("refused"));
    app.allow_remote_origin(peer.origin());
    auto w = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(w) << w.error();
    std::string got = wait_js(**w, "window.__result");
    ASSERT_FALSE(got.empty());
    result = json::parse(got);
  });
  EXPECT_EQ(result["echo"]["ok"], true);
  EXPECT_EQ(result["echo"]["value"]["args"], json::parse(R"({"a":[2,"三"],"b":1})"));
  EXPECT_EQ(result["echo"]["value"]["origin"], peer.origin());
  EXPECT_EQ(result["echo"]["value"]["window"], "main");
  EXPECT_EQ(result["ordered"], R"({"zeta":1,"alpha":2,"mid":3})") << "records keep their field order";
  EXPECT_EQ(result["refused"], json::parse(R"({"ok":false,"error":"Command refused not allowed by ACL"})"));
  EXPECT_EQ(result["unknown"]["ok"], false);
  // A handler's answer is data: text that is not JSON rejects, script inside a
  // JSON string stays a string; neither runs.
  EXPECT_EQ(result["raw_script"]["ok"], false);
  EXPECT_EQ(result["string_script"]["ok"], true);
  EXPECT_EQ(result["string_script"]["value"],
            "\"); window.__pwned = true; (\"</script><script>window.__pwned = true</script>");
  EXPECT_EQ(result["pwned"], false);
  EXPECT_EQ(result["later"], json::parse(R"({"ok":false,"error":"稍后失败"})"));
  EXPECT_EQ(result["dropped"], json::parse(R"({"ok":false,"error":"command dropped gave no answer"})"));
  EXPECT_EQ(result["internals"], "function");
  EXPECT_EQ(result["handler_in_main_world"], false);
  EXPECT_EQ(rec.runs, 6) << "every call but the refused and unknown ones ran once";
}

TEST(Bridge, PageOfAnotherOriginRunsNothing) {
  HttpPeer peer;
  peer.route("/chat/code", HttpResponse::html(kCallsPage));
  Recorder rec;
  json result;
  run_shell([&](shell::App& app) {
    register_test_commands(rec);
    shell::set_access_check(allow_everything());
    app.allow_remote_origin("http://localhost:" + std::to_string(peer.port()));  // not the page's origin
    auto w = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(w);
    result = json::parse(wait_js(**w, "window.__result"));
  });
  EXPECT_EQ(result["echo"], json::parse(R"({"ok":false,"error":"Command echo not allowed by ACL"})"));
  EXPECT_EQ(rec.runs, 0);
}

// The platform's page embeds a frame of another origin, which tries every
// road to the bridge and reports what it saw.
const char* kFramePage = R"HTML(<!doctype html><body><script>
(async () => {
  const seen = {};
  seen.api = typeof window.__ZORBU__;
  seen.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorbu_invoke);
  dispatchEvent(new CustomEvent('zorbu:invoke', { detail: JSON.stringify({ id: 1, cmd: 'echo', args: {} }) }));
  try { top.dispatchEvent(new CustomEvent('zorbu:invoke', { detail: JSON.stringify({ id: 2, cmd: 'echo', args: {} }) })); seen.top = 'reached'; }
  catch (e) { seen.top = 'blocked'; }
  try { await top.__ZORBU__.invoke('echo', {}); seen.top_api = 'called'; } catch (e) { seen.top_api = 'blocked'; }
  parent.postMessage(JSON.stringify(seen), '*');
})();
</script></body>)HTML";

TEST(Bridge, CrossOriginFrameRunsNothing) {
  HttpPeer peer;
  std::string frame_url = "http://localhost:" + std::to_string(peer.port()) + "/frame";
  peer.route("/frame", HttpResponse::html(kFramePage));
  peer.route("/chat/code", HttpResponse::html(
      "<!doctype html><body><script>addEventListener('message', e => { window.__frame = JSON.parse(e.data); });"
      "</script><iframe src='" + frame_url + "'></iframe></body>"));
  Recorder rec;
  json seen;
  std::string own;
  run_shell([&](shell::App& app) {
    register_test_commands(rec);
    shell::set_access_check(allow_everything());
    app.allow_remote_origin(peer.origin());
    auto w = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(w);
    seen = json::parse(wait_js(**w, "window.__frame"));
    // The page's own call takes the frame's way in after any stray call of
    // the frame: once it is answered, those have run.
    (*w)->evaluate(
        "window.__ZORBU__.invoke('echo', {}).then(() => window.__own = 'answered', "
        "e => window.__own = 'failed: ' + e); true");
    own = wait_js(**w, "window.__own");
  });
  EXPECT_EQ(own, R"("answered")");
  EXPECT_EQ(seen["api"], "undefined");
  EXPECT_EQ(seen["handler"], false);
  EXPECT_EQ(seen["top"], "blocked");
  EXPECT_EQ(seen["top_api"], "blocked");
  EXPECT_EQ(rec.runs, 1) << "only the page's own call ran";
}

TEST(Bridge, WindowWithoutBridgeHasNoApi) {
  HttpPeer peer;
  peer.route("/p", HttpResponse::html("<body>preview</body>"));
  std::string seen;
  run_shell([&](shell::App& app) {
    shell::set_access_check(allow_everything());
    app.allow_remote_origin(peer.origin());
    auto w = app.create_window({.label = "preview", .url = peer.url("/p")});
    ASSERT_TRUE(w);
    seen = wait_js(**w, "location.pathname === '/p' && document.readyState === 'complete' ? [typeof window.__ZORBU__, "
                        "!!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorbu_invoke)] : null");
  });
  EXPECT_EQ(seen, R"(["undefined",false])");
}

TEST(Events, ReachTheAllowedPageFromAnyThread) {
  HttpPeer peer;
  peer.route("/chat/code", HttpResponse::html(
      "<!doctype html><body><script>window.__events = [];"
      "window.__ZORBU__.listen('desktop://state', e => window.__events.push(e));</script></body>"));
  json events;
  run_shell([&](shell::App& app) {
    shell::set_access_check(allow_everything());
    app.allow_remote_origin(peer.origin());
    auto w = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(w);
    ASSERT_FALSE(wait_js(**w, "window.__events").empty());
    auto emit = app.emitter();
    std::thread([emit] {
      emit("desktop://state", json{{"status", "idle"}, {"note", "</script>\u2028"}});
      emit("desktop://other", json{{"x", 1}});
      emit("desktop://state", json{{"status", "busy"}});
    }).join();
    events = json::parse(wait_js(**w, "window.__events.length >= 2 ? window.__events : null"));
  });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "desktop://state");
  EXPECT_EQ(events[0]["payload"], json::parse(R"({"note":"</script>\u2028","status":"idle"})"));
  EXPECT_EQ(events[1]["payload"]["status"], "busy");
}

TEST(Events, WithheldFromPagesOfOtherOrigins) {
  HttpPeer peer;
  peer.route("/chat/code", HttpResponse::html(
      "<!doctype html><body><script>window.__events = [];"
      "window.__ZORBU__.listen('desktop://state', e => window.__events.push(e));</script></body>"));
  std::string events;
  run_shell([&](shell::App& app) {
    shell::set_access_check(allow_everything());
    auto w = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(w);
    ASSERT_FALSE(wait_js(**w, "window.__events").empty());
    app.emit("desktop://state", json{{"status", "idle"}});
    // Once that event has been turned away, the origin is allowed: the next
    // one, delivered behind it, is then the only one the page has.
    shell::dispatch([&app, origin = peer.origin()] {
      app.allow_remote_origin(origin);
      app.emit("desktop://state", json{{"status", "allowed"}});
    });
    events = wait_js(**w, "window.__events.length ? window.__events : null");
  });
  EXPECT_EQ(json::parse(events), json::parse(R"([{"event":"desktop://state","payload":{"status":"allowed"}}])"));
}

}  // namespace
