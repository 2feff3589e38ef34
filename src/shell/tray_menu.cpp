#include "shell/tray_menu.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "app/settings.hpp"
#include "common/paths.hpp"
#include "hub/status_hub.hpp"
#include "shell/tray_icon.hpp"

namespace tray {

std::expected<void, std::string> build_tray(shell::App& app, const std::optional<context::Image>& icon) {
  if (!icon) return std::unexpected(std::string(kMissingIcon));
  shell::TrayOptions options{
      .id = std::string(kTrayId),
      .image = {.rgba = icon->rgba, .width = icon->width, .height = icon->height},
      .on_menu = [&app](const std::string& item) { on_menu_event(app, item); },
      // The icon is not worth a failed start: told, and the menu still comes.
      .on_warning =
          [&app](const std::string& text) {
            std::fprintf(stderr, "%s\n", text.c_str());
            if (auto hub = app.state().try_get<state::Hub>()) state::push_activity(*hub, "warn", "tray", text);
          },
  };
  for (const auto& item : kMenu) options.menu.push_back({std::string(item.id), std::string(item.text)});
  return shell::create_tray(app, std::move(options));
}

void on_menu_event(shell::App& app, std::string_view item) {
  if (item == "open") {
    show_main_window(app);
  } else if (item == "new-session") {
    show_main_window(app);
    app.emit(std::string(kNewSessionEvent), nullptr);
  } else if (item == "open-workspace") {
    auto store = app.state().try_get<settings::Store>();
    if (store) open_folder(paths::expand_home(settings::snapshot(*store).workspace_root.string()));
  } else if (item == "quit") {
    app.exit(0);
  }
}

void show_main_window(shell::App& app) {
  shell::Window* main = app.window(kMainWindow);
  if (!main) return;
  main->unminimize();
  main->show();
  (void)main->focus();
}

void open_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (shell::App* app = shell::App::get()) (void)app->open_path(path);
}

}  // namespace tray
