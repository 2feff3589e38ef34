// The page's plugin and core-service commands through the real program: the
// offline page (served by the program itself) calls them over the bridge,
// under the real access tables. The file chooser is driven with xdotool.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "app/origins.hpp"
#include "common/url.hpp"
#include "config/acl.hpp"
#include "e2e/app_driver.hpp"
#include "peers/http_peer.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
namespace fs = std::filesystem;
using testing_support::Ran;
using testing_support::run_shell;
using testing_support::shell_quoted;

std::string closed_origin() { return "http://127.0.0.1:" + std::to_string(HttpPeer::closed_port()); }

// A command line's standard output, without its final newline; errors go nowhere.
Ran run(const std::string& command) {
  Ran r = run_shell(command + " 2>/dev/null");
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r;
}

// The program showing its offline page, whose calls count as the program's own page.
class Plugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file chooser must be GTK's own dialog, never a desktop portal's.
    ::unsetenv("GTK_USE_PORTAL");
    ::unsetenv("GDK_DEBUG");
  }

  void start() {
    app = std::make_unique<AppProcess>(env, json{{"web", closed_origin()}, {"api", "http://127.0.0.1:1"},
                                                 {"probe_ms", 2000}, {"console_ms", 2000}, {"watchdog_s", 280}});
    ASSERT_EQ(app->wait_js("location.protocol === 'zorbu:' && document.readyState === 'complete' && !!window.__ZORBU__"),
              true);
  }

  // Starts a call; its answer is read with answer().
  std::string begin(const std::string& cmd, const json& args) {
    std::string key = "c" + std::to_string(++calls);
    app->eval("(() => { window.__calls = window.__calls || {}; window.__ZORBU__.invoke(" + common::dump(json(cmd)) +
              ", " + common::dump(args) + ").then(v => { window.__calls['" + key +
              "'] = { ok: true, value: v }; }, e => { window.__calls['" + key +
              "'] = { ok: false, error: String(e) }; }); return 1; })()");
    return key;
  }
  json answer(const std::string& key, std::chrono::milliseconds timeout = 30s) {
    return app->wait_js("window.__calls && window.__calls['" + key + "']", timeout);
  }
  json call(const std::string& cmd, const json& args = json::object()) { return answer(begin(cmd, args)); }

  // A desktop application (in the program's own data folder) that writes its
  // argument to `out`, made the default for `types`.
  void install_handler(const std::string& id, const std::vector<std::string>& types, const fs::path& out) {
    fs::path script = env.home / (id + ".sh");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << shell_quoted(out.string() + ".tmp") << " && mv "
                          << shell_quoted(out.string() + ".tmp") << " " << shell_quoted(out.string()) << "\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(env.home / "data" / "applications");
    std::string mime;
    for (const auto& t : types) mime += t + ";";
    std::ofstream(env.home / "data" / "applications" / (id + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << id << "\nExec=" << script.string() << " %u\nMimeType=" << mime
        << "\nNoDisplay=true\n";
    std::ofstream list(env.home / "config" / "mimeapps.list", std::ios::app);
    list << "[Default Applications]\n";
    for (const auto& t : types) list << t << "=" << id << ".desktop\n";
  }

  Env env;
  std::unique_ptr<AppProcess> app;
  int calls = 0;
};

std::string read_when_there(const fs::path& file, std::chrono::milliseconds timeout = 20s) {
  std::string text = "<nothing>";
  testing_support::eventually(
      [&] {
        std::ifstream in(file);
        if (in) text.assign(std::istreambuf_iterator<char>(in), {});
        return static_cast<bool>(in);
      },
      timeout, 50ms);
  return text;
}

// ---- argument errors ---------------------------------------------------------------

TEST_F(Plugins, OneArgumentErrorStyleForEveryCommand) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  } cases[] = {
      {"preview_embed", json::object(), "command preview_embed needs the argument `url`"},
      {"preview_embed", {{"url", "http://localhost:5173/"}}, "command preview_embed needs the argument `ask`"},
      {"preview_embed", {{"url", 5}, {"ask", true}}, "command preview_embed: the argument `url` must be a string"},
      {"preview_embed", {{"url", "http://localhost:5173/"}, {"ask", "yes"}},
       "command preview_embed: the argument `ask` must be a boolean"},
      {"preview_open", json::object(), "command preview_open needs the argument `url`"},
      {"settings_set", json::object(), "command settings_set needs the argument `patch`"},
      {"settings_set", {{"patch", {{"autostart", 1}}}},
       "command settings_set: the argument `patch.autostart` must be a boolean"},
      {"device_resume", {{"userId", "7"}},
       "command device_resume: the argument `userId` must be an unsigned 64-bit integer"},
      {"device_connect", {{"userId", 7}}, "command device_connect needs the argument `deviceId`"},
      {"workspace_move", json::object(), "command workspace_move needs the argument `path`"},
      {"open_workspace", {{"subdir", 1}}, "command open_workspace: the argument `subdir` must be a string"},
      {"desktop_notify", {{"title", "t"}}, "command desktop_notify needs the argument `body`"},
      {"desktop_notify", json::array({"t", "b"}), "command desktop_notify: the arguments must be a JSON object"},
      {"plugin:dialog|open", {{"options", 5}}, "command plugin:dialog|open: the argument `options` must be an object"},
      {"plugin:dialog|open", {{"options", {{"title", 1}}}},
       "command plugin:dialog|open: the argument `options.title` must be a string"},
      {"plugin:dialog|open", {{"options", {{"directory", "yes"}}}},
       "command plugin:dialog|open: the argument `options.directory` must be a boolean"},
      {"plugin:dialog|open", {{"options", {{"multiple", 1}}}},
       "command plugin:dialog|open: the argument `options.multiple` must be a boolean"},
      {"plugin:dialog|open", {{"options", {{"defaultPath", false}}}},
       "command plugin:dialog|open: the argument `options.defaultPath` must be a string"},
      {"plugin:dialog|open", {{"options", {{"canCreateDirectories", "no"}}}},
       "command plugin:dialog|open: the argument `options.canCreateDirectories` must be a boolean"},
      {"plugin:dialog|open", {{"options", {{"filters", "png"}}}},
       "command plugin:dialog|open: the argument `options.filters` must be a list of {name, extensions}"},
      {"plugin:dialog|open", {{"options", {{"filters", {{{"name", "Images"}}}}}}},
       "command plugin:dialog|open needs the argument `options.filters[0].extensions`"},
      {"plugin:dialog|open", {{"options", {{"filters", {{{"name", "Images"}, {"extensions", {"png", "*.jpg"}}}}}}}},
       "command plugin:dialog|open: the argument `options.filters[0].extensions[1]` must be an extension such as "
       "\"png\", or \"*\""},
      {"plugin:opener|open_url", json::object(), "command plugin:opener|open_url needs the argument `url`"},
      {"plugin:opener|open_url", {{"url", "https://example.test/"}, {"with", 3}},
       "command plugin:opener|open_url: the argument `with` must be a string"},
      {"plugin:opener|reveal_item_in_dir", json::object(),
       "command plugin:opener|reveal_item_in_dir needs the argument `path`"},
      {"plugin:opener|reveal_item_in_dir", {{"paths", "/tmp"}},
       "command plugin:opener|reveal_item_in_dir: the argument `paths` must be a non-empty list of paths"},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp", 2}}},
       "command plugin:opener|reveal_item_in_dir: the argument `paths[1]` must be a string"},
      {"plugin:event|listen", {{"event", "a"}}, "command plugin:event|listen needs the argument `handler`"},
      {"plugin:event|listen", {{"event", "a b"}, {"handler", 1}},
       "command plugin:event|listen: the argument `event` must be a name of letters, digits and \"-/:_\""},
      {"plugin:event|unlisten", {{"event", "a"}}, "command plugin:event|unlisten needs the argument `eventId`"},
      {"plugin:event|emit", json::object(), "command plugin:event|emit needs the argument `event`"},
      {"plugin:event|emit_to", {{"event", "a"}}, "command plugin:event|emit_to needs the argument `target`"},
      {"plugin:event|emit_to", {{"event", "a"}, {"target", 1}},
       "command plugin:event|emit_to: the argument `target` must be a window label or an object {label}"},
      {"plugin:window|set_theme", {{"theme", "blue"}},
       "command plugin:window|set_theme: the argument `theme` must be \"light\", \"dark\" or null"},
  };
  for (const auto& c : cases) {
    json got = call(c.cmd, c.args);
    EXPECT_EQ(got, (json{{"ok", false}, {"error", c.error}})) << c.cmd << " " << c.args.dump();
  }
}

