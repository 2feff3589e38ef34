// The real program, started in a child process against a scripted HTTP peer
// standing in for the platform's web origin.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <fstream>
#include <map>

#include "common/files.hpp"
#include "common/identity.hpp"
#include "e2e/app_driver.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
using peers::HttpResponse;

json options_for(const std::string& web_origin) {
  return json{{"web", web_origin}, {"api", "http://127.0.0.1:1"}, {"probe_ms", 3000}, {"console_ms", 3000}};
}

std::string closed_origin() { return "http://127.0.0.1:" + std::to_string(HttpPeer::closed_port()); }

bool is_shown(const json& w) { return w.value("exists", false) && w.value("visible", false); }

// The activity log without "global_shortcut" warnings: programs started side
// by side on one display share Ctrl+0, and all but the first are refused it.
json activity_of(AppProcess& app) {
  auto activity = app.request({{"op", "activity"}});
  if (!activity) return json(activity.error());
  json out = json::array();
  for (const auto& e : *activity)
    if (e["method"] != "global_shortcut") out.push_back(e);
  return out;
}

// The platform's page: calls a few commands and reports what happened.
const char* kChatPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>chat</title></head><body>
<input id="field"><iframe id="frame"></iframe>
<script>
addEventListener('message', (e) => { window.__frameSeen = e.data; });
(async () => {
  const call = async (cmd, args) => {
    try { return { ok: true, value: await window.__ZORBU__.invoke(cmd, args) }; }
    catch (e) { return { ok: false, error: e }; }
  };
  window.__calls = {
    embed: await call('preview_embed', { url: 'http://LOCALHOST:5173', ask: true }),
    embed_bad: await call('preview_embed', { url: 'https://localhost:5173/', ask: false }),
    embed_no_ask: await call('preview_embed', { url: 'http://localhost:5173/' }),
    retry: await call('retry_connect'),
    settings_keys: Object.keys((await call('settings_get')).value || {}),
    resume: await call('device_resume', { userId: 7 }),
  };
})();
</script></body></html>)HTML";

