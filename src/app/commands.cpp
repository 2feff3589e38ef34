#include "app/commands.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "app/settings.hpp"
#include "common/identity.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "common/url.hpp"
#include "hub/status_hub.hpp"

namespace commands {

Reply reply(const json& value) { return common::dump(value); }
Reply reply(const ojson& value) { return common::dump(value); }

// ---- dispatcher -------------------------------------------------------------

namespace {

Handler forward_to(std::weak_ptr<const Dispatcher> dispatcher, std::string name) {
  return [dispatcher = std::move(dispatcher), name = std::move(name)](const json& args, Respond respond) {
    auto d = dispatcher.lock();
    if (!d || !d->dispatch(name, args, respond)) {
      respond(std::unexpected("command " + name + " is not available"));
    }
  };
}

}  // namespace

void Dispatcher::add(Command command) {
  auto name = command.name;
  auto shared = std::make_shared<const Command>(std::move(command));
  Sink sink;
  {
    std::lock_guard lock(mu_);
    bool fresh = commands_.insert_or_assign(name, std::move(shared)).second;
    if (fresh) sink = sink_;
  }
  // The registry is told outside the lock; it may call back into dispatch.
  if (sink) sink(name, forward_to(weak_from_this(), name));
}

void Dispatcher::install(Sink sink) {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    sink_ = sink;
    for (const auto& [name, _] : commands_) names.push_back(name);
  }
  for (auto& name : names) sink(name, forward_to(weak_from_this(), name));
}

namespace {

Reply run_guarded(const Command& command, const json& args) {
  try {
    return command.run(args);
  } catch (const std::exception& e) {
    return std::unexpected("command " + command.name + " failed: " + e.what());
  } catch (...) {
    return std::unexpected("command " + command.name + " failed");
  }
}

}  // namespace

bool Dispatcher::dispatch(std::string_view name, const json& args, Respond respond) const {
  std::shared_ptr<const Command> command;
  {
    std::lock_guard lock(mu_);
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    command = it->second;
  }
  if (command->kind == Kind::Sync) {
    respond(run_guarded(*command, args));
  } else {
    tasks::spawn_blocking([command, args, respond = std::move(respond)] {
      respond(run_guarded(*command, args));
    });
  }
  return true;
}

// ---- arguments --------------------------------------------------------------

std::expected<const json*, std::string> Args::find(std::string_view key, bool required) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end() && !(it->is_null() && !required)) return &*it;
  }
  if (required) return std::unexpected(missing(key));
  return nullptr;
}

std::string Args::missing(std::string_view key) const {
  return "command " + command_ + " needs the argument `" + prefix_ + std::string(key) + "`";
}

std::string Args::wrong_type(std::string_view key, std::string_view expected) const {
  return "command " + command_ + ": the argument `" + prefix_ + std::string(key) + "` must be " +
         std::string(expected);
}

