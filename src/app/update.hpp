#pragma once
// Updates: the manifest check on the download origin, Minisign verification of
// the package, unpacking it beside the install tree and swapping it in, and the
// background task that checks hourly.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace boost::asio {
class io_context;
}
namespace state {
class Hub;
}
namespace context {
struct AppConfig;
}
namespace commands {
class Dispatcher;
}

namespace update {

// Where releases are published: the build setting ZORBU_DOWNLOAD_ORIGIN,
// fixed in the program; tests hand another origin in through `Config`.
inline constexpr std::string_view kDownloadOrigin = ZORBU_DOWNLOAD_ORIGIN;
inline constexpr std::string_view kManifestPath = "/desktop/latest.json";
// The largest body a check or a download reads (ZORBU_UPDATE_MAX_MIB).
inline constexpr unsigned long long kMaxDownloadBytes = 1024ull * 1024 * ZORBU_UPDATE_MAX_MIB;

// A stalled server must not hang a check or a command for good, nor a huge
// one fill the memory.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::seconds stall_time{60};  // aborts when under 1 byte/s for this long
  unsigned long long max_bytes = kMaxDownloadBytes;
};

struct Config {
  std::string origin{kDownloadOrigin};
  std::string pubkey;                  // base64 of a Minisign public-key file
  std::string current_version;         // defaults to the program's version when empty
  std::vector<std::string> targets;    // manifest platform keys; empty: target_keys()
  HttpLimits limits;
};

// The program's own settings: the download origin, the configured public key,
// the package version.
Config default_config(const context::AppConfig& app);

// "linux-x86_64" on this machine.
std::vector<std::string> target_keys();

// The manifest URL of `config`; the URL parser's message when it is no URL.
std::expected<std::string, std::string> endpoint(const Config& config);

// Whether the updater may fetch `url`, reached from a URL of scheme `from`
// (empty for the first request): https, or http to this computer only, and
// never http after https. The refusal's text otherwise.
std::expected<void, std::string> check_url(std::string_view url, std::string_view from = {});

// ---- manifest check ---------------------------------------------------------
struct Release {
  std::string version;               // semantic-version text
  std::optional<std::string> notes;
  std::string url;                   // package download URL
  std::string signature;             // base64 of the Minisign signature file
};

// Reads a manifest body: the release when its version is greater than
// `current`, nothing when it is not, or the error text.
std::expected<std::optional<Release>, std::string> parse_manifest(
    std::string_view body, std::string_view current, const std::vector<std::string>& targets);

// One GET of the manifest.
std::expected<std::optional<Release>, std::string> check(const Config& config);

// `UpdateInfo`: {"version", "notes"} in that order, or null for no update.
ojson update_info(const std::optional<Release>& release);

// Notes split at line ends, each line trimmed, empty lines dropped.
std::vector<std::string> release_note_lines(std::optional<std::string_view> notes);

// ---- signature --------------------------------------------------------------
// Checks `data` against a Minisign signature (base64 of the signature file)
// with a public key (base64 of the public-key file), then requires the
// trusted comment's "version:" field to name `version`.
std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  std::string_view pubkey, std::string_view version);

// ---- package ----------------------------------------------------------------
// Unpacks a .tar.gz into the existing empty folder `dest`. Members that would
// land outside it (absolute names, "..", paths through links, links pointing
// out) are refused.
std::expected<void, std::string> unpack_package(std::string_view package,
                                                const std::filesystem::path& dest);

// Unpacks the package into a sibling staging folder of `install_dir`, checks
// that it holds `program`, and swaps it in atomically. Returns the path of the
// new program. On failure the install tree is untouched.
std::expected<std::filesystem::path, std::string> install_package(
    std::string_view package, const std::filesystem::path& install_dir, const std::string& program);

// Starts the installed program in place of this process; returns only when
// it could not.
using Relaunch = std::function<void(const std::filesystem::path& program)>;

struct InstallTarget {
  std::filesystem::path install_dir;  // the folder the program runs from
  std::string program;                // its file name in that folder
};
// The folder of /proc/self/exe and the program's name in it.
InstallTarget running_install();

// ---- page commands ----------------------------------------------------------
using Emit = std::function<void(const std::string& event, const json& payload)>;

// `update_check`: one check; on success emits "desktop://update" and returns
// the same payload.
std::expected<ojson, std::string> update_check(const Config& config, const Emit& emit);

// `update_install`: check, download, verify, install, relaunch. Returns only
// with an error text, or if `relaunch` returns.
std::expected<void, std::string> update_install(const Config& config, const InstallTarget& target,
                                                const Relaunch& relaunch);

// What the two page commands need: the settings, the page's event channel,
// the tree to replace and the shell's relaunch.
struct CommandDeps {
  Config config;
  Emit emit;
  InstallTarget target;
  Relaunch relaunch;
};
// Adds `update_check` and `update_install` (both asynchronous).
void add_update_commands(commands::Dispatcher& dispatcher, CommandDeps deps);

// ---- watch task -------------------------------------------------------------
struct WatchOptions {
  Config config;
  Emit emit;                                            // "desktop://update"
  std::function<void(const std::string& detail)> warn;  // "warn" entry, method "update_check"
  std::chrono::milliseconds first_delay{30'000};
  std::chrono::milliseconds interval{3'600'000};        // counted from the end of a check
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void stop() = 0;
};

// Starts the hourly check on `io`; checks run on the blocking pool.
std::shared_ptr<Watcher> update_watch_task(boost::asio::io_context& io, WatchOptions options);

// The start-up form: failed checks become "warn" entries with the method
// "update_check" in the hub's activity log; results go to the page by `emit`.
std::shared_ptr<Watcher> update_watch_task(boost::asio::io_context& io,
                                           std::shared_ptr<state::Hub> hub, Emit emit,
                                           Config config,
                                           std::chrono::milliseconds first_delay = std::chrono::seconds(30),
                                           std::chrono::milliseconds interval = std::chrono::seconds(3600));

}  // namespace update
