#include "config/context.hpp"

#include <png.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/error.hpp"
#include "common/text.hpp"

namespace context {
namespace {

constexpr std::string_view kProductName = "AI佐尔布";
constexpr std::string_view kPolicy = "default-src 'self'; connect-src ipc: http://ipc.localhost";
constexpr std::string_view kAuthors = "you";
constexpr std::string_view kDescription = "AI佐尔布";
constexpr std::string_view kPackageName = "zorbu-desktop";
constexpr std::string_view kUpdaterPubkey = ZORBU_UPDATER_PUBKEY;

using common::ascii::is_digit;
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::string debug_text(std::string_view message) { return "Error(\"" + std::string(message) + "\")"; }

template <class T>
T unwrap(std::expected<T, std::string> result) {
  if (!result) throw Panic("called `Result::unwrap()` on an `Err` value: " + debug_text(result.error()));
  return std::move(*result);
}

std::expected<std::uint64_t, std::string> number(std::string_view& s, std::string_view what) {
  size_t n = 0;
  while (n < s.size() && is_digit(s[n])) ++n;
  if (n == 0) {
    if (s.empty()) return std::unexpected("unexpected end of input while parsing " + std::string(what));
    return std::unexpected("unexpected character '" + std::string(1, s[0]) + "' while parsing " + std::string(what));
  }
  if (n > 1 && s[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what));
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
  if (ec != std::errc{}) return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
  s.remove_prefix(n);
  return v;
}

std::expected<std::vector<std::string>, std::string> identifiers(std::string_view s, bool numeric_rule,
                                                                 std::string_view what) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    for (char c : id)
      if (!is_ident_char(c))
        return std::unexpected("unexpected character '" + std::string(1, c) + "' in " + std::string(what));
    bool numeric = std::all_of(id.begin(), id.end(), is_digit);
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0')
      return std::unexpected("invalid leading zero in " + std::string(what));
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::text() const {
  std::string t = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (size_t i = 0; i < pre.size(); ++i) t += (i ? "." : "-") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) t += (i ? "." : "+") + build[i];
  return t;
}

std::expected<SemVer, std::string> parse_semver(std::string_view s) {
  if (s.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer v;
  const char* names[] = {"major version number", "minor version number", "patch version number"};
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(s, names[i]);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    if (i < 2) {
      if (s.empty()) return std::unexpected("unexpected end of input while parsing " + std::string(names[i + 1]));
      if (s[0] != '.')
        return std::unexpected("unexpected character '" + std::string(1, s[0]) + "' after " + names[i]);
      s.remove_prefix(1);
    }
  }
  std::string_view pre, build;
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (build.empty()) return std::unexpected(std::string("empty identifier segment in build metadata"));
  }
  if (!s.empty()) {
    if (s[0] != '-')
      return std::unexpected("unexpected character '" + std::string(1, s[0]) + "' after patch version number");
    pre = s.substr(1);
    auto ids = identifiers(pre, true, "pre-release identifier");
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (!build.empty()) {
    auto ids = identifiers(build, false, "build metadata");
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto three = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return three(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool xn = std::all_of(x.begin(), x.end(), is_digit), yn = std::all_of(y.begin(), y.end(), is_digit);
    int c;
    if (xn && yn) c = x.size() != y.size() ? three(x.size(), y.size()) : three(x, y);
    else if (xn != yn) c = xn ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    else c = three(x, y);
    if (c) return c;
  }
  return three(a.pre.size(), b.pre.size());
}

const ojson* AppConfig::plugin(std::string_view name) const {
  auto it = plugins.find(std::string(name));
  return it == plugins.end() ? nullptr : &it->second;
}

std::string AppConfig::updater_pubkey() const {
  const ojson* u = plugin("updater");
  return u && u->contains("pubkey") ? (*u)["pubkey"].get<std::string>() : std::string();
}

std::expected<Image, std::string> load_icon(std::span<const embedded_data::Icon> resource, int size) {
  const embedded_data::Icon* found = nullptr;
  for (const auto& icon : resource)
    if (icon.size == size) found = &icon;
  if (!found) return std::unexpected("no " + std::to_string(size) + "x" + std::to_string(size) + " image in the icon resource");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, found->png.data(), found->png.size()))
    return std::unexpected(std::string(image.message));
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(why);
  }
  return out;
}