TEST(Program, OfflineStartShowsTheOfflinePage) {
  Env env;
  AppProcess app(env, options_for(closed_origin()));
  json w = app.wait_window(is_shown);
  auto shown_after = std::chrono::steady_clock::now() - app.started();
  ASSERT_TRUE(is_shown(w)) << w.dump();
  EXPECT_EQ(app.wait_js("location.protocol === 'zorbu:' && document.readyState === 'complete' && location.href"), "zorbu://localhost/index.html");
  EXPECT_EQ(app.wait_js("document.querySelector('h1') && document.querySelector('h1').textContent"), "无法连接到云端");
  EXPECT_EQ(app.eval("document.title"), "AI佐尔布");
  // The page's own script ran under the policy header, so the retry button is live.
  EXPECT_EQ(app.wait_js("getComputedStyle(document.querySelector('button')).borderRadius"), "8px");
  auto activity = app.request({{"op", "activity"}});
  ASSERT_TRUE(activity);
  for (const auto& e : *activity) EXPECT_NE(e["method"], "console_script") << e.dump();
  std::string shot = (env.home / "offline.png").string();
  EXPECT_TRUE(app.request({{"op", "snapshot"}, {"path", shot}}));
  if (const char* keep = std::getenv("ZORBU_E2E_SHOTS")) std::filesystem::copy_file(shot, std::string(keep) + "/offline.png", std::filesystem::copy_options::overwrite_existing);
  std::printf("offline: window \"main\" shown after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()));
}

TEST(Program, RetryWaitsForTheOriginThenOpensThePlatform) {
  HttpPeer peer;
  peer.route("/", HttpResponse::status_only(503));
  peer.route("/chat/code", HttpResponse::html(kChatPage));
  Env env;
  AppProcess app(env, options_for(peer.origin()));
  ASSERT_EQ(app.wait_js("location.protocol === 'zorbu:' && document.readyState === 'complete' && location.href"), "zorbu://localhost/index.html");
  app.eval("document.getElementById('retry').click()");
  json last = app.wait_js("!document.getElementById('last').hidden && document.getElementById('last').textContent");
  ASSERT_TRUE(last.is_string()) << last.dump();
  EXPECT_TRUE(last.get<std::string>().starts_with("上次尝试 ")) << last;
  EXPECT_TRUE(peer.requests_to("/chat/code").empty());

  peer.route("/", HttpResponse::html("up"));
  app.eval("document.getElementById('retry').click()");
  ASSERT_TRUE(peer.wait_for("/chat/code", 30s));
  EXPECT_EQ(peer.requests_to("/chat/code")[0].header("user-agent"), identity::user_agent());
  EXPECT_EQ(app.wait_js("location.pathname === '/chat/code' && location.href"), peer.url("/chat/code"));
  // Started offline: the console script was never fetched and never will be here.
  EXPECT_TRUE(peer.requests_to("/__zorbu/console.js").empty());
}

TEST(Program, OnlineStartServesThePlatformPage) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html("up"));
  peer.route("/chat/code", HttpResponse::html(kChatPage));
  peer.route("/__zorbu/console.js", HttpResponse::js("window.__recorded = (window.__recorded || 0) + 1;"));
  peer.route("/frame", HttpResponse::html("<body><script>parent.postMessage('recorded:' + window.__recorded, '*');</script></body>"));
  Env env;
  AppProcess app(env, options_for(peer.origin()));
  json w = app.wait_window(is_shown);
  auto shown_after = std::chrono::steady_clock::now() - app.started();
  ASSERT_TRUE(is_shown(w));
  json calls = app.wait_js("window.__calls");
  ASSERT_TRUE(calls.is_object()) << calls.dump();
  EXPECT_EQ(calls["embed"], json::parse(R"({"ok":true,"value":"http://localhost:5173/"})"));
  EXPECT_EQ(calls["embed_bad"], json::parse(R"({"ok":false,"error":"预览只开本机地址: https://localhost:5173/"})"));
  EXPECT_EQ(calls["embed_no_ask"]["ok"], false);
  // Only the embedded offline page may retry.
  EXPECT_EQ(calls["retry"], json::parse(R"({"ok":false,"error":"Command retry_connect not allowed by ACL"})"));
  // Commands of the dispatcher answer through the same bridge, records in field order.
  EXPECT_EQ(calls["settings_keys"], json::parse(R"(["autostart","keep_tray_on_close","notify_on_done","workspace_root"])"));
  // Nothing is stored for this user: the page is told what to link.
  EXPECT_EQ(calls["resume"]["ok"], true) << calls["resume"].dump();
  EXPECT_EQ(calls["resume"]["value"]["platform"], "linux") << calls["resume"].dump();
  EXPECT_EQ(peer.requests_to("/__zorbu/console.js").size(), 1u);
  EXPECT_EQ(peer.requests_to("/chat/code")[0].header("user-agent"), identity::user_agent());

  // The console recorder runs in local preview frames only, never in the platform's page.
  std::string frame = "http://localhost:" + std::to_string(peer.port()) + "/frame";
  app.eval("document.getElementById('frame').src = '" + frame + "'");
  ASSERT_TRUE(peer.wait_for("/frame", 30s));
  EXPECT_EQ(app.wait_js("window.__frameSeen"), "recorded:1");
  EXPECT_EQ(app.eval("window.__recorded === undefined"), true);
  std::printf("online: window \"main\" shown after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()));
}

TEST(Program, SecondLaunchHandsOverAndBringsMainForward) {
  Env env;
  AppProcess first(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(first.wait_window(is_shown)));
  ASSERT_TRUE(first.request({{"op", "close"}}));  // keep_tray_on_close: hidden, still running
  ASSERT_FALSE(first.wait_window([](const json& w) { return !w.value("visible", true); }).value("visible", true));

  AppProcess second(env, options_for(closed_origin()), {"--some", "argument"});
  EXPECT_EQ(second.wait_exit(60s), 0);
  json w = first.wait_window(is_shown);
  EXPECT_TRUE(is_shown(w)) << w.dump();
  EXPECT_FALSE(w.value("minimized", true));
  EXPECT_FALSE(first.wait_exit(100ms));
}

// Local clients that connect to the program's single-instance socket and say
// nothing, always `count` of them: each one the program drops is replaced.
class SilentClients {
 public:
  SilentClients(const std::filesystem::path& socket, int count) : socket_(socket.string()), fds_(count, -1) {
    thread_ = std::thread([this] {
      while (!stop_) {
        int held = 0;
        for (int& fd : fds_) {
          if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) == 0) {
              ++held;
              continue;  // still waited for
            }
            ::close(fd);  // answered or dropped
          }
          fd = connect_one();
          if (fd >= 0) ++held;
        }
        if (held == static_cast<int>(fds_.size())) all_held_ = true;
        // Wakes when one of them is dropped.
        std::vector<pollfd> ps;
        for (int fd : fds_)
          if (fd >= 0) ps.push_back({fd, POLLIN, 0});
        ::poll(ps.data(), ps.size(), 50);
      }
    });
  }
  ~SilentClients() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool wait_all_held(std::chrono::milliseconds timeout) {
    return testing_support::eventually([&] { return all_held_.load(); }, timeout);
  }

 private:
  // Non-blocking, so that a full backlog is tried again rather than waited on.
  int connect_one() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_.c_str(), socket_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  std::string socket_;
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false, all_held_ = false;
  std::thread thread_;
};

// Silent local clients on the single-instance socket leave the main loop to
// its work: the window answers as usual, and a second launch still brings it forward.
TEST(Program, SilentLocalClientsNeitherFreezeTheWindowNorStopAHandOver) {
  Env env;
  AppProcess first(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(first.wait_window(is_shown)));
  // Each round trip goes through the main loop twice: the driver's request, then the page's answer.
  auto round_trips = [&] {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(first.eval("20 + " + std::to_string(i)), 20 + i);
    return std::chrono::steady_clock::now() - start;
  };
  auto usual = round_trips();
  ASSERT_TRUE(first.request({{"op", "close"}}));
  ASSERT_FALSE(first.wait_window([](const json& w) { return !w.value("visible", true); }).value("visible", true));

  SilentClients silent(env.home / "run" / (std::string(ZORBU_IDENTIFIER) + ".sock"), 10);
  ASSERT_TRUE(silent.wait_all_held(30s));
  auto crowded = round_trips();
  EXPECT_LT(crowded, 3 * usual + 1s) << "usual " << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count()
                                     << " ms, with silent clients "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(crowded).count() << " ms";

  AppProcess second(env, options_for(closed_origin()), {"--some", "argument"});
  EXPECT_EQ(second.wait_exit(60s), 0);
  EXPECT_TRUE(is_shown(first.wait_window(is_shown)));
  EXPECT_FALSE(first.wait_exit(0ms));
}

TEST(Program, ClosingMainKeepsTheProgramInTheTray) {
  Env env;
  AppProcess app(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown)));
  ASSERT_TRUE(app.request({{"op", "close"}}));
  json w = app.wait_window([](const json& s) { return !s.value("visible", true); });
  EXPECT_TRUE(w.value("exists", false));
  EXPECT_FALSE(w.value("visible", true));
  EXPECT_FALSE(app.wait_exit(300ms));
}

