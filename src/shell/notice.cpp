#include "shell/notice.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <system_error>

#include "common/identity.hpp"
#include "common/tasks.hpp"

namespace notice {

std::optional<std::string> identity_for(const std::filesystem::path& exe) {
  if (exe.parent_path() == std::filesystem::path(ZORBU_BUILD_OUTPUT_DIR)) return std::nullopt;
  return std::string(identity::kIdentifier);
}

namespace {

// libnotify keeps one application name per process; set it once.
const std::optional<std::string>& init_once() {
  static std::once_flag once;
  static std::optional<std::string> identity;
  std::call_once(once, [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) identity = identity_for(exe);
    std::string name = identity ? *identity : (ec ? std::string("zorbu") : exe.filename().string());
    notify_init(name.c_str());
  });
  return identity;
}

// A daemon that reads markup in the body would swallow "<tag>" and a bare
// "&": the page's text is escaped there so it is shown as given.
bool body_is_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* l = caps; l; l = l->next)
    if (g_strcmp0(static_cast<const char*>(l->data), "body-markup") == 0) markup = true;
  g_list_free_full(caps, g_free);
  return markup;
}

std::string as_body(const std::string& text) {
  if (!body_is_markup()) return text;
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

}  // namespace

void notify(std::string title, std::string body) {
  tasks::spawn_blocking([title = std::move(title), body = std::move(body)] {
    const auto& identity = init_once();
    NotifyNotification* n = notify_notification_new(title.c_str(), as_body(body).c_str(), nullptr);
    if (identity) {
      notify_notification_set_hint_string(n, "desktop-entry", identity->c_str());
    }
    GError* error = nullptr;
    if (!notify_notification_show(n, &error)) g_clear_error(&error);
    g_object_unref(n);
  });
}

}  // namespace notice