std::expected<std::optional<bool>, std::string> Args::optional_flag(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<json, std::string> Args::optional_object(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return json::object();
  if (!(*v)->is_object()) return std::unexpected(wrong_type(key, "an object"));
  return **v;
}

std::optional<json> Args::optional_value(std::string_view key) const {
  auto v = find(key, false);
  if (!v || !*v) return std::nullopt;
  return **v;
}

std::expected<std::string, std::string> Args::text(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> Args::optional_text(std::string_view key) const {
  auto v = find(key, false);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::nullopt;
  if (!(*v)->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return (*v)->get<std::string>();
}

std::expected<bool, std::string> Args::flag(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<uint64_t, std::string> Args::unsigned_integer(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  // Parsed JSON marks non-negative integers unsigned; values built in code
  // may carry them as signed.
  const json& n = **v;
  if (!(n.is_number_unsigned() || (n.is_number_integer() && n.get<int64_t>() >= 0))) {
    return std::unexpected(wrong_type(key, "an unsigned 64-bit integer"));
  }
  return n.get<uint64_t>();
}

std::expected<json, std::string> Args::object(std::string_view key) const {
  auto v = find(key, true);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_object()) return std::unexpected(wrong_type(key, "an object"));
  return **v;
}

// ---- simple commands --------------------------------------------------------

namespace {

bool same_origin_as(const common::Url& url, std::string_view origin) {
  auto other = common::Url::parse(origin);
  return other && common::same_origin(url, *other);
}


// The single plain name `subdir` stands for, if it is exactly one: '/' and
// '\' both separate, trailing separators do not count, and ".", "..", an
// empty text or anything with a leading separator is no plain name.
std::optional<std::string> plain_name(std::string_view subdir) {
  while (!subdir.empty() && (subdir.back() == '/' || subdir.back() == '\\')) subdir.remove_suffix(1);
  if (subdir.empty() || subdir == "." || subdir == "..") return std::nullopt;
  if (subdir.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  return std::string(subdir);
}

std::string missing_state(std::string_view command, std::string_view type) {
  return "command " + std::string(command) + " needs the state " + std::string(type) +
         ", which is not registered";
}

}  // namespace

ojson app_about(std::string_view web_origin) {
  ojson about = ojson::object();
  about["version"] = identity::kVersion;
  auto url = common::Url::parse(web_origin);
  if (url && same_origin_as(*url, kProductionWebOrigin)) about["environment"] = nullptr;
  else if (url && same_origin_as(*url, kStagingWebOrigin)) about["environment"] = "测试服";
  else about["environment"] = "开发环境";
  about["origin"] = url ? url->origin() : std::string(web_origin);
  return about;
}

Reply open_workspace(const AppDeps& deps, const std::filesystem::path& root,
                     const std::optional<std::string>& subdir) {
  if (!subdir) {
    deps.open_folder(root);
    return reply_null();
  }
  auto name = plain_name(*subdir);
  if (!name) return std::unexpected(std::string(kNotAWorkspaceDir) + *subdir);
  auto dir = root / *name;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(std::string(kWorkspaceDirGone) + paths::to_forward_slashes(dir));
  }
  if (auto opened = deps.open_path(dir); !opened) return std::unexpected(opened.error());
  return reply_null();
}

void add_app_commands(Dispatcher& d, AppDeps deps) {
  auto shared = std::make_shared<const AppDeps>(std::move(deps));
  auto with_hub = [shared](std::string_view command,
                           std::function<Reply(state::Hub&)> body) {
    return [shared, command = std::string(command), body = std::move(body)](const json&) -> Reply {
      auto hub = shared->hub ? shared->hub() : nullptr;
      if (!hub) return std::unexpected(missing_state(command, "Hub"));
      return body(*hub);
    };
  };
  auto store_for = [shared](std::string_view command) -> std::expected<std::shared_ptr<settings::Store>, std::string> {
    auto store = shared->settings ? shared->settings() : nullptr;
    if (!store) return std::unexpected(missing_state(command, "Store"));
    return store;
  };

  d.add({"app_about", Kind::Sync,
         [shared](const json&) { return reply(app_about(shared->web_origin)); }});
  d.add({"app_restart", Kind::Sync, [shared](const json&) -> Reply {
           shared->restart();
           return reply_null();
         }});
  d.add({"settings_get", Kind::Sync, [store_for](const json&) -> Reply {
           auto store = store_for("settings_get");
           if (!store) return std::unexpected(store.error());
           return reply(settings::to_json(settings::snapshot(**store)));
         }});
  d.add({"settings_set", Kind::Sync, [shared, store_for](const json& args) -> Reply {
           auto store = store_for("settings_set");
           if (!store) return std::unexpected(store.error());
           // An object, or the three flags as an array (which the patch reader checks).
           Args a("settings_set", args);
           auto given = a.optional_value("patch");
           auto value = given && given->is_array() ? std::expected<json, std::string>(*given) : a.object("patch");
           if (!value) return std::unexpected(value.error());
           Args members("settings_set", *value, "patch.");
           for (auto key : {"autostart", "keep_tray_on_close", "notify_on_done"})
             if (auto flag = members.optional_flag(key); !flag) return std::unexpected(flag.error());
           auto patch = settings::read_patch(*value);
           if (!patch) return std::unexpected(a.wrong_type("patch", "a settings patch (" + patch.error() + ")"));
           auto saved = settings::apply_patch(**store, *patch);
           if (!saved) return std::unexpected(saved.error());
           // Launch at login follows only an explicit choice that was saved.
           if (patch->autostart && shared->apply_autostart) shared->apply_autostart(*patch->autostart);
           return reply(settings::to_json(*saved));
         }});
  d.add({"desktop_state", Kind::Sync, with_hub("desktop_state", [](state::Hub& hub) {
           return reply(state::to_record(state::snapshot(hub)));
         })});
  d.add({"desktop_activity", Kind::Sync, with_hub("desktop_activity", [](state::Hub& hub) {
           return reply(state::to_json(state::activity_list(hub)));
         })});
  d.add({"screen_permission_get", Kind::Sync, [](const json&) { return reply_null(); }});
  d.add({"screen_permission_open", Kind::Sync,
         [](const json&) { return reply(json(kScreenPermissionText)); }});
  d.add({"open_workspace", Kind::Sync, [shared, store_for](const json& args) -> Reply {
           auto store = store_for("open_workspace");
           if (!store) return std::unexpected(store.error());
           auto subdir = Args("open_workspace", args).optional_text("subdir");
           if (!subdir) return std::unexpected(subdir.error());
           return open_workspace(*shared, paths::expand_home(settings::snapshot(**store).workspace_root.string()),
                                 *subdir);
         }});
  d.add({"desktop_notify", Kind::Sync, [shared](const json& args) -> Reply {
           Args a("desktop_notify", args);
           auto title = a.text("title");
           if (!title) return std::unexpected(title.error());
           auto body = a.text("body");
           if (!body) return std::unexpected(body.error());
           shared->notify(std::move(*title), std::move(*body));
           return reply_null();
         }});
}

}  // namespace commands
