#include "shell/lib.hpp"

#include <cstdio>
#include <future>
#include <mutex>

#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/linking.hpp"
#include "app/settings.hpp"
#include "app/update.hpp"
#include "app/workspace_move.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "config/context.hpp"
#include "hub/status_hub.hpp"
#include "jobs/daemon.hpp"
#include "jobs/host.hpp"
#include "jobs/idle_reaper.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/proctree.hpp"
#include "jobs/runtime.hpp"
#include "jobs/services.hpp"
#include "link/credentials.hpp"
#include "link/link_slot.hpp"
#include "link/tunnel.hpp"
#include "ops/machine.hpp"
#include "platform/control_group.hpp"
#include "platform/data_protection.hpp"
#include "platform/launch_at_login.hpp"
#include "shell/command_registry.hpp"
#include "shell/dialog.hpp"
#include "shell/main_loop.hpp"
#include "shell/notice.hpp"
#include "shell/opener.hpp"
#include "shell/previewshot.hpp"
#include "shell/shortcut.hpp"
#include "shell/tray_icon.hpp"
#include "shell/tray_menu.hpp"

namespace lib {
namespace {

struct ExitStop {
  std::string name;
  std::function<void()> stop;
};

std::mutex& stops_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<ExitStop>& exit_stops() {
  static std::vector<ExitStop> stops;
  return stops;
}

// The shell keeps the built context for the life of the program: its access
// authority answers every command and its assets serve the app scheme.
struct ShellContext {
  context::Context ctx;
};

void install_context(shell::App& app, context::Context ctx) {
  auto kept = std::make_shared<ShellContext>(ShellContext{std::move(ctx)});
  app.state().manage(kept);
  shell::set_access_check([kept](const shell::Caller& caller, std::string_view key) {
    acl::Caller c = caller.local ? acl::Caller::local(caller.window) : acl::Caller::remote(caller.window, caller.url);
    return kept->ctx.access_authority.check(c, key);
  });
}

// Looked up through the registry: the source exists before the App does.
shell::AssetSource asset_source() {
  auto find = []() -> std::shared_ptr<ShellContext> {
    shell::App* app = shell::App::get();
    return app ? app->state().try_get<ShellContext>() : nullptr;
  };
  return shell::AssetSource{
      .get = [find](std::string_view path) -> std::optional<std::string> {
        auto kept = find();
        if (!kept || !kept->ctx.assets) return std::nullopt;
        auto asset = kept->ctx.assets->get(path);
        if (!asset) return std::nullopt;
        return std::move(asset->bytes);
      },
      .csp = [find](std::string_view path) -> std::string {
        auto kept = find();
        if (!kept || !kept->ctx.assets) return {};
        return context::page_csp(kept->ctx.app_config, *kept->ctx.assets, path);
      }};
}

// The shell plugins that serve page commands: the opener (with the URL scope
// of the access tables), then the file dialog.
void register_plugins(shell::App& app) {
  shell::UrlScope urls;
  if (auto kept = app.state().try_get<ShellContext>()) {
    if (auto scope = kept->ctx.access_authority.global_scope("opener")) {
      auto patterns = [](const std::vector<json>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries)
          if (e.is_object() && e.contains("url") && e["url"].is_string()) out.push_back(e["url"].get<std::string>());
        return out;
      };
      urls.allow = patterns(scope->allow);
      urls.deny = patterns(scope->deny);
    }
  }
  shell::register_opener_plugin(app, std::move(urls));
  shell::register_dialog_plugin(app);
}

// The command hook: the application's commands go through one dispatcher;
// the window commands (retry_connect, preview_embed, preview_open) answer
// from the shell.
void install_commands(shell::App& app, const RunOptions& options) {
  auto dispatcher = std::make_shared<commands::Dispatcher>();
  app.state().manage(dispatcher);
  dispatcher->install([](std::string name, commands::Handler run) {
    shell::register_command(name, [run](const shell::Invocation& call, shell::Respond respond) {
      run(call.args, std::move(respond));
    });
  });
  commands::AppDeps deps;
  deps.hub = [&app] { return app.state().try_get<state::Hub>(); };
  deps.settings = [&app] { return app.state().try_get<settings::Store>(); };
  deps.restart = [&app] { app.restart(); };
  deps.notify = [](std::string title, std::string body) { notice::notify(std::move(title), std::move(body)); };
  deps.open_folder = [](const std::filesystem::path& dir) { tray::open_folder(dir); };
  deps.apply_autostart = [&app](bool wanted) {
    if (auto hub = app.state().try_get<state::Hub>()) apply_autostart(app, *hub, wanted);
  };
  deps.open_path = [&app](const std::filesystem::path& path) { return app.open_path(path); };
  deps.web_origin = options.origins.web;
  commands::add_app_commands(*dispatcher, std::move(deps));
  if (auto kept = app.state().try_get<ShellContext>()) {
    update::CommandDeps u;
    u.config = update::default_config(kept->ctx.app_config);
    u.emit = app.emitter();
    u.target = update::running_install();
    // update_install runs on the blocking pool: the loop ends, the exit event
    // runs, then the new program starts.
    u.relaunch = [&app](const std::filesystem::path&) { app.restart_from_worker(); };
    update::add_update_commands(*dispatcher, std::move(u));
  }
  auto link = std::make_shared<LinkContext>();
  link->state = app.state().try_get<AppState>().get();
  common::Url api = web::api_origin(options.origins.api);
  link->api_origin = api.origin();
  link->ws_base = web::api_ws_origin(api);
  link->emit = app.emitter();
  link->device_name = [] { return machine::device_name(); };
  app.state().manage(link);
  add_device_commands(*dispatcher, link);
  auto move = std::make_shared<WorkspaceMoveContext>();
  move->link = link;
  app.state().manage(move);
  add_workspace_commands(*dispatcher, move);
  web::register_commands(app);
}

}  // namespace

