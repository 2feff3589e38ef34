#include "config/context.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace {

using context::BuildOptions;
using context::SemVer;

context::Context build(BuildOptions options = {}) {
  auto built = context::build_on_context_thread(assets::EmbeddedAssets::builtin(), std::move(options));
  if (!built) ADD_FAILURE() << built.error();
  return std::move(built.value());
}

TEST(Context, ConfigurationConstants) {
  auto ctx = build();
  const auto& c = ctx.app_config;
  EXPECT_EQ(c.product_name, "AI佐尔布");
  EXPECT_EQ(c.product_name.size(), 11u);
  EXPECT_EQ(c.version, "0.2.7");
  // Reverse domain, then the product word and "desktop" (a build setting; the default has 28 characters).
  EXPECT_EQ(c.identifier, ZORBU_IDENTIFIER);
  EXPECT_TRUE(std::regex_match(c.identifier, std::regex(R"(([a-z0-9-]+\.){3,}desktop)"))) << c.identifier;
  EXPECT_FALSE(c.global_api);

  EXPECT_EQ(c.security.csp, "default-src 'self'; connect-src ipc: http://ipc.localhost");
  EXPECT_EQ(c.security.csp.size(), 57u);
  EXPECT_EQ(c.security.csp.find("script-src"), std::string::npos);
  EXPECT_EQ(c.security.csp.find("style-src"), std::string::npos);
  EXPECT_FALSE(c.security.dev_csp);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_TRUE(c.security.csp_modification_allowed);
  EXPECT_FALSE(c.security.asset_protocol);
  EXPECT_TRUE(c.security.capabilities.empty());

  EXPECT_EQ(c.dev_url.href(), "http://localhost:1420/");
  EXPECT_EQ(c.dev_url.port(), 1420);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Context, UpdaterIsTheOnlyPluginConfiguration) {
  auto ctx = build();
  const auto& c = ctx.app_config;
  ASSERT_EQ(c.plugins.size(), 1u);
  ASSERT_NE(c.plugin("updater"), nullptr);
  EXPECT_EQ(c.plugin("dialog"), nullptr);
  std::string pubkey = c.updater_pubkey();
  EXPECT_EQ(common::dump(*c.plugin("updater")),
            R"({"pubkey":")" + pubkey + R"(","requireSignedVersion":true})");

  // A Minisign public-key file: a comment naming the key id, then the key line.
  ASSERT_EQ(pubkey.size(), 152u);
  ASSERT_EQ(sodium_init() >= 0, true);
  std::string file(pubkey.size(), '\0');
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(),
                              pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL), 0);
  file.resize(len);
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  std::string key_line = file.substr(nl + 1);
  if (key_line.ends_with('\n')) key_line.pop_back();
  EXPECT_EQ(key_line.size(), 56u);
  unsigned char key[64];
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL), 0);
  EXPECT_EQ(len, 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 2), "Ed");
}

TEST(Context, PackageInformation) {
  auto ctx = build();
  const auto& p = ctx.package_info;
  EXPECT_EQ(p.name, "AI佐尔布");
  EXPECT_EQ(p.version, (SemVer{0, 2, 7, {}, {}}));
  EXPECT_TRUE(p.version.pre.empty());
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.description, "AI佐尔布");
  EXPECT_EQ(p.package_name, "zorbu-desktop");
}

TEST(Context, IconsAssetsAndAbsentFields) {
  auto ctx = build();
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.global_api_scripts);
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  ASSERT_EQ(ctx.default_window_icon->rgba.size(), 32u * 32u * 4u);
  EXPECT_EQ(ctx.default_window_icon->rgba[(16 * 32 + 16) * 4 + 3], 255);  // opaque centre
  EXPECT_EQ(ctx.default_window_icon->rgba[3], 0);                         // rounded corner

  ASSERT_TRUE(ctx.assets);
  auto page = ctx.assets->get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, assets::EmbeddedAssets::builtin().get("/index.html")->bytes);
  EXPECT_NE(page->bytes.find("无法连接到云端"), std::string::npos);

  EXPECT_EQ(ctx.access_authority.manifests().size(), 17u);
  EXPECT_EQ(ctx.access_authority.resolved().allowed.size(), 100u);
  EXPECT_TRUE(ctx.access_authority.resolved().denied.empty());
  EXPECT_TRUE(ctx.access_authority.resolved().command_scopes.empty());
  EXPECT_TRUE(ctx.access_authority.resolved().app_command_check);
}

