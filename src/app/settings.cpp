#include "app/settings.hpp"

#include <cerrno>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace settings {
namespace {

const record::Schema<Settings> kSettings{
    "Settings",
    {record::optional("autostart", &Settings::autostart),
     record::optional("keep_tray_on_close", &Settings::keep_tray_on_close),
     record::optional("notify_on_done", &Settings::notify_on_done),
     record::optional("workspace_root", &Settings::workspace_root)}};

const record::Schema<Patch> kPatch{"Patch",
                                   {record::optional("autostart", &Patch::autostart),
                                    record::optional("keep_tray_on_close", &Patch::keep_tray_on_close),
                                    record::optional("notify_on_done", &Patch::notify_on_done)},
                                   3};

bool is_utf8(const std::string& s) { return common::lossy_utf8(s) == s; }

}  // namespace

Settings defaults() { return Settings{.workspace_root = paths::expand_home()}; }

ojson to_json(const Settings& s) {
  ojson out = ojson::object();
  out["autostart"] = s.autostart;
  out["keep_tray_on_close"] = s.keep_tray_on_close;
  out["notify_on_done"] = s.notify_on_done;
  out["workspace_root"] = paths::to_forward_slashes(s.workspace_root);
  return out;
}

std::expected<Patch, std::string> read_patch(const json& value) { return record::from_json<Patch>(value, kPatch); }

std::shared_ptr<Store> load_settings(const std::filesystem::path& file) {
  auto bytes = common::read_file(file);
  if (!bytes) {
    std::optional<std::string> error;
    if (bytes.error().code != ENOENT) error = bytes.error().text();
    return std::make_shared<Store>(file, defaults(), std::move(error));
  }
  auto parsed = record::parse<Settings>(*bytes, kSettings, defaults());
  if (!parsed) return std::make_shared<Store>(file, defaults(), parsed.error());
  return std::make_shared<Store>(file, std::move(*parsed), std::nullopt);
}

Settings snapshot(const Store& store) {
  std::lock_guard lock(store.mutex_);
  return store.settings_;
}

std::expected<Settings, std::string> Store::save(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mutex_);
  Settings next = settings_;
  change(next);
  if (path_.has_parent_path())
    if (auto made = common::make_private_dir(path_.parent_path()); !made) return std::unexpected(made.error().text());
  const std::string& root = next.workspace_root.native();
  if (!is_utf8(root)) return std::unexpected("path contains invalid UTF-8 characters");
  ojson file = ojson::object();
  file["autostart"] = next.autostart;
  file["keep_tray_on_close"] = next.keep_tray_on_close;
  file["notify_on_done"] = next.notify_on_done;
  file["workspace_root"] = root;
  // A rename over the old file: a crash mid-write must not cost the user
  // their workspace root at the next start.
  if (auto written = common::write_file_replacing(path_, common::dump_pretty(file), 0600); !written)
    return std::unexpected(written.error().text());
  settings_ = next;
  return next;
}

std::expected<Settings, std::string> apply_patch(Store& store, const Patch& patch) {
  return store.save([&](Settings& s) {
    if (patch.autostart) s.autostart = *patch.autostart;
    if (patch.keep_tray_on_close) s.keep_tray_on_close = *patch.keep_tray_on_close;
    if (patch.notify_on_done) s.notify_on_done = *patch.notify_on_done;
  });
}

std::expected<Settings, std::string> set_workspace_root(Store& store, const std::filesystem::path& root) {
  return store.save([&](Settings& s) { s.workspace_root = root; });
}

}  // namespace settings
