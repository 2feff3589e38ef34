// The application's page commands and the hub's events, through the real
// shell: a page served by a test peer calls them over the command bridge,
// under the real access tables.
#include "app/commands.hpp"

#include "app/settings.hpp"
#include "config/acl.hpp"
#include "e2e/shell_harness.hpp"
#include "hub/status_hub.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
using peers::HttpResponse;

const char* kPage = R"HTML(<!doctype html><meta charset="utf-8"><body><script>
window.__events = [];
for (const name of ['desktop://state', 'desktop://activity'])
  window.__ZORBU__.listen(name, e => window.__events.push({ event: e.event, payload: JSON.stringify(e.payload) }));
const call = async (cmd, args) => {
  try { return { ok: true, text: JSON.stringify(await window.__ZORBU__.invoke(cmd, args)) }; }
  catch (e) { return { ok: false, error: String(e) }; }
};
(async () => {
  const out = {};
  out.state = await call('desktop_state');
  out.activity = await call('desktop_activity');
  out.bad_args = await call('open_workspace', { subdir: 42 });
  out.not_granted = await call('desktop_notify', { title: 't', body: 'b' });
  out.not_ours = await call('retry_connect');
  window.__result = out;
})();
</script></body>)HTML";

// The platform page's grant for this test: events and three of the commands.
acl::Capability test_capability(const std::string& origin) {
  return {.identifier = "remote-web",
          .windows = {"main"},
          .remote_urls = {origin + "/*"},
          .permissions = {"core:event:default", "allow-desktop-state", "allow-desktop-activity",
                          "allow-open-workspace"}};
}

TEST(PageCommands, StateActivityAndRefusals) {
  HttpPeer peer;
  peer.route("/chat/code", HttpResponse::html(kPage));
  testing_support::TempDir root;
  setenv("HOME", "/home/tester", 1);
  auto authority = std::make_shared<acl::Authority>(acl::Authority(
      acl::builtin_tables().manifests, *acl::resolve_capability(acl::builtin_tables().manifests,
                                                                 acl::builtin_tables().local_page)));
  ASSERT_TRUE(authority->add_capability(test_capability(peer.origin())));
  int notifications = 0;
  json result, events;
  run_shell([&](shell::App& app) {
    shell::set_access_check([authority](const shell::Caller& c, std::string_view key) {
      return authority->check(c.local ? acl::Caller::local(c.window) : acl::Caller::remote(c.window, c.url), key);
    });
    app.allow_remote_origin(peer.origin());
    auto hub = state::make_hub(app.emitter(), {"box", "Debian 12", "x86_64", "16 GB", "9 GB"}, root.path());
    state::push_activity(*hub, "warn", "settings", "设置文件读不出来,   已按缺省");
    auto store = std::make_shared<settings::Store>(root / "settings.json",
                                                   settings::Settings{.workspace_root = root.path()}, std::nullopt);
    auto dispatcher = std::make_shared<commands::Dispatcher>();
    commands::add_app_commands(*dispatcher, {.hub = [hub] { return hub; },
                                             .settings = [store] { return store; },
                                             .notify = [&](std::string, std::string) { ++notifications; }});
    dispatcher->install([](std::string name, commands::Handler run) {
      shell::register_command(name, [run](const shell::Invocation& call, shell::Respond respond) {
        run(call.args, std::move(respond));
      });
    });
    auto w = app.create_window({.label = "main", .url = peer.url("/chat/code"), .bridge = true});
    ASSERT_TRUE(w) << w.error();
    std::string got = wait_js(**w, "window.__result");
    ASSERT_FALSE(got.empty());
    result = json::parse(got);

    // Changes after the page loaded reach it as events.
    state::set_connected(*hub);
    state::set_jobs_running(*hub, 0);  // no change: no event
    state::log_rpc_call(*hub, "run", {{"argv", {"npm", "test"}}});
    events = json::parse(wait_js(**w, "window.__events.length >= 2 ? window.__events : null"));
    // Every event the hub sent is on its way to the page once the main loop
    // has run what was posted; the page then runs them before this read.
    ASSERT_TRUE(e2e::drain_main_loop());
    events = json::parse(wait_js(**w, "window.__events"));
  });

  ASSERT_EQ(result["state"]["ok"], true) << result.dump();
  EXPECT_EQ(result["state"]["text"],
            R"({"status":"offline","device":{"name":"box","os":"Debian 12","chip":"x86_64","memory":"16 GB",)"
            R"("disk_free":"9 GB"},"home":"/home/tester","workspace_root":")" + root.path().string() +
                R"(","jobs_running":0,"workspaces":[]})");
  auto activity = json::parse(result["activity"]["text"].get<std::string>());
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0]["detail"], "设置文件读不出来, 已按缺省");
  EXPECT_EQ(result["bad_args"]["error"], "command open_workspace: the argument `subdir` must be a string");
  EXPECT_EQ(result["not_granted"]["error"], "Command desktop_notify not allowed by ACL");
  EXPECT_EQ(result["not_ours"]["error"], "Command retry_connect not allowed by ACL");
  EXPECT_EQ(notifications, 0);

  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["event"], "desktop://state");
  // Event payloads are run-time objects: keys sorted.
  EXPECT_EQ(events[0]["payload"],
            R"({"device":{"chip":"x86_64","disk_free":"9 GB","memory":"16 GB","name":"box","os":"Debian 12"},)"
            R"("home":"/home/tester","jobs_running":0,"status":"idle","workspace_root":")" +
                root.path().string() + R"(","workspaces":[]})");
  EXPECT_EQ(events[1]["event"], "desktop://activity");
  auto entry = json::parse(events[1]["payload"].get<std::string>());
  EXPECT_EQ(entry["seq"], 2);
  EXPECT_EQ(entry["method"], "run");
  EXPECT_EQ(entry["detail"], "npm test");
}

}  // namespace
