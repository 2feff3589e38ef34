#pragma once
// The application's own page commands: the dispatcher that runs them by name
// (synchronous ones on the delivering thread, asynchronous ones on the
// blocking pool), the argument rules they share, and the simple commands.
//
// Start-up builds the one Dispatcher and connects it to the shell's command
// registry once:
//   auto dispatcher = std::make_shared<commands::Dispatcher>();
//   dispatcher->install([](std::string name, commands::Handler run) {
//     shell::register_command(name, [run](const shell::Invocation& call, shell::Respond respond) {
//       run(call.args, std::move(respond));
//     });
//   });
// Modules add their commands before or after that, and each reaches the page:
//   dispatcher->add({"device_connect", commands::Kind::Async, [=](const json& args) {...}});
// Whether a page may call a command is the shell's access check, decided
// before the dispatcher runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace state {
class Hub;
}
namespace settings {
class Store;
}

namespace commands {

// JSON text of the result (records keep their field order), or the error
// text that rejects the page's promise.
using Reply = std::expected<std::string, std::string>;
using Respond = std::function<void(Reply)>;

Reply reply(const json& value);
Reply reply(const ojson& value);
inline Reply reply_null() { return "null"; }

enum class Kind { Sync, Async };

struct Command {
  std::string name;
  Kind kind;
  std::function<Reply(const json& args)> run;
};

// What the shell's registry gets for each command name.
using Handler = std::function<void(const json& args, Respond respond)>;
using Sink = std::function<void(std::string name, Handler handler)>;

// Owned by a shared_ptr (install hands the shell references to it).
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // Adds or replaces a command. Any thread.
  void add(Command command);
  // Hands every command, now and added later, to `sink` once by name.
  void install(Sink sink);
  // Runs `name` and answers through `respond`: a synchronous command before
  // this returns, an asynchronous one later from the blocking pool. False,
  // with `respond` untouched, when the name is none of ours (the shell then
  // answers it). A handler that throws answers with the failure's text.
  bool dispatch(std::string_view name, const json& args, Respond respond) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Command>, std::less<>> commands_;
  Sink sink_;
};

// Reads a command's arguments. Required ones that are missing or of the
// wrong JSON type are argument errors; optional ones that are missing or
// null are absent.
//
// Every page command words its argument errors the same way:
//   "command NAME needs the argument `KEY`"
//   "command NAME: the argument `KEY` must be …"
// Members of an object argument are named by their path: `options.title`
// (an Args made with the prefix "options.").
class Args {
 public:
  Args(std::string_view command, const json& args, std::string_view prefix = {})
      : command_(command), prefix_(prefix), args_(args) {}
  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_flag(std::string_view key) const;
  std::expected<uint64_t, std::string> unsigned_integer(std::string_view key) const;
  std::expected<json, std::string> object(std::string_view key) const;
  // Missing or null: an empty object.
  std::expected<json, std::string> optional_object(std::string_view key) const;
  // Missing or null: nothing; else the value of any JSON type.
  std::optional<json> optional_value(std::string_view key) const;

  // The two texts, for checks of a command's own.
  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, std::string_view expected) const;

 private:
  std::expected<const json*, std::string> find(std::string_view key, bool required) const;
  std::string command_;
  std::string prefix_;
  const json& args_;
};

// ---- the simple commands ----------------------------------------------------

inline constexpr std::string_view kProductionWebOrigin = "https://zorbu.ai";
inline constexpr std::string_view kStagingWebOrigin = "https://staging.zorbu.ai";
inline constexpr std::string_view kScreenPermissionText = "这个系统拍程序窗口不用开权限";
inline constexpr std::string_view kNotAWorkspaceDir = "不是工作区下的应用目录: ";
inline constexpr std::string_view kWorkspaceDirGone = "这个应用在本机的目录不在了: ";

// What the simple commands need from the rest of the program. Lookups return
// null while the object is not registered (the command then answers with
// the lookup's error); actions that touch windows or the desktop come from
// the shell.
struct AppDeps {
  std::function<std::shared_ptr<state::Hub>()> hub;
  std::function<std::shared_ptr<settings::Store>()> settings;
  std::function<void(bool wanted)> apply_autostart;  // logs its own failure
  std::function<void()> restart;                          // does not return
  std::function<void(std::string title, std::string body)> notify;
  std::function<void(const std::filesystem::path&)> open_folder;  // creates, then shows
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_path;
  std::string web_origin = ZORBU_WEB_ORIGIN;
};

// `AboutInfo`: version, environment (null for production, "测试服" for
// staging, else "开发环境"), origin.
ojson app_about(std::string_view web_origin);

// Opens `root`, or the one folder `subdir` names directly under it.
Reply open_workspace(const AppDeps& deps, const std::filesystem::path& root,
                     const std::optional<std::string>& subdir);

// app_about, app_restart, settings_get, settings_set, desktop_state,
// desktop_activity, screen_permission_get, screen_permission_open,
// open_workspace, desktop_notify.
void add_app_commands(Dispatcher& dispatcher, AppDeps deps);

}  // namespace commands
