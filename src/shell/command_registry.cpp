#include "shell/command_registry.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "shell/main_loop.hpp"

namespace shell {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, CommandHandler, std::less<>> handlers;
  AccessCheck check;
};

Registry& registry() {
  static Registry* r = new Registry;  // handlers may be called during exit
  return *r;
}

// Answers once: the first answer wins, and a handler that drops its responder
// unanswered still settles the page's promise.
class Answer {
 public:
  Answer(std::string key, Respond respond) : key_(std::move(key)), respond_(std::move(respond)) {}
  ~Answer() {
    if (respond_) respond_(std::unexpected("command " + key_ + " gave no answer"));
  }
  void give(CommandResult result) {
    std::lock_guard lock(mu_);
    if (!respond_) return;
    Respond r = std::move(respond_);
    respond_ = nullptr;
    r(std::move(result));
  }

 private:
  std::mutex mu_;
  std::string key_;
  Respond respond_;
};

}  // namespace

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

std::string not_available_text(std::string_view key) {
  return "command " + std::string(key) + " is not available on this system";
}

void register_command(std::string key, CommandHandler handler) {
  std::lock_guard lock(registry().mu);
  registry().handlers[std::move(key)] = std::move(handler);
}

void register_sync_command(std::string key, std::function<CommandResult(const Invocation&)> handler) {
  register_command(std::move(key), [handler = std::move(handler)](const Invocation& call, Respond respond) {
    respond(handler(call));
  });
}

void set_access_check(AccessCheck check) {
  std::lock_guard lock(registry().mu);
  registry().check = std::move(check);
}

std::optional<std::string> check_access(const Caller& caller, std::string_view key) {
  AccessCheck check;
  {
    std::lock_guard lock(registry().mu);
    check = registry().check;
  }
  if (!check) return not_allowed_text(key);
  return check(caller, key);
}

void invoke(Invocation call, Respond respond) {
  CommandHandler handler;
  AccessCheck check;
  {
    std::lock_guard lock(registry().mu);
    check = registry().check;
    auto it = registry().handlers.find(call.command);
    if (it != registry().handlers.end()) handler = it->second;
  }
  if (!check) return respond(std::unexpected(not_allowed_text(call.command)));
  if (auto refusal = check(call.caller, call.command)) return respond(std::unexpected(*refusal));
  if (!handler) return respond(std::unexpected(not_available_text(call.command)));
  if (!call.args.is_object())
    return respond(std::unexpected("command " + call.command + ": the arguments must be a JSON object"));
  auto answer = std::make_shared<Answer>(call.command, std::move(respond));
  handler(call, [answer](CommandResult result) { answer->give(std::move(result)); });
}

}  // namespace shell