// ---- every granted command answers ---------------------------------------------------------

TEST_F(Plugins, EveryGrantedCommandIsServedOrSaysItIsNotAvailable) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto tables = acl::builtin_tables();
  std::set<std::string> granted;
  for (const auto& capability : {tables.local_page, web::add_remote_capability(*common::Url::parse(closed_origin()))}) {
    auto resolved = acl::resolve_capability(tables.manifests, capability);
    ASSERT_TRUE(resolved) << resolved.error();
    for (const auto& [key, _] : resolved->allowed) granted.insert(key);
  }
  // Served, but not to be run here with no arguments (they act on the
  // window or the program); arguments that fail their check show they are served.
  const std::set<std::string> acting = {
      "plugin:window|close", "plugin:window|minimize", "plugin:window|toggle_maximize",
      "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging", "app_restart", "update_install",
      "update_check", "device_disconnect"};
  const std::map<std::string, json> failing_args = {
      {"plugin:dialog|open", {{"options", 1}}}, {"open_workspace", {{"subdir", 1}}}};
  std::set<std::string> served, unavailable;
  for (const auto& key : granted) {
    if (acting.contains(key)) continue;
    auto args = failing_args.contains(key) ? failing_args.at(key) : json::object();
    json got = call(key, args);
    ASSERT_TRUE(got.is_object()) << key;
    std::string error = got.value("error", "");
    EXPECT_EQ(error.find("not found"), std::string::npos) << key << ": " << error;
    EXPECT_EQ(error.find("not allowed"), std::string::npos) << key << ": " << error;
    if (error.find("not available") != std::string::npos) {
      EXPECT_EQ(error, "command " + key + " is not available on this system");
      unavailable.insert(key);
    } else {
      served.insert(key);
    }
  }
  // The served plugin and core-service commands, as the README lists them.
  std::set<std::string> served_plugins;
  for (const auto& k : served)
    if (k.starts_with("plugin:")) served_plugins.insert(k);
  EXPECT_EQ(served_plugins, (std::set<std::string>{"plugin:dialog|open", "plugin:event|emit", "plugin:event|emit_to",
                                                    "plugin:event|listen", "plugin:event|unlisten",
                                                    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
                                                    "plugin:window|set_theme"}));
  for (const auto& k : unavailable) EXPECT_TRUE(k.starts_with("plugin:")) << k;
  EXPECT_GT(unavailable.size(), 80u);
}

