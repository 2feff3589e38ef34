#include "shell/opener.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "app/commands.hpp"  // the page commands' argument reader (not shell/commands.hpp)
#include "common/url.hpp"
#include "config/acl.hpp"
#include "shell/app.hpp"
#include "shell/command_registry.hpp"

namespace shell {
namespace {

constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kReveal = "plugin:opener|reveal_item_in_dir";

std::string error_text(GError* err, std::string_view fallback) {
  std::string text = err ? err->message : std::string(fallback);
  g_clear_error(&err);
  return text;
}

// Answers through a heap copy of the responder, from a GIO callback.
struct Pending {
  Respond respond;
};

// The installed application `with` names by its desktop id (with or without
// ".desktop"), when it declares the scheme or is its default handler: the
// page picks a handler, never a program of its own.
GAppInfo* handler_named(const std::string& with, const std::string& scheme) {
  std::string id = with.ends_with(".desktop") ? with : with + ".desktop";
  if (with.find('/') != std::string::npos) return nullptr;
  GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
  if (!app) return nullptr;
  std::string type = "x-scheme-handler/" + scheme;
  bool handles = false;
  if (const char* const* types = g_app_info_get_supported_types(G_APP_INFO(app)))
    for (; *types && !handles; ++types) handles = type == *types;
  if (!handles) {
    GAppInfo* fallback = g_app_info_get_default_for_uri_scheme(scheme.c_str());
    handles = fallback && g_app_info_equal(fallback, G_APP_INFO(app));
    if (fallback) g_object_unref(fallback);
  }
  if (!handles) {
    g_object_unref(app);
    return nullptr;
  }
  return G_APP_INFO(app);
}

void launched(GObject*, GAsyncResult* res, gpointer data, gboolean (*finish)(GAsyncResult*, GError**)) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* err = nullptr;
  if (finish(res, &err)) p->respond(std::string("null"));
  else p->respond(std::unexpected("command " + std::string(kOpenUrl) + ": " + error_text(err, "the URL did not open")));
}

void open_url(const UrlScope& scope, const Invocation& call, Respond respond) {
  commands::Args a(kOpenUrl, call.args);
  auto text = a.text("url");
  if (!text) return respond(std::unexpected(text.error()));
  auto with = a.optional_text("with");
  if (!with) return respond(std::unexpected(with.error()));
  auto url = common::Url::parse(*text);
  if (!url) return respond(std::unexpected(a.wrong_type("url", "a URL (" + url.error() + ")")));
  std::string href = url->href();
  if (!url_in_scope(scope, href))
    return respond(std::unexpected("command " + std::string(kOpenUrl) + ": the URL " + href +
                                   " may not be opened (allowed: mailto:, tel:, http: and https: addresses)"));
  auto* pending = new Pending{std::move(respond)};
  if (*with) {
    GAppInfo* app = handler_named(**with, url->scheme());
    if (!app) {
      std::unique_ptr<Pending> p(pending);
      return p->respond(std::unexpected("command " + std::string(kOpenUrl) + ": no installed application " + **with +
                                        " opens " + url->scheme() + ": addresses"));
    }
    GList uris{const_cast<char*>(href.c_str()), nullptr, nullptr};
    g_app_info_launch_uris_async(app, &uris, nullptr, nullptr,
                                 [](GObject* src, GAsyncResult* res, gpointer data) {
                                   std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                                   GError* err = nullptr;
                                   if (g_app_info_launch_uris_finish(G_APP_INFO(src), res, &err))
                                     return p->respond(std::string("null"));
                                   p->respond(std::unexpected("command " + std::string(kOpenUrl) + ": " +
                                                              error_text(err, "the URL did not open")));
                                 },
                                 pending);
    g_object_unref(app);
    return;
  }
  g_app_info_launch_default_for_uri_async(
      href.c_str(), nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        launched(src, res, data, g_app_info_launch_default_for_uri_finish);
      },
      pending);
}

// ---- reveal -------------------------------------------------------------------

std::expected<std::vector<std::filesystem::path>, std::string> reveal_paths(const json& args) {
  commands::Args a(kReveal, args);
  std::vector<std::string> texts;
  if (auto list = a.optional_value("paths")) {
    if (!list->is_array() || list->empty()) return std::unexpected(a.wrong_type("paths", "a non-empty list of paths"));
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (!(*list)[i].is_string())
        return std::unexpected(a.wrong_type("paths[" + std::to_string(i) + "]", "a string"));
      texts.push_back((*list)[i].get<std::string>());
    }
  } else {
    auto one = a.optional_text("path");
    if (!one) return std::unexpected(one.error());
    if (!*one) return std::unexpected(a.missing("path"));
    texts.push_back(**one);
  }
  std::vector<std::filesystem::path> out;
  for (const auto& t : texts) {
    std::filesystem::path p(t);
    if (!p.is_absolute()) return std::unexpected("command " + std::string(kReveal) + ": the path " + t + " is not absolute");
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
      return std::unexpected("command " + std::string(kReveal) + ": the path " + t + " does not exist");
    out.push_back(p.lexically_normal());
  }
  return out;
}

std::string uri_of(const std::filesystem::path& p) {
  char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

struct Reveal {
  std::vector<std::filesystem::path> paths;
  Respond respond;
};

// Without a file manager that shows items, each item's folder opens instead.
void open_parents(std::unique_ptr<Reveal> r) {
  std::set<std::filesystem::path> parents;
  for (const auto& p : r->paths) parents.insert(p.has_relative_path() ? p.parent_path() : p);
  std::string failures;
  for (const auto& dir : parents) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri_of(dir).c_str(), nullptr, &err))
      failures += (failures.empty() ? "" : "; ") + dir.string() + ": " + error_text(err, "did not open");
  }
  if (failures.empty()) r->respond(std::string("null"));
  else r->respond(std::unexpected("command " + std::string(kReveal) + ": " + failures));
}

void reveal(const Invocation& call, Respond respond) {
  auto paths = reveal_paths(call.args);
  if (!paths) return respond(std::unexpected(paths.error()));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  auto r = std::make_unique<Reveal>(Reveal{std::move(*paths), std::move(respond)});
  if (!bus) {
    g_clear_error(&err);
    return open_parents(std::move(r));
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& p : r->paths) g_variant_builder_add(&uris, "s", uri_of(p).c_str());
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
        if (reply) {
          g_variant_unref(reply);
          return reveal->respond(std::string("null"));
        }
        g_clear_error(&error);
        open_parents(std::move(reveal));
      },
      r.release());
  g_object_unref(bus);
}

}  // namespace

bool url_in_scope(const UrlScope& scope, const std::string& url) {
  auto matches = [&url](const std::vector<std::string>& patterns) {
    for (const auto& p : patterns) {
      auto glob = acl::Glob::compile(p);
      if (glob && glob->matches(url)) return true;
    }
    return false;
  };
  return matches(scope.allow) && !matches(scope.deny);
}

void register_opener_plugin(App&, UrlScope scope) {
  auto shared = std::make_shared<const UrlScope>(std::move(scope));
  register_command(std::string(kOpenUrl), [shared](const Invocation& call, Respond respond) {
    open_url(*shared, call, std::move(respond));
  });
  register_command(std::string(kReveal),
                   [](const Invocation& call, Respond respond) { reveal(call, std::move(respond)); });
}

}  // namespace shell