Context build_generated_context(assets::EmbeddedAssets assets, const BuildOptions& options) {
  // 1. Configuration.
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersionText;
  config.identifier = ZORBU_IDENTIFIER;
  config.security.csp = kPolicy;
  config.dev_url = unwrap(common::Url::parse(options.dev_url));
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  ojson updater = ojson::object();
  updater["pubkey"] = std::string(kUpdaterPubkey);
  updater["requireSignedVersion"] = true;
  config.plugins.emplace("updater", std::move(updater));

  // 2. Asset table, owned from here on.
  auto owned_assets = std::make_unique<assets::EmbeddedAssets>(std::move(assets));

  // 3. Default window icon: the only step whose failure is absorbed.
  std::optional<Image> icon;
  if (auto loaded = load_icon(options.icon_resource, kIconSize)) {
    icon = std::move(*loaded);
  } else {
    std::string line = "failed to load the default window icon from the application icon resource: " + loaded.error();
    if (options.warn) options.warn(line);
    else std::cerr << "warn: " << line << std::endl;
  }

  // 4. Package information.
  std::string version_text(options.version);
  PackageInfo package{std::string(kProductName), unwrap(parse_semver(version_text)), kAuthors, kDescription,
                      kPackageName};

  // 5-7. Manifests, the resolved table of the program's own pages, the authority.
  acl::Tables tables = acl::builtin_tables();
  tables.local_page.windows = {std::string(options.window_pattern)};
  acl::ResolvedAccess resolved = unwrap(acl::resolve_capability(tables.manifests, tables.local_page));
  resolved.app_command_check = true;
  acl::Authority authority(std::move(tables.manifests), std::move(resolved));

  // 8. The record.
  return Context{std::move(config), std::move(package), std::nullopt, std::move(icon), std::nullopt,
                 std::move(authority), std::move(owned_assets), std::nullopt};
}

namespace {

struct ThreadJob {
  assets::EmbeddedAssets assets;
  BuildOptions options;
  std::optional<Context> result;
  std::string panic;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->result.emplace(build_generated_context(std::move(job->assets), job->options));
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown failure";
  }
  return nullptr;
}

}  // namespace

std::expected<Context, std::string> build_on_context_thread(assets::EmbeddedAssets assets, BuildOptions options,
                                                           std::size_t stack) {
  ThreadJob job{std::move(assets), std::move(options), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected("unable to create thread with 8MiB stack: " + common::os_error_text(rc));
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.result)
    return std::unexpected("thread 'gen-context' panicked: " + job.panic +
                           "\nthe generated `Context` panicked during creation");
  return std::move(*job.result);
}

Context run_on_context_thread(assets::EmbeddedAssets assets, BuildOptions options, std::size_t stack) {
  auto built = build_on_context_thread(std::move(assets), std::move(options), stack);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*built);
}

std::string page_csp(const AppConfig& config, const assets::EmbeddedAssets& assets, std::string_view path) {
  std::string policy = config.security.csp;
  if (!path.ends_with(".html") || !config.security.csp_modification_allowed) return policy;
  std::string scripts, styles;
  for (const auto& h : assets.csp_hashes(path))
    (h.kind == assets::HashKind::Script ? scripts : styles) += " " + std::string(h.source);
  if (!scripts.empty()) policy += "; script-src 'self'" + scripts;
  if (!styles.empty()) policy += "; style-src 'self'" + styles;
  return policy;
}

}  // namespace context
