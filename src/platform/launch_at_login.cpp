#include "platform/launch_at_login.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "common/paths.hpp"

namespace launch_at_login {
namespace fs = std::filesystem;

namespace {

// A value of type string: backslash and control characters get escapes.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// One Exec argument, quoted whole: inside the quotes '"', '`', '$' and '\'
// take a backslash, and '%' is doubled so it is no field code.
std::string quote_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

fs::path autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && fs::path(config).is_absolute()) return fs::path(config) / "autostart";
  return paths::home_dir() / ".config" / "autostart";
}

Entry for_this_program(std::string name) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return Entry{
      .file = autostart_dir() / identity::file_name(".desktop"),
      .executable = ec ? fs::path() : exe,
      .name = std::move(name),
  };
}

std::string desktop_entry(const Entry& entry) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + escape_value(entry.name) + "\n"
         "Exec=" + escape_value(quote_argument(entry.executable.native())) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

common::SysResult<State> current_state(const Entry& entry) {
  auto text = common::read_file(entry.file);
  if (!text) {
    // No such file, or no such folder: nothing starts at login.
    if (text.error().code == ENOENT || text.error().code == ENOTDIR) return State::off;
    return std::unexpected(text.error());
  }
  return *text == desktop_entry(entry) ? State::on : State::other;
}

common::SysResult<void> enable(const Entry& entry) {
  // An entry that starts nothing would stand in the desktop's list.
  if (entry.executable.empty()) return common::sys_fail("enable", EINVAL);
  // Whoever could write the folder could add a program that starts at login.
  if (auto made = common::make_private_dir(entry.file.parent_path()); !made) return made;
  return common::write_file_replacing(entry.file, desktop_entry(entry));
}

common::SysResult<void> disable(const Entry& entry) {
  if (::unlink(entry.file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return common::sys_fail("unlink", errno);
  return {};
}

}  // namespace launch_at_login