TEST(Context, MissingIconResourceWarnsOnceAndBuildGoesOn) {
  const unsigned char not_png[] = {1, 2, 3, 4};
  embedded_data::Icon broken[] = {{32, not_png}};
  embedded_data::Icon wrong_size[] = {{48, not_png}};
  struct Case { const char* name; std::span<const embedded_data::Icon> resource; } cases[] = {
      {"empty", {}}, {"not a png", broken}, {"no 32 px image", wrong_size}};
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    auto ctx = build({.icon_resource = c.resource, .warn = [&](const std::string& w) { warnings.push_back(w); }});
    EXPECT_FALSE(ctx.default_window_icon) << c.name;
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with("failed to load the default window icon from the application icon resource: "))
        << warnings[0];
    EXPECT_EQ(ctx.package_info.version.patch, 7u);  // the rest is built
  }
}

TEST(Context, ConstantsThatDoNotParseEndTheBuild) {
  struct Case { const char* name; BuildOptions options; } cases[] = {
      {"development URL", {.dev_url = "not a url"}},
      {"version", {.version = "0.2"}},
      {"window pattern", {.window_pattern = "[main"}},
  };
  for (auto& c : cases) {
    auto built = context::build_on_context_thread(assets::EmbeddedAssets::builtin(), c.options);
    ASSERT_FALSE(built) << c.name;
    EXPECT_NE(built.error().find("called `Result::unwrap()` on an `Err` value: "), std::string::npos) << built.error();
    EXPECT_TRUE(built.error().ends_with("the generated `Context` panicked during creation")) << built.error();
  }
}

TEST(ContextDeathTest, StartUpEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(context::run_on_context_thread(assets::EmbeddedAssets::builtin(), {.dev_url = "::"}),
              testing::ExitedWithCode(101), "panicked during creation");
  // A stack the system cannot give: the thread is never created.
  EXPECT_EXIT(context::run_on_context_thread(assets::EmbeddedAssets::builtin(), {}, std::size_t{1} << 50),
              testing::ExitedWithCode(101), "unable to create thread with 8MiB stack: .*\\(os error [0-9]+\\)");
}

TEST(Context, PolicyOfServedFiles) {
  auto ctx = build();
  std::string hash(ctx.assets->csp_hashes("/index.html").at(0).source);
  EXPECT_EQ(context::page_csp(ctx.app_config, *ctx.assets, "/index.html"),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; script-src 'self' " + hash);
  EXPECT_EQ(context::page_csp(ctx.app_config, *ctx.assets, "/assets/index-2Wjqwysh.css"), ctx.app_config.security.csp);
}

TEST(SemVer, Parse) {
  struct Case { const char* text; bool ok; SemVer v; } cases[] = {
      {"0.2.7", true, {0, 2, 7, {}, {}}},
      {"1.0.0-alpha.1+build.05", true, {1, 0, 0, {"alpha", "1"}, {"build", "05"}}},
      {"10.20.30-rc-1", true, {10, 20, 30, {"rc-1"}, {}}},
      {"", false, {}},
      {"0.2", false, {}},
      {"01.2.3", false, {}},
      {"1.2.3-", false, {}},
      {"1.2.3-01", false, {}},
      {"1.2.3+", false, {}},
      {"1.2.3-a..b", false, {}},
      {"1.2.3x", false, {}},
      {"1.2.3 ", false, {}},
      {"v1.2.3", false, {}},
      {"99999999999999999999.0.0", false, {}},
  };
  for (const auto& c : cases) {
    auto v = context::parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.v) << c.text;
      EXPECT_EQ(v->text(), c.text);
    }
  }
}

TEST(SemVer, Precedence) {
  struct Case { const char *a, *b; int order; } cases[] = {
      {"0.2.7", "0.2.8", -1},        {"0.2.7", "0.10.0", -1},          {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},   {"0.2.7+abc", "0.2.7", 0},        {"1.0.0", "0.9.9", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context::compare(*context::parse_semver(c.a), *context::parse_semver(c.b)), c.order)
        << c.a << " vs " << c.b;
}

}  // namespace
