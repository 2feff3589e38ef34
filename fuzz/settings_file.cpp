// The settings file reader: any file gives settings (the defaults and an
// error when unusable); what it reads survives a save and a second read.
#include <cstdint>

#include "app/settings.hpp"
#include "common/files.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch_dir() / "settings.json";
  if (!common::write_file_replacing(file, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  auto store = settings::load_settings(file);
  const settings::Settings read = settings::snapshot(*store);
  (void)settings::to_json(read);
  if (store->load_error()) {
    FUZZ_CHECK(!store->load_error()->empty());
    return 0;
  }
  // A save writes what was read; the next start reads the same.
  if (!settings::apply_patch(*store, {})) return 0;
  auto again = settings::load_settings(file);
  FUZZ_CHECK(!again->load_error());
  const settings::Settings reread = settings::snapshot(*again);
  FUZZ_CHECK(reread.autostart == read.autostart && reread.keep_tray_on_close == read.keep_tray_on_close &&
             reread.notify_on_done == read.notify_on_done && reread.workspace_root == read.workspace_root);
  return 0;
}