void add_exit_stop(std::string name, std::function<void()> stop) {
  std::lock_guard lock(stops_mu());
  exit_stops().push_back({std::move(name), std::move(stop)});
}

void on_run_event(shell::App&) {
  std::vector<ExitStop> stops;
  {
    std::lock_guard lock(stops_mu());
    stops = exit_stops();
  }
  for (auto& s : stops) s.stop();
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested || window.label() != web::kMainLabel) return;
  // Read at each close, so a change through settings_set counts from the next one.
  shell::App* app = shell::App::get();
  auto store = app ? app->state().try_get<settings::Store>() : nullptr;
  bool keep_tray_on_close = store ? settings::snapshot(*store).keep_tray_on_close : settings::Settings{}.keep_tray_on_close;
  if (keep_tray_on_close) {
    event.prevent_close = true;
    // Hidden with no tray to bring it back, the window would be lost to the
    // user while the program runs on: without a tray host it is minimised.
    shell::find_tray_host(window, [](bool host) {
      shell::App* running = shell::App::get();
      shell::Window* main = running ? running->window(web::kMainLabel) : nullptr;
      if (!main) return;
      if (host) main->hide();
      else main->minimize();
    });
    return;
  }
  if (app) app->exit(0);
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { tray::show_main_window(app); }

std::expected<void, std::string> register_shortcut(shell::App& app) {
  static const shell::Shortcut show_main{.id = 0x80005, .modifiers = shell::kControl, .key = "0"};
  return shell::register_shortcut(show_main, [&app](const shell::Shortcut&, shell::KeyState state) {
    if (state == shell::KeyState::Pressed) tray::show_main_window(app);
  });
}

void apply_autostart(shell::App& app, state::Hub& hub, bool wanted) {
  auto entry = app.state().try_get<launch_at_login::Entry>();
  autostart::apply(entry ? *entry : launch_at_login::for_this_program(std::string(identity::kIdentifier)), hub,
                   wanted);
}

