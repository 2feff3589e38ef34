// Opening with the default application, against XDG folders of the test's
// own: the only handler is a script that records the path it was given.
#include "platform/desktop_open.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/files.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

class DesktopOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path data = xdg / "data", config = xdg / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    // Written under a temporary name and renamed: the test sees the whole path or none.
    ASSERT_TRUE(common::write_file_replacing(
        xdg / "handler.sh",
        "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" " + testing_support::shell_quoted(opened) + "\n",
        0755));
    ASSERT_TRUE(common::write_file_replacing(data / "applications" / "zorbu-test-folders.desktop",
                                             "[Desktop Entry]\nType=Application\nName=Test folders\nExec=" +
                                                 (xdg / "handler.sh").native() + " %f\nMimeType=inode/directory;\n"));
    ASSERT_TRUE(common::write_file_replacing(config / "mimeapps.list",
                                             "[Default Applications]\ninode/directory=zorbu-test-folders.desktop\n"));
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", config.c_str(), 1);
  }

  // The path the handler was started with.
  std::string wait_for_handler() {
    if (!testing_support::eventually([&] { return fs::exists(opened); })) return "(handler never ran)";
    std::string path = common::read_file(opened).value_or("(unreadable)");
    fs::remove(opened);
    return path;
  }

  TempDir xdg;
  TempDir target;
  const fs::path opened = xdg / "opened";
};

// The path travels as a file URI and back: whatever bytes a name holds, the
// handler is given exactly that path, and no shell reads it on the way.
TEST_F(DesktopOpen, TheHandlerGetsExactlyThePath) {
  const char* names[] = {
      "plain",
      "blank and 'quotes' \"double\"",
      "#hash?query&amp",
      "100% %20 %f",
      "$HOME `id` $(id) ;|&<>",
      "佐尔布 é",
      "not UTF-8 \xff\xfe",
      "line\nbreak\ttab",
      "\\back\\slash",
  };
  for (const char* name : names) {
    const fs::path folder = target / name;
    ASSERT_TRUE(fs::create_directory(folder)) << name;
    auto opened_it = desktop_open::open_with_default_application(folder.native());
    ASSERT_TRUE(opened_it) << name << ": " << opened_it.error();
    EXPECT_EQ(wait_for_handler(), folder.native()) << name;
  }
}

// A type without a default application: the desktop's message, as valid
// text, even when the path itself is not.
TEST_F(DesktopOpen, NoDefaultApplicationIsTheDesktopsMessage) {
  for (const char* name : {"notes.zorbu-unknown", "bytes \xff.zorbu-unknown"}) {
    const fs::path file = target / name;
    ASSERT_TRUE(common::write_file_replacing(file, std::string("\x01\x02\x03", 3)));
    auto opened_it = desktop_open::open_with_default_application(file.native());
    ASSERT_FALSE(opened_it) << name;
    EXPECT_FALSE(opened_it.error().empty()) << name;
    EXPECT_TRUE(g_utf8_validate(opened_it.error().data(), static_cast<gssize>(opened_it.error().size()), nullptr))
        << opened_it.error();
  }
  EXPECT_FALSE(fs::exists(opened));
}

}  // namespace