// ---- the event service ---------------------------------------------------------------------

TEST_F(Plugins, EventServiceSharesTheBusWithListen) {
  ASSERT_NO_FATAL_FAILURE(start());
  app->eval(R"JS((() => {
    window.__seen = [];
    window.__plain = [];
    window.__ZORBU__.listen('zorbu-test/ping', (e) => window.__plain.push(e.payload));
    const handler = window.__ZORBU_INTERNALS__.callback((e) => window.__seen.push([e.event, e.id, e.payload]));
    window.__ZORBU_INTERNALS__.invoke('plugin:event|listen', { event: 'zorbu-test/ping', handler })
      .then((id) => { window.__listenId = id; });
    return 1;
  })())JS");
  json id = app->wait_js("window.__listenId");
  ASSERT_TRUE(id.is_number_unsigned()) << id.dump();
  EXPECT_EQ(call("plugin:event|emit", {{"event", "zorbu-test/ping"}, {"payload", {{"n", 1}}}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app->wait_js("window.__seen.length === 1 && window.__seen"),
            json::array({json::array({"zorbu-test/ping", id, {{"n", 1}}})}));
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "main"}, {"event", "zorbu-test/ping"}, {"payload", 2}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(app->wait_js("window.__seen.length === 2 && window.__seen[1][2]"), 2);
  // Another window's events never reach this page.
  call("plugin:event|emit_to", {{"target", {{"kind", "Window"}, {"label", "preview"}}}, {"event", "zorbu-test/ping"}});
  EXPECT_EQ(call("plugin:event|unlisten", {{"event", "zorbu-test/ping"}, {"eventId", id}}),
            (json{{"ok", true}, {"value", nullptr}}));
  call("plugin:event|emit", {{"event", "zorbu-test/ping"}, {"payload", 3}});
  EXPECT_EQ(app->wait_js("window.__plain.length === 3 && window.__plain"), json::array({{{"n", 1}}, 2, 3}));
  EXPECT_EQ(app->eval("window.__seen.length"), 2);
}

