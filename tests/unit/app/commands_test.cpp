#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/settings.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "hub/status_hub.hpp"
#include "peers/support.hpp"

namespace {

using testing_support::TempDir;

// What the simple commands asked of the desktop.
struct Desktop {
  std::mutex mu;
  std::vector<std::string> calls;
  void record(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
};

class Commands : public ::testing::Test {
 protected:
  TempDir root;
  Desktop desktop;
  std::shared_ptr<state::Hub> hub =
      state::make_hub(nullptr, {"box", "Debian 12", "x86_64", "16 GB", "9 GB"}, root.path());
  std::shared_ptr<commands::Dispatcher> shared = std::make_shared<commands::Dispatcher>();
  commands::Dispatcher& dispatcher = *shared;

  TempDir data;
  std::shared_ptr<settings::Store> store = std::make_shared<settings::Store>(
      data / "settings.json", settings::Settings{.workspace_root = root.path()}, std::nullopt);

  commands::AppDeps deps() {
    return {
        .hub = [this] { return hub; },
        .settings = [this] { return store; },
        .apply_autostart = [this](bool on) { desktop.record(on ? "autostart on" : "autostart off"); },
        .restart = [this] { desktop.record("restart"); },
        .notify = [this](std::string t, std::string b) { desktop.record("notify " + t + "|" + b); },
        .open_folder = [this](const std::filesystem::path& p) { desktop.record("folder " + p.string()); },
        .open_path =
            [this](const std::filesystem::path& p) -> std::expected<void, std::string> {
          desktop.record("open " + p.string());
          return {};
        },
    };
  }
  void SetUp() override { commands::add_app_commands(dispatcher, deps()); }

