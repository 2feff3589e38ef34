#include "shell/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "common/files.hpp"
#include "common/identity.hpp"
#include "shell/app.hpp"
#include "shell/main_loop.hpp"

namespace shell {
namespace {

struct Icon {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_menu;

  ~Icon() {
    if (indicator) g_object_unref(indicator);
    if (menu) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
  }
};

// Lives in the state registry, so the icons last as long as the App.
struct TrayIcons {
  std::map<std::string, std::unique_ptr<Icon>> icons;
};

struct ItemData {
  Icon* icon;
  std::string id;
};

std::expected<void, std::string> write_png(const TrayImage& image, const std::filesystem::path& file) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4)
    return std::unexpected("the tray image is not a whole RGBA image");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string text = error ? error->message : "cannot encode the tray image";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  std::string bytes(png, size);
  g_free(png);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // A temporary of this process's own: tests start several programs at once.
  auto temp = file;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  if (auto written = common::write_file_replacing(file, bytes, temp, 0644); !written)
    return std::unexpected(written.error().text());
  return {};
}

}  // namespace

std::filesystem::path tray_image_file(const std::string& id) {
  return std::filesystem::path(g_get_user_runtime_dir()) /
         identity::file_name("-tray-" + id + ".png");
}

std::expected<void, std::string> create_tray(App& app, TrayOptions options) {
  if (!on_main_thread()) return std::unexpected("the tray icon must be made on the main thread");
  auto tray = app.state().try_get<TrayIcons>();
  if (!tray) {
    app.state().manage(std::make_shared<TrayIcons>());
    tray = app.state().try_get<TrayIcons>();
  }
  if (tray->icons.contains(options.id)) return std::unexpected("a tray icon with id " + options.id + " already exists");

  const auto file = tray_image_file(options.id);
  if (auto written = write_png(options.image, file); !written) return std::unexpected(written.error());

  auto icon = std::make_unique<Icon>();
  icon->on_menu = std::move(options.on_menu);
  icon->menu = gtk_menu_new();
  g_object_ref_sink(icon->menu);
  for (const auto& item : options.menu) {
    GtkWidget* widget = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.id.empty()) {
      g_signal_connect_data(
          widget, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* d = static_cast<ItemData*>(data);
            if (d->icon->on_menu) d->icon->on_menu(d->id);
          }),
          new ItemData{icon.get(), item.id}, [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
          GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), widget);
  }
  gtk_widget_show_all(icon->menu);

  // The identifier names the item on the session bus, where it must be unique
  // among programs; the fallback status icon opens the menu on either click.
  icon->indicator = app_indicator_new(identity::file_name("-" + options.id).c_str(),
                                      file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon->indicator) return std::unexpected("the tray icon cannot be made");
  app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->icons.emplace(options.id, std::move(icon));
  return {};
}

}  // namespace shell
