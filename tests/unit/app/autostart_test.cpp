// Launch at login against an autostart folder of the test's own.
#include "app/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "hub/status_hub.hpp"
#include "peers/support.hpp"
#include "platform/launch_at_login.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;

std::shared_ptr<state::Hub> quiet_hub() {
  return state::make_hub([](const std::string&, const json&) {}, {}, "/tmp");
}

std::vector<state::ActivityEntry> warnings(state::Hub& hub) {
  std::vector<state::ActivityEntry> out;
  for (auto& e : state::activity_list(hub))
    if (e.level == "warn") out.push_back(e);
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    entry = launch_at_login::for_this_program("AI佐尔布");
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  TempDir config;
  launch_at_login::Entry entry;
  std::shared_ptr<state::Hub> hub = quiet_hub();
};

TEST_F(Autostart, FollowsTheWantedStateAndWritesOnlyOnChange) {
  const fs::path file = config / "autostart" / identity::file_name(".desktop");
  ASSERT_EQ(entry.file, file);
  ASSERT_FALSE(entry.executable.empty());

  // Already off: nothing is created, not even the folder.
  autostart::apply(entry, *hub, false);
  EXPECT_FALSE(fs::exists(config / "autostart"));

  autostart::apply(entry, *hub, true);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(launch_at_login::current_state(entry), launch_at_login::State::on);
  EXPECT_EQ(common::read_file(file).value_or(""), launch_at_login::desktop_entry(entry));

  // Already on: the file is left alone (a rewrite would give a new inode).
  ino_t before = inode_of(file);
  autostart::apply(entry, *hub, true);
  EXPECT_EQ(inode_of(file), before);
  EXPECT_FALSE(fs::exists(file.native() + ".tmp"));

  autostart::apply(entry, *hub, false);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(launch_at_login::current_state(entry), launch_at_login::State::off);
  EXPECT_TRUE(warnings(*hub).empty());
}

// An entry that is not exactly ours (an older install's path, one the desktop
// marked disabled) cannot count as on or off: it is replaced or removed.
TEST_F(Autostart, ForeignEntryIsReplacedOrRemoved) {
  for (bool wanted : {true, false}) {
    fs::create_directories(entry.file.parent_path());
    ASSERT_TRUE(common::write_file_replacing(
        entry.file, "[Desktop Entry]\nType=Application\nName=Old\nExec=/opt/old/zorbu-desktop\nHidden=true\n"));
    EXPECT_EQ(launch_at_login::current_state(entry), launch_at_login::State::other);
    autostart::apply(entry, *hub, wanted);
    EXPECT_EQ(fs::exists(entry.file), wanted);
    if (wanted) {
      EXPECT_EQ(common::read_file(entry.file).value_or(""), launch_at_login::desktop_entry(entry));
    }
  }
  EXPECT_TRUE(warnings(*hub).empty());
}

// Tests run as root, so a read-only folder would not stop them: the folder's
// place is taken by a regular file instead.
TEST_F(Autostart, UnwritableFolderGivesOneWarningEachTimeItIsWanted) {
  ASSERT_TRUE(common::write_file_replacing(config / "autostart", "not a folder"));
  autostart::apply(entry, *hub, true);
  auto warned = warnings(*hub);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].method, "autostart");
  // The system's display text alone, as the page shows it.
  EXPECT_TRUE(warned[0].detail == common::os_error_text(EEXIST) || warned[0].detail == common::os_error_text(ENOTDIR))
      << warned[0].detail;

  // Off is already the state: no entry can exist under a file.
  autostart::apply(entry, *hub, false);
  EXPECT_EQ(warnings(*hub).size(), 1u);

  autostart::apply(entry, *hub, true);
  EXPECT_EQ(warnings(*hub).size(), 2u);
}

TEST_F(Autostart, WithoutItsOwnPathTheProgramWarnsAndWritesNothing) {
  entry.executable.clear();
  autostart::apply(entry, *hub, true);
  auto warned = warnings(*hub);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].detail, "the program's own path is unknown");
  EXPECT_FALSE(fs::exists(config / "autostart"));
  // Off needs no path.
  autostart::apply(entry, *hub, false);
  EXPECT_EQ(warnings(*hub).size(), 1u);
}

TEST(AutostartDir, FollowsXdgConfigHome) {
  struct Case {
    const char* config;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"/cfg", "/cfg/autostart"},
      {"relative/cfg", "/home/tester/.config/autostart"},  // relative values are ignored
      {"", "/home/tester/.config/autostart"},
      {nullptr, "/home/tester/.config/autostart"},
  };
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/tester", 1);
  for (const auto& c : cases) {
    if (c.config) ::setenv("XDG_CONFIG_HOME", c.config, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(launch_at_login::autostart_dir(), c.want) << (c.config ? c.config : "(unset)");
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", home.c_str(), 1);
}

// The desktop's own reader of entries starts exactly the program, whatever
// its path holds. ('%' is left out: the reader checks that the program
// exists before it undoes the "%%" the format asks for.)
TEST_F(Autostart, EntryStartsTheProgramAtAnOddPath) {
  TempDir place;
  const fs::path dir = place / "a b $HOME `x` \"q\" \\back";
  fs::create_directories(dir);
  const fs::path marker = place / "ran";
  const fs::path program = dir / "zorbu-desktop";
  ASSERT_TRUE(common::write_file_replacing(program, "#!/bin/sh\necho \"$#\" > '" + marker.native() + "'\n", 0755));
  launch_at_login::Entry odd{.file = entry.file, .executable = program, .name = "AI佐尔布\nHidden=true"};
  autostart::apply(odd, *hub, true);
  ASSERT_EQ(launch_at_login::current_state(odd), launch_at_login::State::on);

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(odd.file.c_str());
  ASSERT_NE(info, nullptr) << common::read_file(odd.file).value_or("");
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "AI佐尔布\nHidden=true");
  EXPECT_FALSE(g_desktop_app_info_get_is_hidden(info));
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(info);
  testing_support::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(5));
  EXPECT_EQ(common::read_file(marker).value_or("(never ran)"), "0\n");  // started with no arguments
}

}  // namespace
