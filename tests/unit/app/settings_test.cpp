#include "app/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/files.hpp"
#include "peers/support.hpp"

namespace {

using settings::Settings;

// A home folder of our own, so the default workspace root is known.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    old_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  void write(const std::string& bytes) { ASSERT_TRUE(common::write_file_replacing(file_, bytes)); }
  std::string read() { return common::read_file(file_).value_or("(unreadable)"); }

  testing_support::TempDir dir_;
  std::filesystem::path file_ = dir_ / "settings.json";
  std::optional<std::string> old_home_;
};

std::string text_of(const Settings& s) { return common::dump(settings::to_json(s)); }

TEST_F(SettingsTest, Load) {
  const std::string defaults = text_of(settings::defaults());
  EXPECT_EQ(defaults,
            R"({"autostart":false,"keep_tray_on_close":true,"notify_on_done":true,"workspace_root":"/home/tester/zorbu-workspace"})");
  struct Case {
    std::optional<std::string> file;  // none: no file
    std::string settings;             // empty: the defaults
    std::string error;                // empty: no load error
  } cases[] = {
      {{}, "", ""},
      {R"({"autostart": true})",
       R"({"autostart":true,"keep_tray_on_close":true,"notify_on_done":true,"workspace_root":"/home/tester/zorbu-workspace"})", ""},
      {R"({"workspace_root": "~/w", "notify_on_done": false})",
       R"({"autostart":false,"keep_tray_on_close":true,"notify_on_done":false,"workspace_root":"~/w"})", ""},
      {R"({"autostart": true, "theme": {"dark": [1]}})",
       R"({"autostart":true,"keep_tray_on_close":true,"notify_on_done":true,"workspace_root":"/home/tester/zorbu-workspace"})", ""},
      {"[true, false]",
       R"({"autostart":true,"keep_tray_on_close":false,"notify_on_done":true,"workspace_root":"/home/tester/zorbu-workspace"})", ""},
      {R"([true, false, false, "/w"])",
       R"({"autostart":true,"keep_tray_on_close":false,"notify_on_done":false,"workspace_root":"/w"})", ""},
      {"{\"autostart\": true}\r\n\t \n",
       R"({"autostart":true,"keep_tray_on_close":true,"notify_on_done":true,"workspace_root":"/home/tester/zorbu-workspace"})", ""},
      // unusable files: the defaults and the reader's message
      {"", "", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "", "expected value at line 1 column 1"},
      {R"({"autostart": null})", "", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"autostart": true, "autostart": false})", "", "duplicate field `autostart` at line 1 column 31"},
      {R"({"workspace_root": 5})", "", "invalid type: integer `5`, expected path string at line 1 column 20"},
      {R"([true, false, false, "/w", 1])", "", "trailing characters at line 1 column 28"},
      {R"({"autostart": true} x)", "", "trailing characters at line 1 column 21"},
      {R"("on")", "", "invalid type: string \"on\", expected struct Settings at line 1 column 4"},
      {"{\n  \"autostart\": true,\n", "", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file_);
    if (c.file) write(*c.file);
    auto store = settings::load_settings(file_);
    EXPECT_EQ(text_of(settings::snapshot(*store)), c.settings.empty() ? defaults : c.settings)
        << c.file.value_or("(no file)");
    EXPECT_EQ(store->load_error().value_or(""), c.error) << c.file.value_or("(no file)");
  }
  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);  // a folder where the file should be
  auto store = settings::load_settings(file_);
  EXPECT_EQ(store->load_error(), "Is a directory (os error 21)");
  EXPECT_EQ(text_of(settings::snapshot(*store)), defaults);
}