TEST(Program, RestartStartsAFreshInstanceAtOnce) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html("up"));
  peer.route("/chat/code", HttpResponse::html("<!doctype html><body>platform</body>"));
  Env env;
  AppProcess app(env, options_for(peer.origin()));
  ASSERT_EQ(app.wait_js("location.pathname === '/chat/code' && document.readyState === 'complete'"), true);
  auto old_pid = app.request({{"op", "pid"}});
  ASSERT_TRUE(old_pid);
  app.eval("setTimeout(() => window.__ZORBU__.invoke('app_restart'), 100); true");
  EXPECT_EQ(app.wait_exit(30s), 0);
  // The new instance inherited the driver's pipes; it must not take itself
  // for a second launch of the old one.
  auto new_pid = app.request({{"op", "pid"}}, 60s);
  ASSERT_TRUE(new_pid) << new_pid.error();
  EXPECT_NE(*new_pid, *old_pid);
  EXPECT_TRUE(is_shown(app.wait_window(is_shown)));
  EXPECT_EQ(app.wait_js("location.pathname === '/chat/code' && document.readyState === 'complete'"), true);
  EXPECT_EQ(peer.requests_to("/chat/code").size(), 2u);
  ::kill(new_pid->get<int>(), SIGKILL);
}

// The new instance starts as any child of the program does: every signal at
// its default action and none blocked, whatever the old one ignored or blocked.
TEST(Program, RestartStartsWithDefaultSignals) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html("up"));
  peer.route("/chat/code", HttpResponse::html("<!doctype html><body>platform</body>"));
  Env env;
  const std::filesystem::path starts = env.home / "starts";
  std::filesystem::create_directories(starts);
  json options = options_for(peer.origin());
  options["signals_to"] = starts.string();
  AppProcess app(env, options);
  ASSERT_EQ(app.wait_js("location.pathname === '/chat/code' && document.readyState === 'complete'"), true);
  app.eval("setTimeout(() => window.__ZORBU__.invoke('app_restart'), 100); true");
  EXPECT_EQ(app.wait_exit(30s), 0);
  auto new_pid = app.request({{"op", "pid"}}, 60s);
  ASSERT_TRUE(new_pid) << new_pid.error();
  ::kill(new_pid->get<int>(), SIGKILL);
  const std::string inherited = common::read_file(starts / std::to_string(new_pid->get<int>())).value_or("");
  auto set_of = [&](const std::string& key) -> std::optional<std::uint64_t> {
    auto at = inherited.find(key + ":\t");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(inherited.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  ASSERT_TRUE(set_of("SigIgn") && set_of("SigBlk")) << inherited;
  EXPECT_EQ(*set_of("SigBlk"), 0u) << inherited;
  // The C library keeps its own internal signals ignored in every spawned
  // child; those are the ones that no program can set.
  sigset_t settable;
  sigfillset(&settable);
  std::vector<int> ignored;
  for (int sig = 1; sig <= 64; ++sig)
    if ((*set_of("SigIgn") >> (sig - 1) & 1) && sigismember(&settable, sig) == 1) ignored.push_back(sig);
  EXPECT_EQ(ignored, std::vector<int>{}) << inherited;
}

void write_settings(const Env& env, const std::string& text) {
  auto dir = env.home / "data" / ZORBU_IDENTIFIER;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "settings.json") << text;
}

