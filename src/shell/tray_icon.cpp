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
#include "shell/window.hpp"

// Last: X11's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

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

bool whole(const TrayImage& image) {
  return image.width > 0 && image.height > 0 && image.rgba.size() == size_t{image.width} * image.height * 4;
}

std::expected<void, std::string> write_png(const TrayImage& image, const std::filesystem::path& file) {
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
  if (ec) return std::unexpected(common::os_error_text(ec.value()));
  // A temporary of this process's own: tests start several programs at once.
  auto temp = file;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  if (auto written = common::write_file_replacing(file, bytes, temp, 0644, common::Umask::ignored); !written)
    return std::unexpected(written.error().text());
  return {};
}

// The indicator with a fallback status icon of our own. A status icon docks
// in the tray as soon as it is made; the stock fallback then renames it, and
// GTK renames a docked icon by unrealizing and docking it again, which the
// tray host's embedding answers with a map GDK cannot match (a critical at
// every start beside an XEMBED tray). This one docks once and is never
// renamed or hidden: its image and status never change.
struct Indicator {
  AppIndicator parent;
};
struct IndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(Indicator, indicator, APP_INDICATOR_TYPE)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // the XEMBED status icon exists only in the deprecated API

void popup_menu(GtkStatusIcon* status, AppIndicator* self) {
  GtkMenu* menu = app_indicator_get_menu(self);
  if (menu)
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, status, 1, gtk_get_current_event_time());
}

GtkStatusIcon* status_icon_fallback(AppIndicator* self) {
  GtkStatusIcon* status = gtk_status_icon_new();
  const char* image = app_indicator_get_icon(self);
  if (image && g_path_is_absolute(image)) gtk_status_icon_set_from_file(status, image);
  else gtk_status_icon_set_from_icon_name(status, image);
  g_signal_connect(status, "activate", G_CALLBACK(+[](GtkStatusIcon* s, gpointer data) {
                     popup_menu(s, static_cast<AppIndicator*>(data));
                   }),
                   self);
  g_signal_connect(status, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* s, guint, guint, gpointer data) {
                     popup_menu(s, static_cast<AppIndicator*>(data));
                   }),
                   self);
  return status;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void indicator_class_init(IndicatorClass* klass) { klass->parent_class.fallback = status_icon_fallback; }
void indicator_init(Indicator*) {}

bool xembed_tray_owned(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gtk_widget_get_screen(widget);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                            gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
}

// One question to the status-notifier watcher; the timer cancels it, so the
// answer comes exactly once, from the last callback of the chain.
struct HostQuery {
  std::function<void(bool)> answer;
  GCancellable* cancel = g_cancellable_new();
  guint timer = 0;

  ~HostQuery() {
    if (timer) g_source_remove(timer);
    g_object_unref(cancel);
  }
  static void finish(HostQuery* query, bool host) {
    std::unique_ptr<HostQuery> owned(query);
    owned->answer(host);
  }
};

void ask_watcher(GObject*, GAsyncResult* result, gpointer pending) {
  auto* query = static_cast<HostQuery*>(pending);
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return HostQuery::finish(query, false);
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, query->cancel,
      [](GObject* source, GAsyncResult* reply_result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), reply_result, nullptr);
        bool host = false;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        HostQuery::finish(static_cast<HostQuery*>(data), host);
      },
      query);
  g_object_unref(bus);
}

}  // namespace

void find_tray_host(Window& window, std::function<void(bool host)> answer) {
  auto* widget = static_cast<GtkWidget*>(window.native_window());
  if (widget && xembed_tray_owned(widget)) return answer(true);
  auto* query = new HostQuery{.answer = std::move(answer)};
  query->timer = g_timeout_add(1000, [](gpointer data) -> gboolean {
    auto* late = static_cast<HostQuery*>(data);
    late->timer = 0;
    g_cancellable_cancel(late->cancel);
    return G_SOURCE_REMOVE;
  }, query);
  g_bus_get(G_BUS_TYPE_SESSION, query->cancel, ask_watcher, query);
}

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

  if (!whole(options.image)) return std::unexpected("the tray image is not a whole RGBA image");
  const auto file = tray_image_file(options.id);
  std::string image = file.native();
  if (auto written = write_png(options.image, file); !written) {
    image = "application-x-executable";
    if (options.on_warning) options.on_warning("the tray icon's image " + file.native() + ": " + written.error());
  }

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
  icon->indicator = APP_INDICATOR(g_object_new(indicator_get_type(), "id", identity::file_name("-" + options.id).c_str(),
                                               "category", "ApplicationStatus", "icon-name", image.c_str(), nullptr));
  if (!icon->indicator) return std::unexpected("the tray icon cannot be made");
  app_indicator_set_menu(icon->indicator, GTK_MENU(icon->menu));
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray->icons.emplace(options.id, std::move(icon));
  return {};
}

}  // namespace shell