std::expected<std::shared_ptr<const std::string>, std::string> console_script_or_warn(
    std::expected<std::shared_ptr<const std::string>, std::string> result, state::Hub& hub) {
  if (!result) state::push_activity(hub, "warn", "console_script", result.error());
  return result;
}

void hub_tick_task(std::shared_ptr<state::Hub> hub, std::shared_ptr<jobs::JobTable> table,
                   state::TickerOptions periods) {
  auto ticker = state::hub_tick_task(
      hub, [table] { return table->count_running(); }, machine::device_facts,
      jobs::workspace_entries(table), periods);
  // The hub's emitter refers to the application, which exit takes away.
  add_exit_stop("status ticker", [ticker] { ticker->stop(); });
}

namespace {

// The data directory holds the user's settings, credentials and the
// platform's session: its owner's alone, an older one narrowed at each start.
// Where it cannot be made, the program runs on and says why.
std::optional<std::string> make_data_dir_private(shell::App& app) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return std::nullopt;  // set-up fails on it next
  if (auto made = common::make_private_dir(*data_dir); !made)
    return "the data directory " + data_dir->native() + ": " + made.error().text();
  return std::nullopt;
}

// The saved tunnels reopen in the background.
std::expected<std::shared_ptr<tunnel::Tunnels>, std::string> restore_tunnels(shell::App& app) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  auto tunnels = tunnel::new_tunnels(*data_dir / "tunnels.json");
  tunnel::start_restore(tunnels);
  app.state().manage(tunnels);
  return tunnels;
}

std::expected<std::shared_ptr<settings::Store>, std::string> load_settings(shell::App& app) {
  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return settings::load_settings(*data_dir / "settings.json");
}

std::filesystem::path workspace_root(const settings::Store& store) {
  return paths::expand_home(settings::snapshot(store).workspace_root.string());
}

// The hub starts with the machine's facts for the workspace root; a settings
// file that could not be read is told in its activity log.
std::shared_ptr<state::Hub> make_status_hub(shell::App& app, const settings::Store& store) {
  const std::filesystem::path root = workspace_root(store);
  auto hub = state::make_hub(app.emitter(), machine::device_facts(root), root);
  if (store.load_error())
    state::push_activity(*hub, "warn", "settings", "设置文件读不出来, 已按缺省: " + *store.load_error());
  return hub;
}

struct ProgramFolders {
  std::filesystem::path data;
  std::filesystem::path runtime;  // beside the program
  std::filesystem::path bin;      // in the data folder
};

std::expected<ProgramFolders, std::string> program_folders(shell::App& app) {
  auto resource_dir = app.path().resource_dir();
  if (!resource_dir) return std::unexpected(resource_dir.error());
  auto data_dir = app.path().app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  return ProgramFolders{.data = *data_dir, .runtime = *resource_dir / "runtime", .bin = *data_dir / "bin"};
}

// Callback tokens of services are sealed under this user's key.
void seal_service_tokens(shell::App& app, const ProgramFolders& folders) {
  data_protection::set_default_protector(std::make_shared<data_protection::Protector>(
      app.state().try_get<credentials::CredentialStore>(), folders.data / data_protection::kKeyFileName));
}

// A services.json that had to be kept aside, and a credential store that fell
// back to its file, are told in the activity log until exit.
void report_store_warnings(const std::shared_ptr<state::Hub>& hub) {
  jobs::set_services_warning([weak = std::weak_ptr<state::Hub>(hub)](const std::string& detail) {
    if (auto h = weak.lock()) state::push_activity(*h, "warn", "services", detail);
  });
  add_exit_stop("services warning", [] { jobs::set_services_warning({}); });
  credentials::set_fallback_warning([weak = std::weak_ptr<state::Hub>(hub)](const std::string& detail) {
    if (auto h = weak.lock()) state::push_activity(*h, "warn", "credentials", detail);
  });
  add_exit_stop("credentials warning", [] { credentials::set_fallback_warning({}); });
}