  // Runs a command and waits for its answer (watchdog: 5 s).
  commands::Reply call(std::string_view name, json args = json::object()) {
    std::promise<commands::Reply> answer;
    auto future = answer.get_future();
    bool ours = dispatcher.dispatch(name, args, [&answer](commands::Reply r) { answer.set_value(std::move(r)); });
    if (!ours) return std::unexpected("<not ours>");
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::unexpected("<hang>");
    return future.get();
  }
};

TEST_F(Commands, NamesThatAreNotOursGoBackToTheShell) {
  for (auto name : {"", "app_abou", "app_about_", "plugin:window|minimize", "workspace_titles"}) {
    bool touched = false;
    EXPECT_FALSE(dispatcher.dispatch(name, json::object(), [&](commands::Reply) { touched = true; })) << name;
    EXPECT_FALSE(touched);
  }
}

TEST_F(Commands, InstallHandsEveryNameToTheRegistryOnce) {
  std::map<std::string, commands::Handler> registry;
  int registrations = 0;
  shared->install([&](std::string name, commands::Handler h) {
    ++registrations;
    registry[name] = std::move(h);
  });
  EXPECT_TRUE(registry.contains("desktop_state"));
  EXPECT_TRUE(registry.contains("screen_permission_open"));
  EXPECT_FALSE(registry.contains("device_connect"));
  int before = registrations;
  // A module that joins later reaches the registry too; replacing keeps one entry.
  dispatcher.add({"device_connect", commands::Kind::Sync, [](const json&) { return commands::reply_null(); }});
  dispatcher.add({"device_connect", commands::Kind::Sync, [](const json&) { return commands::reply(json(1)); }});
  EXPECT_EQ(registrations, before + 1);
  commands::Reply got;
  registry.at("device_connect")(json::object(), [&](commands::Reply r) { got = std::move(r); });
  EXPECT_EQ(got, "1");
  registry.at("screen_permission_open")(json::object(), [&](commands::Reply r) { got = std::move(r); });
  EXPECT_EQ(got, R"("这个系统拍程序窗口不用开权限")");
}

TEST_F(Commands, AsyncCommandsAnswerFromAnotherThread) {
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  dispatcher.add({"slow_thing", commands::Kind::Async, [&](const json& args) -> commands::Reply {
                    ran_on = std::this_thread::get_id();
                    return commands::reply(args);
                  }});
  EXPECT_EQ(call("slow_thing", {{"a", 1}}), R"({"a":1})");
  EXPECT_NE(ran_on, caller);
}

TEST_F(Commands, AFailingHandlerAnswersWithItsText) {
  dispatcher.add({"broken", commands::Kind::Sync,
                  [](const json&) -> commands::Reply { throw std::runtime_error("disk gone"); }});
  EXPECT_EQ(call("broken").error(), "command broken failed: disk gone");
}

TEST_F(Commands, ArgumentRules) {
  struct Case {
    std::string what;
    json args;
    std::optional<std::string> error;  // nothing: the command ran
  } cases[] = {
      {"both texts", {{"title", "t"}, {"body", "b"}}, std::nullopt},
      {"extra keys are ignored", {{"title", "t"}, {"body", ""}, {"x", 1}}, std::nullopt},
      {"missing title", {{"body", "b"}}, "command desktop_notify needs the argument `title`"},
      {"null required", {{"title", nullptr}, {"body", "b"}},
       "command desktop_notify: the argument `title` must be a string"},
      {"number body", {{"title", "t"}, {"body", 5}},
       "command desktop_notify: the argument `body` must be a string"},
      {"arguments not an object", json::array({"t", "b"}), "command desktop_notify needs the argument `title`"},
  };
  for (const auto& c : cases) {
    desktop.calls.clear();
    auto r = call("desktop_notify", c.args);
    if (c.error) {
      EXPECT_EQ(r, std::unexpected(*c.error)) << c.what;
      EXPECT_TRUE(desktop.calls.empty()) << c.what;
    } else {
      EXPECT_EQ(r, "null") << c.what;
      EXPECT_EQ(desktop.calls.size(), 1u) << c.what;
    }
  }
}

TEST(CommandArgs, UnsignedIntegersAndFlags) {
  json args = {{"n", 7}, {"neg", -1}, {"frac", 1.5}, {"whole_float", 2.0}, {"big", 18446744073709551615ull},
               {"yes", true}, {"text", "1"}, {"obj", {{"a", 1}}}};
  commands::Args a("device_resume", args);
  EXPECT_EQ(a.unsigned_integer("n"), 7u);
  EXPECT_EQ(commands::Args("c", json::parse(R"({"n":7})")).unsigned_integer("n"), 7u);
  EXPECT_EQ(a.unsigned_integer("big"), 18446744073709551615ull);
  for (auto key : {"neg", "frac", "whole_float", "text"})
    EXPECT_EQ(a.unsigned_integer(key).error(),
              "command device_resume: the argument `" + std::string(key) + "` must be an unsigned 64-bit integer");
  EXPECT_EQ(a.flag("yes"), true);
  EXPECT_FALSE(a.flag("text"));
  EXPECT_FALSE(a.flag("missing"));
  EXPECT_EQ(a.object("obj")->dump(), R"({"a":1})");
  EXPECT_FALSE(a.object("n"));
  EXPECT_EQ(a.optional_text("missing"), std::nullopt);
  EXPECT_FALSE(a.optional_text("n"));
  EXPECT_EQ(a.optional_flag("yes").value(), std::optional<bool>(true));
  EXPECT_EQ(a.optional_flag("missing").value(), std::nullopt);
  EXPECT_EQ(a.optional_flag("text").error(), "command device_resume: the argument `text` must be a boolean");
  EXPECT_EQ(a.optional_object("missing")->dump(), "{}");
  EXPECT_EQ(a.optional_object("n").error(), "command device_resume: the argument `n` must be an object");
}

TEST(CommandArgs, MembersAreNamedByTheirPath) {
  json options = {{"title", 5}};
  commands::Args o("plugin:dialog|open", options, "options.");
  EXPECT_EQ(o.optional_text("title").error(), "command plugin:dialog|open: the argument `options.title` must be a string");
  EXPECT_EQ(o.text("defaultPath").error(), "command plugin:dialog|open needs the argument `options.defaultPath`");
}

TEST_F(Commands, DesktopStateKeepsFieldOrder) {
  setenv("HOME", "/home/u", 1);
  auto r = call("desktop_state");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"status":"offline","device":{"name":"box","os":"Debian 12","chip":"x86_64",)"
                R"("memory":"16 GB","disk_free":"9 GB"},"home":"/home/u","workspace_root":")" +
                    root.path().string() + R"(","jobs_running":0,"workspaces":[]})");
}

