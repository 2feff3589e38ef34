// "window.capture" against real X11 windows of a helper program under Xvfb
// and the test desktop's window manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "jobs/proctree.hpp"
#include "ops/fsops.hpp"
#include "ops/window_capture.hpp"
#include "peers/support.hpp"
#include "peers/window_helper.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WindowHelper;

// A copy of the window helper at a path of the test's own, so parallel tests
// never see each other's windows.
fs::path helper_copy(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path exe = dir / "x11_windows";
  fs::copy_file(testing_support::bin_dir() / "x11_windows", exe);
  return exe;
}

struct Decoded {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgba;
  std::array<unsigned char, 3> at(unsigned x, unsigned y) const {
    const unsigned char* p = &rgba[(std::size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& b64) {
  auto bytes = fsops::base64_decode(b64);
  EXPECT_TRUE(bytes.has_value());
  Decoded d;
  if (!bytes) return d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes->data(), bytes->size()));
  img.format = PNG_FORMAT_RGBA;
  d.width = img.width;
  d.height = img.height;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr));
  return d;
}

// Other tests share the display and may raise their windows over ours while
// we capture (covered parts read black): take a few shots until `ok` holds.
template <class Ok>
json capture_until(const json& params, Ok ok) {
  // A loaded machine may take seconds to map and paint the helper's windows.
  json r;
  testing_support::eventually(
      [&] {
        auto got = wincapture::capture_window(params);
        r = got ? *got : json(got.error());
        return !got || (r.value("captured", false) && ok(r));
      },
      std::chrono::seconds(30));
  return r;
}

json call(const json& params) {
  auto r = wincapture::capture_window(params);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(json());
}

TEST(WindowCapture, FaultsOfThePathAreErrorReplies) {
  TempDir dir;
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {json(nullptr), "missing path"},
      {json::object(), "missing path"},
      {json{{"path", 7}}, "missing path"},
      {json{{"path", "apps/tool.exe"}}, "path must be absolute: apps/tool.exe"},
      {json{{"path", (dir / "absent").string()}}, "ENOENT: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = wincapture::capture_window(c.params);
    ASSERT_FALSE(r.has_value()) << c.params.dump();
    EXPECT_EQ(r.error(), c.error) << c.params.dump();
  }
}

TEST(WindowCapture, ReasonsWithoutAnyWindow) {
  TempDir dir;
  fs::create_directories(dir / "Tools");
  fs::create_directories(dir / "Idle.App");
  fs::path idle = helper_copy(dir / "idle");
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {dir / "Tools", "not_a_program"},
      {dir / "Idle.App", "not_running"},  // a bundle folder is accepted
      {idle, "not_running"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call({{"path", c.path.string()}}), wincapture::not_captured(c.reason)) << c.path;
}