TEST(Program, ClosingMainExitsWhenTheTrayIsNotKept) {
  Env env;
  write_settings(env, R"({"keep_tray_on_close": false})");
  AppProcess app(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown)));
  EXPECT_EQ(activity_of(app), json::array()) << "a readable settings file leaves no entry";
  ASSERT_TRUE(app.request({{"op", "close"}}));
  EXPECT_EQ(app.wait_exit(60s), 0);
}

TEST(Program, UnreadableSettingsWarnOnceAndUseTheDefaults) {
  Env env;
  write_settings(env, "{ not json");
  AppProcess app(env, options_for(closed_origin()));
  ASSERT_TRUE(is_shown(app.wait_window(is_shown)));
  json activity = activity_of(app);
  ASSERT_EQ(activity.size(), 1u) << activity.dump();
  EXPECT_EQ(activity[0]["level"], "warn");
  EXPECT_EQ(activity[0]["method"], "settings");
  EXPECT_TRUE(activity[0]["detail"].get<std::string>().starts_with("设置文件读不出来, 已按缺省: "));
  ASSERT_TRUE(app.request({{"op", "close"}}));  // the default keeps the tray
  EXPECT_FALSE(app.wait_window([](const json& w) { return !w.value("visible", true); }).value("visible", true));
  EXPECT_FALSE(app.wait_exit(300ms));
}

// A home folder where nothing can be written, and no runtime folder: the
// tray icon goes without its image, says why, and the program starts.
TEST(Program, StartsWhereItsFilesCannotBeWritten) {
  Env env;
  ASSERT_TRUE(common::write_file_replacing(env.home / "blocked", "a file, not a folder"));
  const std::filesystem::path home = env.home / "blocked" / "home";
  env.vars = {{"HOME", home.native()},
              {"XDG_RUNTIME_DIR", std::nullopt},
              {"XDG_DATA_HOME", std::nullopt},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt}};
  env.stderr_file = env.home / "stderr";
  AppProcess app(env, options_for(closed_origin()));
  json w = app.wait_window(is_shown, 60s);
  ASSERT_TRUE(is_shown(w)) << w << ", exit " << app.wait_exit(0ms).value_or(-1);
  // Each says what it could not write; the log keeps the start of a long text.
  const std::string tray = "the tray icon's image " +
                           (home / ".cache" / identity::file_name("-tray-main.png")).native() +
                           ": Not a directory (os error 20)";
  const std::string data =
      "the data directory " + (home / ".local/share" / ZORBU_IDENTIFIER).native() + ": Not a directory (os error 20)";
  std::map<std::string, std::string> warned;
  for (const auto& e : activity_of(app)) warned[e["method"].get<std::string>()] = e["detail"].get<std::string>();
  auto logged = [](const std::string& full, const std::string& detail) {
    const std::string kept = detail.substr(0, detail.rfind("\xE2\x80\xA6"));
    return kept.size() > 40 && full.starts_with(kept);
  };
  EXPECT_TRUE(logged(tray, warned["tray"])) << warned["tray"];
  EXPECT_TRUE(logged(data, warned["data_dir"])) << warned["data_dir"];
  const std::string said = common::read_file(*env.stderr_file).value_or("");
  for (const auto& line : {tray, data}) EXPECT_NE(said.find(line + "\n"), std::string::npos) << line << " not in:\n" << said;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The platform's session, the settings and everything else of the user's in
