#include "shell/main_windows.hpp"

#include <cstdio>

#include "app/commands.hpp"
#include "common/identity.hpp"
#include "common/tasks.hpp"
#include "shell/main_loop.hpp"

namespace web {
namespace {

Origins origins(shell::App& app) {
  auto o = app.state().try_get<Origins>();
  return o ? *o : Origins{};
}

}  // namespace

std::expected<shell::Window*, std::string> build_main_window(shell::App& app, const std::string& entry_url,
                                                             std::shared_ptr<const std::string> console_script) {
  shell::WindowOptions o;
  o.label = std::string(kMainLabel);
  o.url = entry_url;
  o.on_new_window = on_new_window;
  o.title = std::string(kMainTitle);
  o.width = kMainWidth;
  o.height = kMainHeight;
  o.min_width = kMainMinWidth;
  o.min_height = kMainMinHeight;
  o.user_agent = identity::user_agent();
  o.init_scripts.push_back({std::string(kContextMenuScript), shell::InitScript::Frames::Top});
  if (console_script) o.init_scripts.push_back({console_wrapper(*console_script), shell::InitScript::Frames::All});
  o.bridge = true;
  return app.create_window(o);
}

void on_new_window(const std::string& url) {
  auto parsed = common::Url::parse(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return;
  shell::App* app = shell::App::get();
  if (!app) return;
  if (auto opened = app->open_url(url); !opened)
    std::fprintf(stderr, "系统浏览器打开 %s 失败: %s\n", url.c_str(), opened.error().c_str());
}

void retry_connect(shell::App& app, shell::Respond respond) {
  Origins o = origins(app);
  common::Url origin = web_origin(o.web);
  tasks::spawn_blocking([&app, origin, timeout = o.probe_timeout, respond = std::move(respond)]() mutable {
    bool reachable = false;
    try {
      reachable = probe_origin(origin.href(), timeout);
    } catch (const std::exception& e) {
      return respond(std::unexpected(std::string(e.what())));
    }
    if (!reachable) return respond(std::string("false"));
    shell::dispatch([&app, origin, respond = std::move(respond)] {
      shell::Window* main = app.window(kMainLabel);
      if (!main) return respond(std::unexpected(std::string("主窗口不存在")));
      if (auto r = main->navigate(entry_url(true, origin)); !r) return respond(std::unexpected(r.error()));
      respond(std::string("true"));
    });
  });
}

shell::CommandResult preview_embed(const json& args) {
  commands::Args a("preview_embed", args);
  auto text = a.text("url");
  if (!text) return std::unexpected(text.error());
  if (auto ask = a.flag("ask"); !ask) return std::unexpected(ask.error());
  auto url = check_preview_url(*text);
  if (!url) return std::unexpected(url.error());
  return common::dump(json(url->href()));
}

shell::CommandResult preview_open(shell::App& app, const json& args) {
  auto text = commands::Args("preview_open", args).text("url");
  if (!text) return std::unexpected(text.error());
  auto url = check_preview_url(*text);
  if (!url) return std::unexpected(url.error());
  if (shell::Window* w = app.window(kPreviewLabel)) {
    if (auto r = w->navigate(url->href()); !r) return std::unexpected(r.error());
    w->unminimize();
    w->show();
    if (auto r = w->focus(); !r) return std::unexpected(r.error());
    return std::string("null");
  }
  shell::WindowOptions o;
  o.label = std::string(kPreviewLabel);
  o.url = url->href();
  o.title = std::string(kPreviewTitle);
  o.width = kPreviewWidth;
  o.height = kPreviewHeight;
  o.min_width = kPreviewMinWidth;
  o.min_height = kPreviewMinHeight;
  o.on_new_window = on_new_window;
  if (auto w = app.create_window(o); !w) return std::unexpected(w.error());
  return std::string("null");
}

void register_commands(shell::App& app) {
  shell::register_command("retry_connect",
                          [&app](const shell::Invocation&, shell::Respond respond) { retry_connect(app, std::move(respond)); });
  shell::register_sync_command("preview_embed", [](const shell::Invocation& call) { return preview_embed(call.args); });
  shell::register_sync_command("preview_open",
                               [&app](const shell::Invocation& call) { return preview_open(app, call.args); });
}

}  // namespace web