TEST(WindowCapture, PathPrefixMatchesWholePiecesIgnoringCase) {
  struct Case {
    const char* candidate;
    const char* target;
    bool match;
  } cases[] = {
      {"C:\\Apps\\Tool\\tool.exe", "c:/apps/tool", true},
      {"C:\\Apps\\Tool\\tool.exe", "C:\\Apps\\Tool\\tool.exe", true},
      {"C:\\Apps\\Tool\\tool.exe", "C:\\Apps\\To", false},
      {"/opt/Viewer.APP/bin/viewer", "//opt//viewer.app/", true},
      {"/opt/ÄPFEL/bin", "/opt/äpfel", true},
      {"/opt/tool", "/opt/tool/bin", false},
      {"/opt/tool", "/", false},
      {"/opt/tool", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wincapture::path_prefix_match(c.candidate, c.target), c.match) << c.candidate << " / " << c.target;
}

TEST(WindowCapture, TheLargestUsableWindowIsCapturedWithItsPixelsAndTitle) {
  TempDir dir;
  fs::path exe = helper_copy(dir / "app");
  WindowHelper windows(exe, {"120x90:00ff00:-:small", "320x240:ff0000:-:大窗口 big", "400x300:0000ff:iconic:minimised",
                        "40x40:ffff00:-:tiny"});
  const std::array<unsigned char, 3> red{255, 0, 0};
  json r = capture_until({{"path", exe.string()}}, [&](const json& reply) {
    Decoded p = decode(reply["png_b64"].get<std::string>());
    return p.at(p.width / 2, p.height * 3 / 4) == red && p.at(p.width / 2, p.height / 2 + (p.height - 240) / 2) == red;
  });
  ASSERT_EQ(r["captured"], true) << r.dump();
  EXPECT_EQ(r["title"], "大窗口 big");
  Decoded png = decode(r["png_b64"].get<std::string>());
  EXPECT_EQ(png.width, r["width"]);
  EXPECT_EQ(png.height, r["height"]);
  // The frame of the window manager may add a border and a title bar.
  EXPECT_GE(png.width, 320u);
  EXPECT_GE(png.height, 240u);
  EXPECT_LT(png.width, 400u);
  EXPECT_LT(png.height, 300u);
  auto centre = png.at(png.width / 2, png.height / 2 + (png.height - 240) / 2);
  EXPECT_EQ(centre, (std::array<unsigned char, 3>{255, 0, 0}));
  EXPECT_EQ(png.at(png.width / 2, png.height * 3 / 4), red);
}

TEST(WindowCapture, SmallOrMinimisedWindowsGiveNoWindow) {
  TempDir dir;
  fs::path exe = helper_copy(dir / "app");
  WindowHelper windows(exe, {"40x40:ffff00:-:tiny", "300x200:0000ff:iconic:minimised"});
  EXPECT_EQ(call({{"path", exe.string()}}), wincapture::not_captured("no_window"));
}

TEST(WindowCapture, BundleFolderMatchesItsProgramsAndAnUntitledWindowHasAnEmptyTitle) {
  TempDir dir;
  fs::path exe = helper_copy(dir / "Viewer.APP" / "bin");
  WindowHelper windows(exe, {"200x150:00ffff:-:"});
  const std::array<unsigned char, 3> cyan{0, 255, 255};
  json r = capture_until({{"path", (dir / "Viewer.APP").string()}}, [&](const json& reply) {
    Decoded p = decode(reply["png_b64"].get<std::string>());
    return p.at(p.width / 2, p.height * 3 / 4) == cyan && p.at(p.width / 2, p.height / 2) == cyan;
  });
  ASSERT_EQ(r["captured"], true) << r.dump();
  EXPECT_EQ(r["title"], "");
  Decoded png = decode(r["png_b64"].get<std::string>());
  EXPECT_EQ(png.at(png.width / 2, png.height * 3 / 4), cyan);
}

// Programs are mostly started through a link (the system's executable is the
// link's target) or a launcher script that execs the real program under its
// own name: the path the user names is found either way.
TEST(WindowCapture, ProgramsStartedThroughALinkOrALauncherAreFoundByThatPath) {
  TempDir dir;
  fs::path real = helper_copy(dir / "real");
  fs::create_directories(dir / "bin");
  fs::create_symlink(real, dir / "bin" / "viewer");
  fs::path launcher = dir / "launch" / "viewer";
  fs::create_directories(launcher.parent_path());
  std::ofstream(launcher) << "#!/bin/bash\nexec -a \"$0\" '" << real.string() << "' \"$@\"\n";
  fs::permissions(launcher, fs::perms::owner_all);
  struct Case {
    fs::path started;
    std::string argv0;
  } cases[] = {
      {dir / "bin" / "viewer", "viewer"},  // found on PATH: argv[0] says nothing
      {launcher, ""},
  };
  for (const auto& c : cases) {
    WindowHelper windows(c.started, {"200x150:ff00ff:-:through"}, c.argv0);
    json r = capture_until({{"path", c.started.string()}}, [](const json&) { return true; });
    EXPECT_EQ(r["captured"], true) << c.started << " " << r.dump();
    EXPECT_EQ(r.value("title", ""), "through") << c.started;
  }
}

// A program's _NET_WM_PID is its own word: one in a container names its pid
// there (often 2), and any program may name another's. The X server knows
// which process is on the other end of each connection.
// A program that a job started is this computer's like any other: its
// window is found by its path.
TEST(WindowCapture, AProgramStartedInAProcessTreeIsFound) {
  TempDir dir;
  const fs::path exe = helper_copy(dir / "tree");
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  common::UniqueFd keep_open(input[1]);  // the helper runs until its input ends
  auto child = proctree::spawn_in_job({.program = exe,
                                       .args = {"200x150:00ff00:-:in a tree"},
                                       .env = userenv::process_env(),
                                       .stdin_fd = common::UniqueFd(input[0])});
  ASSERT_TRUE(child) << child.error();
  json r = capture_until({{"path", exe.string()}}, [](const json&) { return true; });
  EXPECT_EQ(r["captured"], true) << r.dump();
  EXPECT_EQ(r.value("title", ""), "in a tree");
}

TEST(WindowCapture, WindowsBelongToTheProcessTheServerKnowsNotToThePidTheyClaim) {
  TempDir dir;
  fs::path other = helper_copy(dir / "other");
  WindowHelper idle(other, {});  // a running program without windows
  fs::path exe = helper_copy(dir / "app");
  for (const std::string& claim : {std::string("2"), std::to_string(idle.pid())}) {
    WindowHelper windows(exe, {"200x150:ff8000:pid=" + claim + ":claimed"});
    json r = capture_until({{"path", exe.string()}}, [](const json&) { return true; });
    EXPECT_EQ(r["captured"], true) << "claim " << claim << ": " << r.dump();
    EXPECT_EQ(r.value("title", ""), "claimed") << "claim " << claim;
    EXPECT_EQ(call({{"path", other.string()}}), wincapture::not_captured("no_window")) << "claim " << claim;
  }
}

}  // namespace
