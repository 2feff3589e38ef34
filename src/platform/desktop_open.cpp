#include "platform/desktop_open.hpp"

#include <gio/gio.h>

#include "common/text.hpp"

namespace desktop_open {

std::expected<void, std::string> open_with_default_application(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  GError* error = nullptr;
  gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  g_object_unref(file);
  if (opened) return {};
  std::string message = error ? common::lossy_utf8(error->message) : "cannot open";
  if (error) g_error_free(error);
  return std::unexpected(message);
}

}  // namespace desktop_open