TEST_F(Commands, DesktopActivityListsTheRing) {
  EXPECT_EQ(call("desktop_activity"), "[]");
  state::push_activity(*hub, "warn", "settings", "设置文件读不出来");
  state::log_rpc_call(*hub, "run", {{"argv", {"ls", "-l"}}});
  auto list = json::parse(*call("desktop_activity"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["method"], "settings");
  EXPECT_EQ(list[1]["detail"], "ls -l");
  EXPECT_EQ(list[1]["seq"], 2);
  EXPECT_EQ(list[1].begin().key(), "detail");  // entries are run-time objects: sorted keys
}

TEST_F(Commands, MissingHubIsAnError) {
  commands::Dispatcher bare;
  auto d = deps();
  d.hub = [] { return std::shared_ptr<state::Hub>(); };
  commands::add_app_commands(bare, d);
  commands::Reply got;
  bare.dispatch("desktop_state", json::object(), [&](commands::Reply r) { got = std::move(r); });
  EXPECT_EQ(got.error(), "command desktop_state needs the state Hub, which is not registered");
}

TEST_F(Commands, FixedAnswers) {
  EXPECT_EQ(call("screen_permission_get"), "null");
  EXPECT_EQ(call("screen_permission_get", {{"anything", 1}}), "null");
  EXPECT_EQ(call("screen_permission_open"), R"("这个系统拍程序窗口不用开权限")");
  EXPECT_EQ(call("app_restart"), "null");
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"restart"});
}

TEST(AppAbout, EnvironmentFromTheOrigin) {
  struct Case {
    std::string origin;
    json environment;
    std::string shown;
  } cases[] = {
      {"https://zorbu.ai", nullptr, "https://zorbu.ai"},
      {"https://zorbu.ai:443/", nullptr, "https://zorbu.ai"},
      {"https://staging.zorbu.ai", "测试服", "https://staging.zorbu.ai"},
      {"http://zorbu.ai", "开发环境", "http://zorbu.ai"},
      {"http://127.0.0.1:5173", "开发环境", "http://127.0.0.1:5173"},
  };
  for (const auto& c : cases) {
    auto about = commands::app_about(c.origin);
    EXPECT_EQ(common::dump(about), common::dump(ojson{{"version", "0.2.7"}, {"environment", ojson(c.environment)},
                                                      {"origin", c.shown}}))
        << c.origin;
  }
}

TEST_F(Commands, OpenWorkspace) {
  std::filesystem::create_directory(root / "app");
  std::ofstream(root / "notes.txt") << "x";
  std::filesystem::create_directory_symlink(root / "app", root / "linked");
  const std::string r = root.path().string();
  const std::string not_dir = "不是工作区下的应用目录: ";
  const std::string gone = "这个应用在本机的目录不在了: ";
  struct Case {
    std::string what;
    json args;
    commands::Reply reply;
    std::vector<std::string> calls;
  } cases[] = {
      {"no subdir opens the root", json::object(), "null", {"folder " + r}},
      {"null subdir opens the root", {{"subdir", nullptr}}, "null", {"folder " + r}},
      {"a folder", {{"subdir", "app"}}, "null", {"open " + r + "/app"}},
      {"trailing separators", {{"subdir", "app//"}}, "null", {"open " + r + "/app"}},
      {"a directory link counts by its target", {{"subdir", "linked"}}, "null", {"open " + r + "/linked"}},
      {"two names", {{"subdir", "app/src"}}, std::unexpected(not_dir + "app/src"), {}},
      {"backslash separates too", {{"subdir", "app\\src"}}, std::unexpected(not_dir + "app\\src"), {}},
      {"parent", {{"subdir", ".."}}, std::unexpected(not_dir + ".."), {}},
      {"dot", {{"subdir", "./"}}, std::unexpected(not_dir + "./"), {}},
      {"empty", {{"subdir", ""}}, std::unexpected(not_dir), {}},
      {"rooted", {{"subdir", "/app"}}, std::unexpected(not_dir + "/app"), {}},
      {"a file", {{"subdir", "notes.txt"}}, std::unexpected(gone + r + "/notes.txt"), {}},
      {"missing", {{"subdir", "gone"}}, std::unexpected(gone + r + "/gone"), {}},
      {"wrong type", {{"subdir", 3}}, std::unexpected("command open_workspace: the argument `subdir` must be a string"), {}},
  };
  for (const auto& c : cases) {
    desktop.calls.clear();
    EXPECT_EQ(call("open_workspace", c.args), c.reply) << c.what;
    EXPECT_EQ(desktop.calls, c.calls) << c.what;
  }
}

TEST_F(Commands, OpenWorkspaceReportsTheOpenersRefusal) {
  std::filesystem::create_directory(root / "app");
  auto d = deps();
  d.open_path = [](const std::filesystem::path&) -> std::expected<void, std::string> {
    return std::unexpected("no handler for folders");
  };
  EXPECT_EQ(commands::open_workspace(d, root.path(), "app"), std::unexpected(std::string("no handler for folders")));
}

