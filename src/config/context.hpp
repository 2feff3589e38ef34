#pragma once
// Everything fixed at build time that the shell needs before it starts: the
// application configuration, package information, offline page, default
// window icon and access tables, assembled into one `Context`.
//
// Start-up (lib::run) calls `context::run_on_context_thread(assets::EmbeddedAssets::builtin())`
// once, before the shell exists, and hands the result to the shell builder.
// The builder reads no file or environment: the same build yields the same
// record, apart from the icon's pixels.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/url.hpp"
#include "config/acl.hpp"
#include "config/assets.hpp"
#include "config/embedded_data.hpp"

namespace context {

// Semantic version (major.minor.patch[-pre][+build]).
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata
  std::string text() const;
  bool operator==(const SemVer&) const = default;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// Precedence: <0, 0, >0. Build metadata does not count; a pre-release sorts below its release.
int compare(const SemVer& a, const SemVer& b);

struct SecurityConfig {
  std::string csp;                      // "default-src 'self'; connect-src ipc: http://ipc.localhost"
  std::optional<std::string> dev_csp;   // absent
  bool freeze_prototype = false;
  bool csp_modification_allowed = true;  // the shell adds its hash sources to served HTML
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;  // none: start-up adds its own
};

struct AppConfig {
  std::string product_name;  // "AI佐尔布"
  std::string version;       // "0.2.7"
  std::string identifier;    // build setting ZORBU_IDENTIFIER
  bool global_api = false;   // no global API object in pages
  SecurityConfig security;
  common::Url dev_url;       // the local development server (unused by release builds)
  std::string frontend_dist; // "../dist", served from EmbeddedAssets under the app scheme
  std::vector<std::string> bundle_icons;
  std::map<std::string, ojson> plugins;  // only "updater"

  const ojson* plugin(std::string_view name) const;
  std::string updater_pubkey() const;        // base64 of a Minisign public-key file
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct Image {
  std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

struct Context {
  AppConfig app_config;
  PackageInfo package_info;
  std::optional<std::vector<std::uint8_t>> app_icon;   // absent
  std::optional<Image> default_window_icon;            // absent when the icon resource fails
  std::optional<Image> tray_icon;                      // absent
  acl::Authority access_authority;
  std::unique_ptr<assets::EmbeddedAssets> assets;
  std::optional<std::vector<std::string>> global_api_scripts;  // absent
};

inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kVersionText = "0.2.7";
inline constexpr std::string_view kWindowPattern = "main";
inline constexpr int kIconSize = 32;  // the standard icon size; X11 has no system metric for it
inline constexpr std::size_t kContextStack = 8u << 20;

// The constants the builder parses, and where it reports the icon warning:
// replaceable so tests can drive the failure paths.
struct BuildOptions {
  std::string_view dev_url = kDevUrl;
  std::string_view version = kVersionText;
  std::string_view window_pattern = kWindowPattern;
  std::span<const embedded_data::Icon> icon_resource{embedded_data::kIcons, embedded_data::kIconCount};
  std::function<void(const std::string&)> warn;  // default: a line on standard error
};

// A failed unwrap while building: the message is the whole panic text.
struct Panic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Assembles the Context; throws Panic when a constant does not parse.
Context build_generated_context(assets::EmbeddedAssets assets, const BuildOptions& options = {});

// The default window icon at `size` from a set of PNG images, or the reason it failed.
std::expected<Image, std::string> load_icon(std::span<const embedded_data::Icon> resource, int size);

// Runs the builder on its own thread with an 8 MiB stack (`stack` for tests)
// and joins it. The error is what start-up writes before it ends the process.
std::expected<Context, std::string> build_on_context_thread(assets::EmbeddedAssets assets,
                                                           BuildOptions options = {},
                                                           std::size_t stack = kContextStack);

// As above, for start-up: a failure writes the message to standard error and
// ends the process with exit status 101; nothing else runs.
Context run_on_context_thread(assets::EmbeddedAssets assets, BuildOptions options = {},
                              std::size_t stack = kContextStack);

// The Content-Security-Policy header for a file the app scheme serves: the
// configured policy, and for HTML pages the page's hash sources added to
// "script-src"/"style-src" beside 'self'.
std::string page_csp(const AppConfig& config, const assets::EmbeddedAssets& assets, std::string_view path);

}  // namespace context