void install_command_shim(const host::Host& host, state::Hub& hub) {
  if (auto shim = runtime::write_cmd_shim(host.runtime_dir, host.bin_dir); !shim)
    state::push_activity(hub, "warn", "install_cli", shim.error());
}

// Never awaited; the tunnel restore joins with its module.
void start_background_tasks(shell::App& app, const std::shared_ptr<host::Host>& host,
                            const std::shared_ptr<state::Hub>& hub, const RunOptions& options) {
  auto reaper = reaper::run_reaper(tasks::io(), host, hub, reaper::settings_from_env());
  add_exit_stop("idle-job reaper", [reaper] { reaper->stop(); });
  hub_tick_task(hub, host->jobs, options.tick_periods);
  if (auto kept_ctx = app.state().try_get<ShellContext>())
    update::update_watch_task(tasks::io(), hub, app.emitter(), update::default_config(kept_ctx->ctx.app_config),
                              options.update_first_check);
}

// The page's device commands reach the link through what set-up built.
void complete_link_context(shell::App& app, const std::shared_ptr<state::Hub>& hub,
                           const std::shared_ptr<host::Host>& host, const std::shared_ptr<settings::Store>& store,
                           const std::shared_ptr<tunnel::Tunnels>& tunnels, rpc::Methods::value_type capture) {
  auto link = app.state().try_get<LinkContext>();
  if (!link) return;
  link->hub = hub;
  link->host = host;
  link->credentials = app.state().try_get<credentials::CredentialStore>();
  link->workspace_root = [store] { return workspace_root(*store); };
  link->set_tunnel_connection = [tunnels](const std::string& base, const std::string& token) {
    tunnel::set_connection(*tunnels, base, token);
  };
  link->clear_tunnel_connection = [tunnels] { tunnel::clear_connection(*tunnels); };
  link->methods = std::make_shared<const rpc::Methods>(rpc::Methods{tunnel::open_method(tunnels), std::move(capture)});
}

void complete_workspace_move(shell::App& app, const std::shared_ptr<state::Hub>& hub,
                             const std::shared_ptr<host::Host>& host, const std::shared_ptr<settings::Store>& store) {
  auto move = app.state().try_get<WorkspaceMoveContext>();
  if (!move) return;
  move->settings = store;
  move->hub = hub;
  move->deps.host = host;
  auto table = host->jobs;
  move->deps.table_is_empty = [table] { return table->empty(); };
  move->deps.stop_all_daemons = [host] { daemons::stop_all_daemons(host->daemons); };
  auto entries = jobs::workspace_entries(table);
  move->refresh = [hub, entries](const std::filesystem::path&) {
    tasks::spawn_blocking([hub, entries] { state::refresh(*hub, machine::device_facts, entries); });
  };
}

// The platform page may use the bridge from its origin.
std::expected<void, std::string> grant_platform_page(shell::App& app, ShellContext& kept, const common::Url& origin) {
  if (auto added = kept.ctx.access_authority.add_capability(web::add_remote_capability(origin)); !added)
    return std::unexpected(added.error());
  app.allow_remote_origin(origin.origin());
  return {};
}

// The console recorder script, fetched only from a live origin; its source is
// registered either way (preview windows fetch it later).
std::shared_ptr<const std::string> console_recorder(shell::App& app, state::Hub& hub, const common::Url& origin,
                                                    bool reachable, const RunOptions& options) {
  auto console = std::make_shared<web::ConsoleScript>(web::console_script_url(origin), options.console_timeout);
  std::shared_ptr<const std::string> script;
  if (reachable) {
    if (auto got = console_script_or_warn(web::fetch_console_script(*console), hub)) script = *got;
  }
  app.state().manage(console);
  return script;
}

}  // namespace

