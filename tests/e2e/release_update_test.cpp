// A whole update from outside: scripts/release packs and signs the built
// program with a key of the test, a local HTTP server serves the manifest and
// the package, and the updater checks, downloads, verifies, swaps an installed
// program folder and starts the new program. The program's own wiring of the
// updater (its build-time origin and key) is left out: the check and install
// run here with the origin and key of the test, and with the installed
// version taken as 0.2.6, so that the release of this build counts as newer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/update.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"
#include "e2e/installed_program.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::run_shell;
using testing_support::shell_quoted;
using testing_support::TempDir;

std::string base64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

TEST(ReleaseUpdate, ReleasedPackageInstallsAndStarts) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  ASSERT_GE(sodium_init(), 0);
  TempDir dir;
  fs::path build = testing_support::bin_dir().parent_path();
  ASSERT_EQ(run_shell("minisign -G -W -p " + shell_quoted(dir / "k.pub") + " -s " + shell_quoted(dir / "k.key") + " >/dev/null").status, 0);

  peers::HttpPeer peer;
  fs::path out = dir / "release";
  auto [printed, code] = run_shell("BUILD_DIR=" + shell_quoted(build) + " " + shell_quoted(testing_support::source_dir() / "scripts/release") +
                                 " --no-build " + shell_quoted(dir / "k.key") + " " + peer.url("/desktop") + " " + shell_quoted(out) + " 2>&1");
  ASSERT_EQ(code, 0) << printed;
  fs::path package = printed.substr(0, printed.find('\n'));
  ASSERT_TRUE(fs::exists(package)) << printed;
  peer.route("/desktop/latest.json", peers::HttpResponse::text(*common::read_file(out / "latest.json"), "application/json"));
  peer.route("/desktop/" + package.filename().string(),
             peers::HttpResponse::text(*common::read_file(package), "application/octet-stream"));

  // The installed program folder, with a file the release does not have.
  fs::path prefix = dir / "usr";
  ASSERT_EQ(run_shell("cmake --install " + shell_quoted(build) + " --prefix " + shell_quoted(prefix) + " >/dev/null 2>&1").status, 0);
  fs::path folder = prefix / "lib/zorbu-desktop";
  ASSERT_TRUE(common::write_file_replacing(folder / "old-only", "from the old version"));

  update::Config config;
  config.origin = peer.origin();
  config.pubkey = base64(*common::read_file(dir / "k.pub"));
  config.current_version = "0.2.6";
  std::vector<std::string> events;
  auto info = update::update_check(config, [&](const std::string& e, const json&) { events.push_back(e); });
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["version"], identity::kVersion);
  EXPECT_EQ(events, std::vector<std::string>{"desktop://update"});

  TempDir home;
  pid_t started = -1;
  fs::path relaunched;
  auto done = update::update_install(config, {folder, "zorbu-desktop"}, [&](const fs::path& program) {
    relaunched = program;
    started = e2e::start_installed_program(program, home);
  });
  ASSERT_FALSE(done);  // the relaunch here returns instead of ending the process
  EXPECT_EQ(relaunched, folder / "zorbu-desktop");
  EXPECT_FALSE(fs::exists(folder / "old-only"));
  EXPECT_TRUE(fs::exists(folder / "zorbu-keeper"));
  ASSERT_GT(started, 0);

  // The new program shows its main window.
  const bool shown = testing_support::eventually(
      [&] {
        auto [ids, found] = run_shell("xdotool search --onlyvisible --pid " + std::to_string(started) +
                                      " --name 'AI佐尔布' 2>/dev/null");
        return found == 0 && !ids.empty();
      },
      60s, 200ms);
  ::kill(started, SIGKILL);
  ::waitpid(started, nullptr, 0);
  EXPECT_TRUE(shown) << "the new program showed no window";
}

}  // namespace
