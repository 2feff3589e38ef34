#pragma once
// Commands that the page invokes through the bridge of window "main":
//
//   const value = await window.__ZORBU__.invoke("settings_get", {});
//
// Other modules register handlers by command key: an application command by
// its bare name ("retry_connect"), a shell service's command as
// "plugin:<service>|<name>" ("plugin:window|minimize"). Before a handler runs,
// the shell has checked the caller: the top frame of window "main", loaded
// from the app scheme or from exactly an allowed web origin, and the access
// check (permission tables) for the command key. A refusal rejects the page's
// promise with the error text and no handler runs.
//
// A handler runs on the main thread. It answers once, through `respond`, at
// once or later from any thread. The answer is JSON text (dumped by the
// handler, so records keep their field order) or an error text, which
// rejects the page's promise with that text. A handler that drops `respond`
// unanswered rejects the call with "command <key> gave no answer".
//
// Handlers never include GTK headers; what they need of windows goes through
// shell::App.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace shell {

// Who called: the window and the exact URL of its top frame.
struct Caller {
  std::string window;  // label
  std::string url;     // the top frame's URL when it called
  std::string origin;  // "zorbu://localhost" for embedded pages, else scheme://host[:port]
  bool local = false;  // served from the app scheme
};

struct Invocation {
  std::string command;  // the command key
  json args;            // the arguments object ({} when the page passed none)
  Caller caller;
};

// JSON text of the result, or the error text.
using CommandResult = std::expected<std::string, std::string>;
using Respond = std::function<void(CommandResult)>;
using CommandHandler = std::function<void(const Invocation&, Respond)>;

// Registers (or replaces) the handler for a command key. Any thread.
void register_command(std::string key, CommandHandler handler);

// Convenience for handlers that answer at once on the main thread.
void register_sync_command(std::string key, std::function<CommandResult(const Invocation&)> handler);

// The access check: nothing when `caller` may invoke `key`, else the refusal's
// text (e.g. "Command settings_get not allowed by ACL"). Until one is set, every
// call is refused.
using AccessCheck = std::function<std::optional<std::string>(const Caller& caller, std::string_view key)>;
void set_access_check(AccessCheck check);

// The access check's verdict alone (the refusal text when set, or when no check is).
std::optional<std::string> check_access(const Caller& caller, std::string_view key);

// Runs one invocation through the access check and the registry, answering
// through `respond` (the bridge uses it; tests may too).
void invoke(Invocation call, Respond respond);

// The standard refusal text.
std::string not_allowed_text(std::string_view key);
// The answer to a granted command that nothing serves here.
std::string not_available_text(std::string_view key);

}  // namespace shell