std::expected<void, std::string> setup_app(shell::App& app, const RunOptions& options) {
  // The probe waits on the network, while set-up and WebKit's start go on.
  const common::Url origin = web::web_origin(options.origins.web);
  auto probe = std::make_shared<std::packaged_task<bool()>>(
      [url = origin.href(), timeout = options.origins.probe_timeout] { return web::probe_origin(url, timeout); });
  std::future<bool> probed = probe->get_future();
  tasks::spawn_blocking([probe] { (*probe)(); });

  const auto private_data = make_data_dir_private(app);
  if (private_data) std::fprintf(stderr, "%s\n", private_data->c_str());
  auto tunnels = restore_tunnels(app);
  if (!tunnels) return std::unexpected(tunnels.error());
  // The Secret Service, else a file.
  app.state().manage(credentials::make_os_store());
  auto store = load_settings(app);
  if (!store) return std::unexpected(store.error());
  auto hub = make_status_hub(app, **store);
  if (private_data) state::push_activity(*hub, "warn", "data_dir", *private_data);
  apply_autostart(app, *hub, settings::snapshot(**store).autostart);
  app.state().manage(*store);

  auto folders = program_folders(app);
  if (!folders) return std::unexpected(folders.error());
  // Before any tree starts: where the user's service manager delegates,
  // trees get control groups of their own.
  cgroup::request_delegated_scope();
  auto host = std::make_shared<host::Host>(folders->runtime, folders->bin);
  auto capture = previewshot::install_capture(app);
  seal_service_tokens(app, *folders);
  report_store_warnings(hub);
  install_command_shim(*host, *hub);
  start_background_tasks(app, host, hub, options);
  app.state().manage(hub);
  app.state().manage(host);
  complete_link_context(app, hub, host, *store, *tunnels, std::move(capture));
  complete_workspace_move(app, hub, host, *store);

  auto kept = app.state().try_get<ShellContext>();
  if (!kept) return std::unexpected("the application context is missing");
  if (auto granted = grant_platform_page(app, *kept, origin); !granted) return granted;
  app.prepare_web_context();
  const bool reachable = probed.get();
  auto script = console_recorder(app, *hub, origin, reachable, options);
  if (auto main = web::build_main_window(app, web::entry_url(reachable, origin), script); !main)
    return std::unexpected(main.error());
  if (auto built = tray::build_tray(app, kept->ctx.default_window_icon); !built) return std::unexpected(built.error());
  // Ctrl+0 held by another program is a warning, not a failed start.
  if (auto registered = register_shortcut(app); !registered)
    state::push_activity(*hub, "warn", "global_shortcut", registered.error());
  return {};
}

int run(int argc, char** argv, const RunOptions& options) {
  tunnel::raise_open_file_limit();
  context::Context ctx = context::run_on_context_thread(assets::EmbeddedAssets::builtin());
  shell::App::Options o;
  o.identifier = ctx.app_config.identifier;
  o.assets = asset_source();
  o.on_second_instance = on_second_instance;
  o.setup = [&options](shell::App& app) { return setup_app(app, options); };
  o.on_window_event = on_window_event;
  o.on_exit = on_run_event;
  shell::App app(std::move(o));
  // Launch at login starts this program with no arguments.
  app.state().manage(std::make_shared<launch_at_login::Entry>(launch_at_login::for_this_program(ctx.app_config.product_name)));
  install_context(app, std::move(ctx));
  register_plugins(app);
  app.state().manage(std::make_shared<web::Origins>(options.origins));
  app.state().manage(std::make_shared<AppState>());
  install_commands(app, options);
  // Jobs first, then daemons, then whatever tree is still registered.
  add_exit_stop("process trees", [] {
    shell::App* running = shell::App::get();
    if (auto host = running ? running->state().try_get<host::Host>() : nullptr) {
      jobs::stop_all_jobs(*host->jobs);
      daemons::stop_all_daemons(host->daemons);
    }
    proctree::kill_all();
  });
  return app.run(argc, argv);
}

}  // namespace lib