TEST_F(SettingsTest, SaveWritesTheWholeFileInKeyOrder) {
  auto nested = dir_ / "data" / "app" / "settings.json";  // folders do not exist yet
  std::filesystem::create_directories(nested.parent_path());
  ASSERT_TRUE(common::write_file_replacing(nested, R"({"theme": "dark", "notify_on_done": true, "autostart": true})"));
  auto store = settings::load_settings(nested);
  ASSERT_FALSE(store->load_error());
  std::filesystem::remove_all(dir_ / "data");

  auto saved = settings::apply_patch(*store, *settings::read_patch(json::parse(R"({"notify_on_done": false})")));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(text_of(*saved),
            R"({"autostart":true,"keep_tray_on_close":true,"notify_on_done":false,"workspace_root":"/home/tester/zorbu-workspace"})");
  EXPECT_EQ(common::read_file(nested).value_or(""),
            "{\n  \"autostart\": true,\n  \"keep_tray_on_close\": true,\n  \"notify_on_done\": false,\n"
            "  \"workspace_root\": \"/home/tester/zorbu-workspace\"\n}");
  EXPECT_FALSE(std::filesystem::exists(nested.string() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the user's settings are theirs alone";

  // The root is written as given, escaped as JSON escapes it; the other values stay.
  ASSERT_TRUE(settings::set_workspace_root(*store, "/w/\"q\"\\b\tc/\xE4\xB8\xAD"));
  EXPECT_EQ(common::read_file(nested).value_or(""),
            "{\n  \"autostart\": true,\n  \"keep_tray_on_close\": true,\n  \"notify_on_done\": false,\n"
            "  \"workspace_root\": \"/w/\\\"q\\\"\\\\b\\tc/\xE4\xB8\xAD\"\n}");
  EXPECT_EQ(settings::load_settings(nested)->load_error(), std::nullopt);
  EXPECT_EQ(settings::snapshot(*settings::load_settings(nested)).workspace_root, "/w/\"q\"\\b\tc/\xE4\xB8\xAD");

  // A patch with nothing to change (the root is no patch key) still rewrites the file.
  std::filesystem::remove(nested);
  auto unchanged = settings::read_patch(json::parse(R"({"workspace_root": "/elsewhere", "autostart": null})"));
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(settings::apply_patch(*store, *unchanged));
  EXPECT_EQ(settings::snapshot(*settings::load_settings(nested)).workspace_root, "/w/\"q\"\\b\tc/\xE4\xB8\xAD");
}

TEST_F(SettingsTest, FailedSaveLeavesMemoryAndFileUnchanged) {
  const auto keep = settings::Patch{.autostart = true};
  {
    // The data folder is a regular file: the folder cannot be made.
    auto blocker = dir_ / "data";
    ASSERT_TRUE(common::write_file_replacing(blocker, "not a folder"));
    auto store = settings::load_settings(blocker / "settings.json");
    auto saved = settings::apply_patch(*store, keep);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Not a directory (os error 20)");
    EXPECT_FALSE(settings::snapshot(*store).autostart);
    EXPECT_EQ(common::read_file(blocker).value_or(""), "not a folder");
  }
  {
    // The file exists but the temporary beside it cannot be written: the old file stays whole.
    write(R"({"notify_on_done": false})");
    std::filesystem::create_directory(file_.string() + ".tmp");
    auto store = settings::load_settings(file_);
    auto saved = settings::apply_patch(*store, keep);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(settings::snapshot(*store).autostart);
    EXPECT_EQ(read(), R"({"notify_on_done": false})");
  }
  {
    auto store = settings::load_settings(dir_ / "other.json");
    auto saved = settings::set_workspace_root(*store, "/w/\xFF");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(settings::snapshot(*store).workspace_root, "/home/tester/zorbu-workspace");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "other.json"));
  }
}

TEST(SettingsPatch, Reading) {
  struct Case { const char* patch; const char* result; } cases[] = {
      {"{}", "- - -"},
      {R"({"autostart": true, "notify_on_done": false, "x": 1})", "1 - 0"},
      {R"({"autostart": null, "keep_tray_on_close": false})", "- 0 -"},
      {"[true, null, false]", "1 - 0"},
      {R"({"autostart": "x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"keep_tray_on_close": 1})", "invalid type: integer `1`, expected a boolean"},
      {"[true]", "invalid length 1, expected struct Patch with 3 elements"},
      {"[true, null, false, true]", "invalid length 4, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct Patch"},
      {"null", "invalid type: null, expected struct Patch"},
  };
  auto show = [](const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; };
  for (const auto& c : cases) {
    auto p = settings::read_patch(json::parse(c.patch));
    std::string got = p ? std::string(show(p->autostart)) + " " + show(p->keep_tray_on_close) + " " +
                              show(p->notify_on_done)
                        : p.error();
    EXPECT_EQ(got, c.result) << c.patch;
  }
}

}  // namespace
