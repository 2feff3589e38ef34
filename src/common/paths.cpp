#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/identity.hpp"
#include "common/params.hpp"
#include "common/text.hpp"

namespace paths {

Path home_dir() {
  if (const char* home = std::getenv("HOME")) return Path(home);
  if (const char* profile = std::getenv("USERPROFILE")) return Path(profile);
  return Path(".");
}

Path expand_home(std::optional<std::string_view> text) {
  const std::string_view t = text.value_or("~/zorbu-workspace");
  if (t == "~") return home_dir();
  if (t.starts_with("~/")) return home_dir() / Path(t.substr(2));
  return Path(t);
}

std::string to_forward_slashes(const Path& path) { return common::lossy_utf8(path.native()); }

std::expected<Path, std::string> path_param(const json& params, std::string_view key) {
  if (const std::string* text = common::text_member(params, key)) return Path(*text);
  return std::unexpected(common::missing_param(key));
}

Path cwd_param(const json& params, const Path& fallback) {
  return path_param(params, "cwd").value_or(fallback);
}

Path join_relative(const Path& base, std::string_view relative) { return base / Path(relative); }

std::expected<Path, std::string> data_dir() {
  const Path id{std::string(identity::kIdentifier)};
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && Path(xdg).is_absolute()) return Path(xdg) / id;
  const char* home = std::getenv("HOME");
  std::string from_passwd;
  if (!home || !*home) {
    // Without HOME, the account's home folder from the user database.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{}, *found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
      from_passwd = found->pw_dir;
    if (from_passwd.empty()) return std::unexpected("no home folder for the data directory");
    home = from_passwd.c_str();
  }
  return Path(home) / ".local/share" / id;
}

}  // namespace paths