// A saved root may start with "~": it names the same folder the rest of the
// program uses, never a folder called "~".
TEST_F(Commands, OpenWorkspaceExpandsTheHomeFolder) {
  TempDir home;
  const std::optional<std::string> old_home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  setenv("HOME", home.path().c_str(), 1);
  std::filesystem::create_directories(home / "ws" / "app");
  ASSERT_TRUE(settings::set_workspace_root(*store, "~/ws"));
  const std::string h = home.path().string();
  EXPECT_EQ(call("open_workspace"), "null");
  EXPECT_EQ(call("open_workspace", {{"subdir", "app"}}), "null");
  EXPECT_EQ(call("open_workspace", {{"subdir", "gone"}}),
            std::unexpected("这个应用在本机的目录不在了: " + h + "/ws/gone"));
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"folder " + h + "/ws", "open " + h + "/ws/app"}));
  if (old_home) setenv("HOME", old_home->c_str(), 1);
  else unsetenv("HOME");
}

TEST_F(Commands, SettingsGetAndSet) {
  const std::string r = root.path().string();
  auto expect_settings = [&](bool autostart, bool tray) {
    return R"({"autostart":)" + std::string(autostart ? "true" : "false") + R"(,"keep_tray_on_close":)" +
           (tray ? "true" : "false") + R"(,"notify_on_done":true,"workspace_root":")" + r + R"("})";
  };
  EXPECT_EQ(call("settings_get"), expect_settings(false, true));

  // A patch without autostart never touches launch at login.
  EXPECT_EQ(call("settings_set", {{"patch", {{"keep_tray_on_close", false}}}}), expect_settings(false, false));
  EXPECT_TRUE(desktop.calls.empty());
  EXPECT_EQ(json::parse(*common::read_file(data / "settings.json"))["keep_tray_on_close"], false);

  // autostart, even unchanged, is applied after the save.
  EXPECT_EQ(call("settings_set", {{"patch", {{"autostart", false}, {"keep_tray_on_close", nullptr}}}}),
            expect_settings(false, false));
  EXPECT_EQ(desktop.calls, std::vector<std::string>{"autostart off"});
  EXPECT_EQ(call("settings_get"), expect_settings(false, false));

  // The three flags as an array, in their order; null leaves one unchanged.
  EXPECT_EQ(call("settings_set", {{"patch", json::array({true, nullptr, false})}}),
            R"({"autostart":true,"keep_tray_on_close":false,"notify_on_done":false,"workspace_root":")" + r + R"("})");
  EXPECT_EQ(desktop.calls, (std::vector<std::string>{"autostart off", "autostart on"}));
}

TEST_F(Commands, SettingsSetRefusals) {
  struct Case {
    std::string what;
    json args;
    std::string error_part;
  } cases[] = {
      {"no patch", json::object(), "command settings_set needs the argument `patch`"},
      {"patch a text", {{"patch", "on"}}, "command settings_set: the argument `patch` must be an object"},
      {"array of two", {{"patch", json::array({true, false})}},
       "command settings_set: the argument `patch` must be a settings patch (invalid length 2, expected struct Patch with "
       "3 elements)"},
      {"array of four", {{"patch", json::array({true, false, true, false})}},
       "command settings_set: the argument `patch` must be a settings patch (invalid length 4, expected fewer elements in "
       "array)"},
      {"array with a text", {{"patch", json::array({true, "no", false})}},
       R"(command settings_set: the argument `patch` must be a settings patch (invalid type: string "no", expected a boolean))"},
      {"field of the wrong type", {{"patch", {{"autostart", "yes"}}}},
       "command settings_set: the argument `patch.autostart` must be a boolean"},
      {"number for a flag", {{"patch", {{"notify_on_done", false}, {"keep_tray_on_close", 1}}}},
       "command settings_set: the argument `patch.keep_tray_on_close` must be a boolean"},
  };
  for (const auto& c : cases) {
    auto r = call("settings_set", c.args);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error_part) << c.what;
  }
  EXPECT_TRUE(desktop.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
}

TEST_F(Commands, FailedSaveAppliesNothing) {
  std::ofstream(data / "file") << "x";
  store = std::make_shared<settings::Store>(data / "file" / "settings.json",
                                            settings::Settings{.workspace_root = root.path()}, std::nullopt);
  auto r = call("settings_set", {{"patch", {{"autostart", true}}}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  EXPECT_TRUE(desktop.calls.empty()) << "launch at login follows only a saved change";
  EXPECT_EQ(json::parse(*call("settings_get"))["autostart"], false);
}

}  // namespace