// ---- the opener ---------------------------------------------------------------------

TEST_F(Plugins, OpenerOpensOnlyScopedUrlsThroughTheDefaultHandler) {
  fs::path out = env.home / "opened.txt";
  install_handler("zorbu-test-browser", {"x-scheme-handler/http", "x-scheme-handler/https"}, out);
  ASSERT_NO_FATAL_FAILURE(start());
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "JAVASCRIPT:alert(1)", "ftp://example.test/",
                          "data:text/html,hi", "about:blank"}) {
    json got = call("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(got.value("ok", true), false) << url;
    EXPECT_NE(got.value("error", "").find("may not be opened"), std::string::npos) << url << got.dump();
  }
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "not a url"}}).value("error", ""),
            "command plugin:opener|open_url: the argument `url` must be a URL (relative URL without a base)");
  EXPECT_FALSE(fs::exists(out));

  // `with` picks only an application that declares the scheme.
  for (std::string with : {"sh", "vim", "../../bin/sh", "/bin/sh"})
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.test/"}, {"with", with}}).value("error", ""),
              "command plugin:opener|open_url: no installed application " + with + " opens https: addresses");

  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "http://example.test/a b?q=1;x=$(id)"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_when_there(out), "http://example.test/a%20b?q=1;x=$(id)");
  fs::remove(out);
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.test/x"}, {"with", "zorbu-test-browser"}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(read_when_there(out), "https://example.test/x");
}

TEST_F(Plugins, RevealWithoutAFileManagerServiceOpensTheFolder) {
  fs::path out = env.home / "shown.txt";
  install_handler("zorbu-test-files", {"inode/directory"}, out);
  fs::create_directories(env.home / "box");
  std::ofstream(env.home / "box" / "item.txt") << "x";
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", "relative/item"}}).value("error", ""),
            "command plugin:opener|reveal_item_in_dir: the path relative/item is not absolute");
  std::string gone = (env.home / "box" / "gone.txt").string();
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", gone}}).value("error", ""),
            "command plugin:opener|reveal_item_in_dir: the path " + gone + " does not exist");
  // The test session bus has no org.freedesktop.FileManager1.
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"path", (env.home / "box" / "item.txt").string()}}),
            (json{{"ok", true}, {"value", nullptr}}));
  // A handler that takes local paths gets the path, others the file URI.
  std::string shown = read_when_there(out);
  EXPECT_TRUE(shown == (env.home / "box").string() || shown == "file://" + (env.home / "box").string()) << shown;
}

// ---- the file chooser ---------------------------------------------------------------------

// The chooser's X window: a window of the program with exactly this title.
std::string wait_chooser(pid_t pid, const std::string& title) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    Ran found = run("timeout 5 xdotool search --sync --all --onlyvisible --pid " + std::to_string(pid) + " --name " +
                    shell_quoted("^" + title + "$"));
    if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
  }
  return {};
}

// Keys go to the focused window, so each bit of input first makes the chooser
// the active window and goes out only while it still is: windows of tests
// running beside this one may take the focus at any time.
bool focus(const std::string& window) {
  std::string active;
  if (testing_support::eventually(
          [&] {
            run("timeout 5 xdotool windowactivate --sync " + window);
            return (active = run("xdotool getactivewindow").out) == window;
          },
          30s, 100ms))
    return true;
  std::printf("window %s did not get the focus (%s has it)\n", window.c_str(), active.c_str());
  return false;
}
void keys_to(const std::string& window, const std::string& keys) {
  if (focus(window)) run("xdotool key --clearmodifiers " + keys);
}
void type_to(const std::string& window, const std::string& text) {
  if (focus(window)) run("xdotool type --clearmodifiers --delay 20 " + shell_quoted(text));
}

std::string unique_title(const std::string& what) {
  return "zorbu-test " + what + " " + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
}

