// The install tree as `cmake --install` lays it out: the program folder, and
// beside it the desktop entry and icons that make the program visible to the
// desktop, checked with desktop-file-validate and against the real window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/update.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "e2e/installed_program.hpp"
#include "peers/support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::run_shell;
using testing_support::shell_quoted;
using testing_support::TempDir;

fs::path install(const fs::path& prefix) {
  fs::path build = testing_support::bin_dir().parent_path();
  auto [out, code] = run_shell("cmake --install " + shell_quoted(build) + " --prefix " + shell_quoted(prefix) + " 2>&1");
  EXPECT_EQ(code, 0) << out;
  return prefix / "share/applications" / identity::file_name(".desktop");
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> entry_keys(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::string text = common::read_file(file).value_or("");
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (size_t eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The one quoted Exec argument, unescaped (file escapes, then quoting).
std::string exec_program(std::string exec) {
  std::string plain;
  for (size_t i = 0; i < exec.size(); ++i) plain += (exec[i] == '\\' && i + 1 < exec.size()) ? exec[++i] : exec[i];
  if (plain.size() < 2 || plain.front() != '"' || plain.back() != '"') return "";
  std::string out;
  for (size_t i = 1; i + 1 < plain.size(); ++i) {
    if (plain[i] == '\\' && i + 2 < plain.size()) ++i;
    else if (plain[i] == '%' && plain[i + 1] == '%') ++i;
    out += plain[i];
  }
  return out;
}

std::pair<unsigned, unsigned> png_size(const fs::path& file) {
  std::string png = common::read_file(file).value_or("");
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(Install, DesktopEntryAndIconsBesideTheProgramFolder) {
  TempDir dir;
  // A system prefix and the user's own; a prefix with characters that need quoting.
  for (fs::path prefix : {dir / "usr", dir / "home/.local", dir / "odd $dir%x"}) {
    fs::path entry = install(prefix);
    auto [problems, code] = run_shell("desktop-file-validate " + shell_quoted(entry) + " 2>&1");
    EXPECT_EQ(code, 0) << prefix << ": " << problems;
    EXPECT_EQ(problems, "") << prefix;
    auto keys = entry_keys(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "AI佐尔布");
    EXPECT_EQ(keys["Icon"], identity::kIdentifier);
    EXPECT_EQ(keys["StartupWMClass"], "Zorbu-desktop");
    fs::path program = exec_program(keys["Exec"]);
    EXPECT_EQ(program, prefix / "lib/zorbu-desktop/zorbu-desktop") << keys["Exec"];
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program;
    for (unsigned size : {16u, 24u, 32u, 48u, 64u, 128u, 256u}) {
      std::string px = std::to_string(size);
      fs::path icon = prefix / "share/icons/hicolor" / (px + "x" + px) / "apps" / identity::file_name(".png");
      EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
    }
  }
}

// An update swaps the program folder only; the entry keeps naming a program.
TEST(Install, UpdateLeavesTheEntryValid) {
  TempDir dir;
  fs::path prefix = dir / "usr";
  fs::path entry = install(prefix);
  fs::path folder = prefix / "lib/zorbu-desktop";
  fs::path tree = dir / "new";
  fs::create_directories(tree);
  ASSERT_TRUE(common::write_file_replacing(tree / "zorbu-desktop", "#!/bin/sh\n", 0755));
  auto [out, code] = run_shell("tar -C " + shell_quoted(tree) + " -czf " + shell_quoted(dir / "p.tar.gz") + " .");
  ASSERT_EQ(code, 0) << out;
  auto installed = update::install_package(*common::read_file(dir / "p.tar.gz"), folder, "zorbu-desktop");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(common::read_file(folder / "zorbu-desktop").value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(exec_program(entry_keys(entry)["Exec"]), folder / "zorbu-desktop");
  EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/48x48/apps" / identity::file_name(".png")));
  EXPECT_EQ(run_shell("desktop-file-validate " + shell_quoted(entry)).status, 0);
}

// Removing what the manifest lists removes every file the install made.
TEST(Install, ManifestListsEveryInstalledFile) {
  TempDir dir;
  fs::path prefix = dir / "usr";
  fs::path build = testing_support::bin_dir().parent_path();
  // As a component, so that the manifest is a file of this test's own while
  // other tests install from the same build.
  auto [out, code] = run_shell("cmake --install " + shell_quoted(build) + " --prefix " + shell_quoted(prefix) +
                               " --component Unspecified 2>&1");
  ASSERT_EQ(code, 0) << out;
  std::set<fs::path> listed;
  std::string manifest = common::read_file(build / "install_manifest_Unspecified.txt").value_or("");
  for (size_t at = 0; at < manifest.size();) {
    size_t nl = std::min(manifest.find('\n', at), manifest.size());
    if (nl > at) listed.insert(manifest.substr(at, nl - at));
    at = nl + 1;
  }
  std::set<fs::path> installed;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (!e.is_directory()) installed.insert(e.path());
  EXPECT_EQ(listed, installed);
  EXPECT_TRUE(listed.contains(prefix / "share/applications" / identity::file_name(".desktop")));
}

// The dock groups the window with the entry by its WM_CLASS.
TEST(Install, StartupWMClassIsTheMainWindowsClass) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  TempDir dir;
  fs::path prefix = dir / "home/.local";
  auto keys = entry_keys(install(prefix));
  fs::path program = exec_program(keys["Exec"]);
  pid_t pid = e2e::start_installed_program(program, dir);
  ASSERT_GT(pid, 0);

  // The window titled with the product name, among the program's windows.
  std::string wm_class;
  testing_support::eventually(
      [&] {
        auto [ids, code] = run_shell("xdotool search --pid " + std::to_string(pid) + " --name 'AI佐尔布' 2>/dev/null");
        if (code != 0 || ids.empty()) return false;
        auto [prop, ok] = run_shell("xprop -id " + ids.substr(0, ids.find('\n')) + " WM_CLASS");
        // WM_CLASS(STRING) = "instance", "class"
        size_t comma = prop.find("\", \"");
        if (ok == 0 && comma != std::string::npos) wm_class = prop.substr(comma + 4, prop.rfind('"') - comma - 4);
        return !wm_class.empty();
      },
      60s, 200ms);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(wm_class, keys["StartupWMClass"]);
}

}  // namespace
