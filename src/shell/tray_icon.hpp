#pragma once
// The tray icon with its menu: a StatusNotifierItem where the desktop has a
// watcher for them, else an XEMBED status icon in the system tray. Both open
// the menu on a left click as well as on a right click.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace shell {

class App;
class Window;

struct TrayImage {
  std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

struct TrayMenuItem {
  std::string id;    // empty: a separator
  std::string text;  // shown as is: no mnemonic, no accelerator
};

struct TrayOptions {
  std::string id;  // the icon's identifier within the program ("main")
  TrayImage image;
  std::vector<TrayMenuItem> menu;
  // Called on the main thread with the chosen item's id.
  std::function<void(const std::string& item)> on_menu;
  // Told why the image could not be written (a stock image stands in).
  std::function<void(const std::string& text)> on_warning;
};

// Main thread. The icon stays until the shell's clean-up at exit. The image
// is written as a PNG file to the user's runtime folder, because tray hosts
// take icons by file; where that fails the icon still comes, with its menu.
// Fails on a bad image or a second icon with the same id.
std::expected<void, std::string> create_tray(App& app, TrayOptions options);

// Where create_tray puts the image of the icon `id`.
std::filesystem::path tray_image_file(const std::string& id);

// Whether a tray host shows icons now: an owner of the XEMBED tray selection
// of `window`'s screen, or a status-notifier watcher with a host registered.
// Main thread; `answer` runs there, at once when the XEMBED tray is there,
// else later, within a second (a watcher that does not answer counts as none).
void find_tray_host(Window& window, std::function<void(bool host)> answer);

}  // namespace shell