// the data directory are readable by the user alone, however wide an older
// version left them and whatever the umask.
TEST(Program, TheUsersFilesAreTheirsAlone) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html("up"));
  peer.route("/chat/code", HttpResponse::html(
                               "<!doctype html><body><script>document.cookie = 'session=s3cret; max-age=3600';"
                               "window.__ZORBU__.invoke('settings_set', {patch: {notify_on_done: false}})"
                               ".then(v => window.__saved = v, e => window.__saved = String(e));</script></body>"));
  Env env;
  const auto data = env.home / "data" / ZORBU_IDENTIFIER;
  std::filesystem::create_directories(data / "webview");
  ASSERT_TRUE(common::write_file_replacing(data / "webview" / "cookies.sqlite", "", 0644));
  for (const auto& dir : {data, data / "webview"}) ::chmod(dir.c_str(), 0755);
  json options = options_for(peer.origin());
  options["umask"] = 0;
  AppProcess app(env, options);
  ASSERT_EQ(app.wait_js("window.__saved && window.__saved.notify_on_done === false"), true);
  // The cookie reaches its file a moment after the page set it.
  testing_support::eventually(
      [&] {
        return common::read_file(data / "webview" / "cookies.sqlite").value_or("").find("s3cret") != std::string::npos;
      },
      30s, 100ms);
  EXPECT_NE(common::read_file(data / "webview" / "cookies.sqlite").value_or("").find("s3cret"), std::string::npos);

  const auto cache = env.home / "cache" / ZORBU_IDENTIFIER;
  for (const auto& dir : {data, data / "webview", cache, cache / "webview"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const auto& file : {data / "webview" / "cookies.sqlite", data / "settings.json"})
    EXPECT_EQ(mode_of(file), 0600u) << file;
}

TEST(Program, PreviewWindowHasNoBridgeAndIsReused) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html("up"));
  peer.route("/chat/code", HttpResponse::html("<!doctype html><body>platform</body>"));
  peer.route("/preview", HttpResponse::html("<!doctype html><body>preview</body>"));
  Env env;
  AppProcess app(env, options_for(peer.origin()));
  ASSERT_EQ(app.wait_js("location.pathname === '/chat/code' && document.readyState === 'complete'"), true);
  std::string local = "http://localhost:" + std::to_string(peer.port()) + "/preview";
  auto open = [&](const std::string& query) {
    return app.wait_js("(() => { window.__open = undefined; window.__ZORBU__.invoke('preview_open', {url: '" + local +
                       query + "'}).then(v => window.__open = {ok: true, v}, e => window.__open = {ok: false, e}); "
                       "return true; })()") == true
               ? app.wait_js("window.__open")
               : json();
  };
  EXPECT_EQ(open("?a=1"), json::parse(R"({"ok":true,"v":null})"));
  json pw = app.wait_window(is_shown, 30s, "preview");
  ASSERT_TRUE(is_shown(pw));
  // The new view holds about:blank, complete, until the load commits: wait for the page itself.
  EXPECT_EQ(app.wait_js("location.search === '?a=1' && document.readyState === 'complete' && "
                        "[typeof window.__ZORBU__, typeof window.__ZORBU_INTERNALS__]",
                        30s, "preview"),
            json::parse(R"(["undefined","undefined"])"));

  ASSERT_TRUE(app.request({{"op", "minimize"}, {"window", "preview"}}));
  app.wait_window([](const json& w) { return w.value("minimized", false); }, 3s, "preview");
  EXPECT_EQ(open("?b=2"), json::parse(R"({"ok":true,"v":null})"));
  json again = app.wait_window([](const json& w) { return w.value("url", "").ends_with("?b=2") && !w.value("minimized", true); },
                               30s, "preview");
  EXPECT_TRUE(again.value("url", "").ends_with("?b=2")) << again.dump();
  EXPECT_FALSE(again.value("minimized", true));
  EXPECT_TRUE(again.value("visible", false));
  // The view shows the new URL as soon as the load starts; the request follows.
  testing_support::eventually([&] { return peer.requests_to("/preview").size() >= 2; }, 30s);
  EXPECT_EQ(peer.requests_to("/preview").size(), 2u);
}

}  // namespace
