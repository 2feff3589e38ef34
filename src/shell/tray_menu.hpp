#pragma once
// The tray icon "main" with its menu, and the two operations other parts of
// the program share with it: bringing window "main" to the front and showing
// a folder in the file manager. Everything here runs on the main thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/context.hpp"
#include "shell/app.hpp"

namespace tray {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNewSessionEvent = "desktop://new-session";
// A build without its window icon is broken; start-up stops with this text.
inline constexpr std::string_view kMissingIcon = "窗口图标";

// The menu, top to bottom ("" is the separator).
struct MenuItem {
  std::string_view id, text;
};
inline constexpr MenuItem kMenu[] = {
    {"open", "打开主窗口"},
    {"new-session", "新会话"},
    {"open-workspace", "打开工作区"},
    {"", ""},
    {"quit", "退出"},
};

// Builds the tray icon with `icon` (the context's default window icon) and
// the menu; the shell keeps it until exit. Errors are the shell's texts.
std::expected<void, std::string> build_tray(shell::App& app, const std::optional<context::Image>& icon);

// "open" shows window "main"; "new-session" shows it, then tells the page
// ("desktop://new-session", null); "open-workspace" opens the settings'
// workspace root, "~" expanded as everywhere else; "quit" exits with code 0;
// any other id does nothing.
void on_menu_event(shell::App& app, std::string_view item);

// Unminimises, shows and focuses window "main"; each step is tried on its
// own. Nothing when there is no such window.
void show_main_window(shell::App& app);

// Creates the folder with its parents, then shows it in the file manager.
// Nothing is reported: a folder that cannot be made is not opened.
void open_folder(const std::filesystem::path& path);

}  // namespace tray
