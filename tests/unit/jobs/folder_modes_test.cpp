// The program's writers give what they make its own mode, whatever the umask:
// under 000 nothing may come out open to other users (who could then replace
// services.json or plant job folders), under 077 nothing the user's tools need
// may come out closed. Folders left wider by an older version are narrowed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "app/settings.hpp"
#include "common/files.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/runtime.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::TempDir;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Setting {
  mode_t umask;
  bool wide_before;  // the folders are there already, left 0777 by an older version
};

std::string name_of(const testing::TestParamInfo<Setting>& info) {
  char text[32];
  std::snprintf(text, sizeof text, "umask%03o%s", info.param.umask, info.param.wide_before ? "_wide_before" : "");
  return text;
}

class FolderModes : public testing::TestWithParam<Setting> {};

TEST_P(FolderModes, WritersGiveWhatTheyMakeItsOwnMode) {
  const Setting setting = GetParam();
  TempDir tmp;
  const fs::path data = tmp / "data";  // made private at start, before any writer runs
  const fs::path base = tmp / "proj";
  const fs::path workspace = base / "main";
  fs::create_directories(workspace);
  ASSERT_TRUE(common::make_private_dir(data));
  if (setting.wide_before)
    for (const auto& dir : {base / ".zorbu", base / ".zorbu" / "jobs", data / "bin"}) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
  UmaskScope mask(setting.umask);

  auto table = std::make_shared<jobs::JobTable>(data / "bin");
  json start{{"workspace", workspace.string()}, {"job_id", "j1"}, {"command", "echo hi"}, {"service", "web"}};
  auto started = jobs::job_start(start, table);
  ASSERT_TRUE(started) << started.error();
  const fs::path job = jobs::job_dir(base, "j1");
  ASSERT_TRUE(eventually([&] { return fs::exists(job / "exit") && table->empty(); }));
  ASSERT_TRUE(runtime::write_cmd_shim(tmp / "runtime", data / "bin"));
  auto store = settings::load_settings(data / "settings.json");
  ASSERT_TRUE(settings::apply_patch(*store, settings::Patch{.notify_on_done = false}));

  std::map<fs::path, mode_t> expected = {
      {base / ".zorbu", 0700},
      {base / ".zorbu" / "jobs", 0700},
      {base / ".zorbu" / "services.json", 0600},
      {data, 0700},
      {data / "bin", 0700},
      {data / "bin" / "zorbu", 0755},
      {data / "settings.json", 0600},
  };
  // The job's folder and all in it, whatever files a job keeps.
  expected[job] = 0700;
  for (const char* file : {"cmd", "log", "exit", "service"}) expected[job / file] = 0600;
  for (const auto& entry : fs::recursive_directory_iterator(job))
    expected.try_emplace(entry.path(), entry.is_directory() ? 0700 : 0600);
  for (const auto& [path, mode] : expected)
    EXPECT_EQ(mode_of(path), mode) << path << ": " << std::oct << mode_of(path) << " instead of " << mode;
}

INSTANTIATE_TEST_SUITE_P(Umasks, FolderModes,
                         testing::Values(Setting{000, false}, Setting{077, false}, Setting{000, true},
                                         Setting{022, true}),
                         name_of);

}  // namespace
