#pragma once
// The user's four settings, in memory and in "settings.json" of the data
// directory. The file is read once at start-up; every save rewrites it whole
// from memory, through a temporary file renamed over it, so a crash never
// leaves it cut short.
//
// Launch at login is not applied here: after a successful apply_patch whose
// patch carries `autostart`, the settings_set command applies it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace settings {

struct Settings {
  bool autostart = false;
  bool keep_tray_on_close = true;
  bool notify_on_done = true;
  std::filesystem::path workspace_root;  // default: paths::expand_home()
};

// The defaults, with the workspace root under the home folder.
Settings defaults();
// The four keys in field order (the reply of settings_get and settings_set).
ojson to_json(const Settings& s);

// A partial update from the page: absent or null leaves a setting as it is.
struct Patch {
  std::optional<bool> autostart, keep_tray_on_close, notify_on_done;
};
// Reads the "patch" argument; errors are the record reader's, naming "struct Patch".
std::expected<Patch, std::string> read_patch(const json& value);

class Store {
 public:
  Store(std::filesystem::path path, Settings settings, std::optional<std::string> load_error)
      : path_(std::move(path)), load_error_(std::move(load_error)), settings_(std::move(settings)) {}
  const std::filesystem::path& path() const { return path_; }
  // Why the file that existed at start-up could not be used (the store then holds the defaults).
  const std::optional<std::string>& load_error() const { return load_error_; }

 private:
  friend Settings snapshot(const Store& store);
  friend std::expected<Settings, std::string> apply_patch(Store& store, const Patch& patch);
  friend std::expected<Settings, std::string> set_workspace_root(Store& store, const std::filesystem::path& root);
  std::expected<Settings, std::string> save(const std::function<void(Settings&)>& change);

  const std::filesystem::path path_;
  const std::optional<std::string> load_error_;
  mutable std::mutex mutex_;  // held for a whole save, file write included
  Settings settings_;
};

// Never fails: a missing file gives the defaults; an unreadable or invalid one
// the defaults and load_error (the system's message or the JSON reader's).
std::shared_ptr<Store> load_settings(const std::filesystem::path& file);

Settings snapshot(const Store& store);

// Both write the whole file and only then change memory; a failure returns
// the system's message and leaves memory and file as they were.
std::expected<Settings, std::string> apply_patch(Store& store, const Patch& patch);
std::expected<Settings, std::string> set_workspace_root(Store& store, const std::filesystem::path& root);

}  // namespace settings
