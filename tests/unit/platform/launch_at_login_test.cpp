// The autostart entry itself, written and removed in a configuration folder
// of the test's own.
#include "platform/launch_at_login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using launch_at_login::Entry;
using launch_at_login::State;
using testing_support::TempDir;

class LaunchAtLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    entry = launch_at_login::for_this_program("Zorbu");
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  TempDir config;
  Entry entry;
};

TEST_F(LaunchAtLogin, ThisProgramsEntryStartsTheRunningExecutable) {
  EXPECT_EQ(entry.file, config / "autostart" / identity::file_name(".desktop"));
  EXPECT_EQ(entry.executable, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(entry.name, "Zorbu");
}

TEST(LaunchAtLoginEntry, TextQuotesTheProgramAndEscapesValues) {
  struct Case {
    const char* what;
    const char* name;
    const char* executable;
    const char* name_line;
    const char* exec_line;
  } cases[] = {
      {"plain", "Zorbu", "/opt/zorbu/zorbu-desktop", "Name=Zorbu", R"(Exec="/opt/zorbu/zorbu-desktop")"},
      {"blank in the path", "Zorbu", "/opt/my apps/z", "Name=Zorbu", R"(Exec="/opt/my apps/z")"},
      // Inside the quotes '"', '`', '$' and '\' take a backslash, and the
      // value's own escaping doubles every backslash once more.
      {"quote", "Z", R"(/a"b)", "Name=Z", R"(Exec="/a\\"b")"},
      {"backquote and dollar", "Z", "/a`b`$HOME", "Name=Z", R"(Exec="/a\\`b\\`\\$HOME")"},
      {"backslash", "Z", R"(/a\b)", "Name=Z", R"(Exec="/a\\\\b")"},
      {"field code", "Z", "/a%f", "Name=Z", R"(Exec="/a%%f")"},
      // A name cannot add a line of its own.
      {"line break in the name", "Z\nHidden=true", "/z", R"(Name=Z\nHidden=true)", R"(Exec="/z")"},
      {"tab, return, backslash in the name", "a\tb\rc\\d", "/z", R"(Name=a\tb\rc\\d)", R"(Exec="/z")"},
      {"non-ASCII", "AI佐尔布", "/opt/佐尔布/z", "Name=AI佐尔布", R"(Exec="/opt/佐尔布/z")"},
  };
  for (const auto& c : cases) {
    Entry e{.file = "/unused", .executable = c.executable, .name = c.name};
    EXPECT_EQ(launch_at_login::desktop_entry(e), std::string("[Desktop Entry]\nType=Application\n") + c.name_line +
                                                     "\n" + c.exec_line +
                                                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n")
        << c.what;
  }
}

TEST_F(LaunchAtLogin, EnableWritesTheEntryAndDisableRemovesIt) {
  EXPECT_EQ(launch_at_login::current_state(entry), State::off);
  // Off while off: nothing to remove is no error.
  EXPECT_TRUE(launch_at_login::disable(entry));

  ASSERT_TRUE(launch_at_login::enable(entry));
  EXPECT_EQ(common::read_file(entry.file).value_or("(none)"), launch_at_login::desktop_entry(entry));
  EXPECT_FALSE(fs::exists(entry.file.native() + ".tmp"));
  EXPECT_EQ(launch_at_login::current_state(entry), State::on);
  // On again: the same entry.
  ASSERT_TRUE(launch_at_login::enable(entry));
  EXPECT_EQ(launch_at_login::current_state(entry), State::on);

  ASSERT_TRUE(launch_at_login::disable(entry));
  EXPECT_FALSE(fs::exists(entry.file));
  EXPECT_TRUE(fs::is_directory(entry.file.parent_path()));  // the folder is the desktop's, and stays
  EXPECT_EQ(launch_at_login::current_state(entry), State::off);
}

// Whoever could write the folder could add a program that starts at login:
// it is the user's alone, whatever the umask, also where it was wider.
TEST_F(LaunchAtLogin, TheFolderIsTheUsersAloneWhateverTheUmask) {
  const fs::path folder = entry.file.parent_path();
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "folder was 0777" : "folder made");
    fs::remove_all(folder);
    if (existed) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::all);
    }
    const mode_t old = ::umask(0);
    const auto enabled = launch_at_login::enable(entry);
    ::umask(old);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// Another program path, a name changed since, or the desktop's own marks:
// neither on nor off, and enabling writes exactly this entry again.
TEST_F(LaunchAtLogin, AnyOtherTextIsNeitherOnNorOff) {
  Entry renamed = entry;
  renamed.name = "Zorbu (old)";
  Entry moved = entry;
  moved.executable = "/opt/old/zorbu-desktop";
  const std::string ours = launch_at_login::desktop_entry(entry);
  for (const std::string& text : {launch_at_login::desktop_entry(renamed), launch_at_login::desktop_entry(moved),
                                  ours + "Hidden=true\n", std::string()}) {
    fs::create_directories(entry.file.parent_path());
    ASSERT_TRUE(common::write_file_replacing(entry.file, text));
    EXPECT_EQ(launch_at_login::current_state(entry), State::other) << text;
    ASSERT_TRUE(launch_at_login::enable(entry));
    EXPECT_EQ(launch_at_login::current_state(entry), State::on);
  }
}

TEST_F(LaunchAtLogin, WithoutItsOwnPathTheProgramWritesNothing) {
  entry.executable.clear();
  auto enabled = launch_at_login::enable(entry);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().code, EINVAL);
  EXPECT_FALSE(fs::exists(config / "autostart"));
}

// A file where the folder belongs: no entry can be there (off, and off is
// easy), but none can be written either.
TEST_F(LaunchAtLogin, AFileInPlaceOfTheFolder) {
  ASSERT_TRUE(common::write_file_replacing(config / "autostart", "not a folder"));
  EXPECT_EQ(launch_at_login::current_state(entry), State::off);
  EXPECT_TRUE(launch_at_login::disable(entry));
  auto enabled = launch_at_login::enable(entry);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().code == EEXIST || enabled.error().code == ENOTDIR) << enabled.error().log_text();
  EXPECT_EQ(common::read_file(config / "autostart").value_or(""), "not a folder");
}

// A folder in place of the entry: its state cannot be read, and it is not
// removed as if it were the entry.
TEST_F(LaunchAtLogin, AFolderInPlaceOfTheEntryIsAnErrorNotAState) {
  fs::create_directories(entry.file / "inside");
  auto state = launch_at_login::current_state(entry);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().code, EISDIR);
  auto disabled = launch_at_login::disable(entry);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().code, EISDIR);
  EXPECT_TRUE(fs::exists(entry.file / "inside"));
}

}  // namespace