// One test drives every chooser case, so two choosers of this file never
// compete for the keyboard focus.
TEST_F(Plugins, ChooserByKeyboard) {
  fs::path chosen = env.home / "pick me";  // empty: Enter inside it chooses it
  fs::path files = env.home / "files";
  fs::create_directories(chosen);
  fs::create_directories(files / "inner");
  std::ofstream(files / "a.txt") << "a";
  ASSERT_NO_FATAL_FAILURE(start());

  // Escape answers null; a second call meanwhile is refused.
  std::string title = unique_title("escape");
  std::string first = begin("plugin:dialog|open", {{"options", {{"title", title}}}});
  std::string window = wait_chooser(app->pid(), title);
  ASSERT_FALSE(window.empty()) << "no chooser titled " << title;
  EXPECT_EQ(call("plugin:dialog|open", json::object()),
            (json{{"ok", false}, {"error", "command plugin:dialog|open: a file chooser is already open"}}));
  EXPECT_TRUE(app->eval("!(window.__calls && window.__calls['" + first + "'])"));
  json got;
  for (int i = 0; i < 5 && !got.is_object(); ++i) {
    keys_to(window, "Escape");
    got = answer(first, 3s);
  }
  EXPECT_EQ(got, (json{{"ok", true}, {"value", nullptr}}));
  // Closed: the next call opens a chooser again.
  std::string again = unique_title("again");
  std::string second = begin("plugin:dialog|open", {{"options", {{"title", again}}}});
  std::string window2 = wait_chooser(app->pid(), again);
  ASSERT_FALSE(window2.empty());
  for (int i = 0; i < 5 && !answer(second, 3s).is_object(); ++i) keys_to(window2, "Escape");
  EXPECT_EQ(answer(second), (json{{"ok", true}, {"value", nullptr}}));

  // A typed folder, or file, answers its path.
  struct Case {
    std::string what;
    json options;
    std::string typed;
    json expected;
  } cases[] = {
      {"folder", {{"directory", true}, {"defaultPath", "~"}}, chosen.string(), chosen.string()},
      {"file, multiple",
       {{"multiple", true}, {"defaultPath", files.string()}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}},
       (files / "a.txt").string(), json::array({(files / "a.txt").string()})},
  };
  for (auto& c : cases) {
    // Under load typed keys can land before the location field is up, or
    // between the field's own completions; such an attempt is cancelled (its
    // answer must be null) or answers another path, and is made anew.
    json answered, wanted = json{{"ok", true}, {"value", c.expected}};
    for (int attempt = 0; attempt < 3 && answered != wanted; ++attempt) {
      std::string chooser_title = unique_title(c.what);
      c.options["title"] = chooser_title;
      std::string key = begin("plugin:dialog|open", {{"options", c.options}});
      std::string chooser = wait_chooser(app->pid(), chooser_title);
      ASSERT_FALSE(chooser.empty()) << c.what;
      // The chooser's text field, once it has the focus (null before).
      auto field = [&] { return app->request({{"op", "focus"}, {"title", chooser_title}}).value_or(json()); };
      keys_to(chooser, "ctrl+l");
      testing_support::eventually([&] { return field().is_string(); }, 5s, 20ms);
      keys_to(chooser, "ctrl+a");
      type_to(chooser, c.typed);
      // Every key is in; a completion the field adds goes on behind them.
      testing_support::eventually(
          [&] {
            json text = field();
            return text.is_string() && text.get<std::string>().starts_with(c.typed);
          },
          5s, 20ms);
      keys_to(chooser, "Return");
      answered = answer(key, 5s);
      if (!answered.is_object()) {
        // Enter on a folder's name goes into it; Enter again chooses it.
        keys_to(chooser, "Return");
        answered = answer(key, 10s);
      }
      if (answered == wanted) break;
      if (answered.is_object()) {
        std::printf("%s: attempt %d answered %s, again\n", c.what.c_str(), attempt + 1, answered.dump().c_str());
        continue;
      }
      json cancelled;
      for (int i = 0; i < 5 && !cancelled.is_object(); ++i) {
        keys_to(chooser, "Escape");
        cancelled = answer(key, 3s);
      }
      ASSERT_EQ(cancelled, (json{{"ok", true}, {"value", nullptr}})) << c.what;
      std::printf("%s: attempt %d did not get through, again\n", c.what.c_str(), attempt + 1);
    }
    EXPECT_EQ(answered, wanted) << c.what;
  }
}

}  // namespace
