#include "config/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using acl::Caller;

const acl::Tables& tables() {
  static const acl::Tables t = acl::builtin_tables();
  return t;
}
const acl::ManifestMap& manifests() { return tables().manifests; }

acl::ResolvedAccess local_table() {
  auto r = acl::resolve_capability(manifests(), tables().local_page);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(acl::ResolvedAccess{});
}

// The platform page's grant, as start-up adds it.
acl::Capability remote_web(std::string origin = "https://zorbu.ai") {
  acl::Capability cap{.identifier = "remote-web", .windows = {"main"}, .remote_urls = {origin + "/*"}, .local = true};
  cap.permissions = {"core:event:default",          "core:window:allow-minimize",
                     "core:window:allow-toggle-maximize", "core:window:allow-close",
                     "core:window:allow-set-theme", "core:window:allow-start-dragging",
                     "core:window:allow-internal-toggle-maximize", "dialog:allow-open"};
  for (const char* c : {"device_resume", "device_connect", "device_disconnect", "desktop_state", "desktop_activity",
                        "settings_get", "settings_set", "workspace_move", "open_workspace", "preview_open",
                        "preview_embed", "update_check", "update_install", "app_about", "screen_permission_get",
                        "screen_permission_open", "desktop_notify", "app_restart"})
    cap.permissions.push_back(acl::permission_id("allow", c));
  return cap;
}

std::vector<std::string> ids(const std::vector<acl::ResolvedPermission>& perms) {
  std::vector<std::string> out;
  for (const auto& p : perms) out.push_back(p.manifest + "/" + p.permission->identifier);
  return out;
}

template <class Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// --- manifests -------------------------------------------------------------

TEST(Manifests, KeysInByteOrderWithTheirSizes) {
  struct Row { const char* key; size_t permissions; int default_members; } rows[] = {
      {"__app-acl__", 40, -1},   {"autostart", 6, 3},       {"core", 0, 9},          {"core:app", 32, 8},
      {"core:event", 8, 4},      {"core:image", 10, 5},     {"core:menu", 44, 22},   {"core:path", 16, 8},
      {"core:resources", 2, 1},  {"core:tray", 24, 12},     {"core:webview", 36, 4}, {"core:window", 158, 28},
      {"dialog", 10, 3},         {"global-shortcut", 10, 0}, {"mcp-bridge", 26, 13}, {"opener", 7, 3},
      {"updater", 8, 4},
  };
  ASSERT_EQ(manifests().size(), std::size(rows));
  size_t i = 0, total = 0;
  for (const auto& [key, m] : manifests()) {
    const auto& row = rows[i++];
    EXPECT_EQ(key, row.key);
    EXPECT_EQ(m.permissions.size(), row.permissions) << key;
    total += m.permissions.size();
    ASSERT_EQ(m.default_set.has_value(), row.default_members >= 0) << key;
    if (m.default_set) {
      EXPECT_EQ(m.default_set->permissions.size(), size_t(row.default_members)) << key;
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
    }
    EXPECT_TRUE(m.named_sets.empty());
    EXPECT_FALSE(m.global_scope_schema);
  }
  EXPECT_EQ(total, 437u);
}

TEST(Manifests, NamingRuleAndItsFiveExceptions) {
  auto lower_and = [](const std::string& s, char extra) {
    return std::all_of(s.begin(), s.end(), [&](char c) { return (c >= 'a' && c <= 'z') || c == extra; });
  };
  int exceptions = 0;
  for (const auto& [key, m] : manifests()) {
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      EXPECT_TRUE(id.starts_with("allow-") || id.starts_with("deny-")) << id;
      EXPECT_TRUE(lower_and(id, '-')) << id;
      for (const auto& c : p.allow) EXPECT_TRUE(lower_and(c, '_')) << c;
      EXPECT_FALSE(p.description || p.scope_deny || p.platforms || p.version) << key << " " << id;
      bool rule = (p.allow.size() == 1 && p.deny.empty() && id == acl::permission_id("allow", p.allow[0])) ||
                  (p.deny.size() == 1 && p.allow.empty() && id == acl::permission_id("deny", p.deny[0]));
      if (!rule) ++exceptions;
      EXPECT_EQ(p.scope_allow.has_value(), key == "opener" && id == "allow-default-urls") << key << " " << id;
    }
    if (m.default_set && key != "core")
      for (const auto& member : m.default_set->permissions) {
        EXPECT_TRUE(member.starts_with("allow-")) << key << " " << member;
        EXPECT_TRUE(m.permissions.contains(member)) << key << " " << member;
      }
  }
  EXPECT_EQ(exceptions, 5);

  const auto& dialog = manifests().at("dialog").permissions;
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"})
    EXPECT_EQ(dialog.at(id).allow, std::vector<std::string>{"message"}) << id;
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"})
    EXPECT_EQ(dialog.at(id).deny, std::vector<std::string>{"message"}) << id;

  const auto& urls = manifests().at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty() && urls.deny.empty());
  EXPECT_EQ(json(*urls.scope_allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");

  EXPECT_EQ(manifests().at("core:menu").permissions.at("allow-set-as-windows-menu-for-nsapp").allow,
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_EQ(manifests().at("core:window").permissions.at("deny-set-fullscreen").deny,
            std::vector<std::string>{"set_fullscreen"});
}

TEST(Manifests, PermissionsIterateInByteOrder) {
  struct Case { const char *manifest, *before, *after; } cases[] = {
      {"__app-acl__", "allow-desktop-state", "allow-device-connect"},
      {"__app-acl__", "allow-workspace-titles", "deny-app-about"},
      {"core:event", "allow-emit", "allow-emit-to"},
      {"core:menu", "allow-remove", "allow-remove-at"},
      {"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
      {"core:tray", "allow-set-icon", "allow-set-icon-as-template"},
      {"core:tray", "allow-set-icon-as-template", "allow-set-icon-with-as-template"},
      {"core:window", "allow-set-max-size", "allow-set-maximizable"},
      {"core:window", "allow-is-maximizable", "allow-is-maximized"},
      {"dialog", "allow-confirm", "allow-message"},
      {"core:app", "allow-set-dock-visibility", "allow-supports-multiple-windows"},
  };
  for (const auto& c : cases) {
    auto order = keys(manifests().at(c.manifest).permissions);
    auto a = std::find(order.begin(), order.end(), c.before), b = std::find(order.begin(), order.end(), c.after);
    ASSERT_NE(a, order.end()) << c.before;
    ASSERT_NE(b, order.end()) << c.after;
    EXPECT_LT(a, b) << c.manifest << ": " << c.before << " / " << c.after;
  }
  EXPECT_EQ(keys(manifests().at("opener").permissions).front(), "allow-default-urls");
  EXPECT_EQ(keys(manifests().at("core:window").permissions).front(), "allow-activity-name");
}

// --- references ------------------------------------------------------------

TEST(Resolve, ReferenceForms) {
  struct Case { const char* ref; std::vector<std::string> expected; } cases[] = {
      {"allow-retry-connect", {"__app-acl__/allow-retry-connect"}},
      {"deny-settings-set", {"__app-acl__/deny-settings-set"}},
      {"core:window:allow-close", {"core:window/allow-close"}},
      {"core:resources:allow-close", {"core:resources/allow-close"}},
      {"dialog:allow-open", {"dialog/allow-open"}},
      {"dialog:default", {"dialog/allow-message", "dialog/allow-save", "dialog/allow-open"}},
      {"core:event:default",
       {"core:event/allow-listen", "core:event/allow-unlisten", "core:event/allow-emit", "core:event/allow-emit-to"}},
      {"core:webview:default",
       {"core:webview/allow-get-all-webviews", "core:webview/allow-webview-position",
        "core:webview/allow-webview-size", "core:webview/allow-internal-toggle-devtools"}},
      {"updater:default",
       {"updater/allow-check", "updater/allow-download", "updater/allow-install", "updater/allow-download-and-install"}},
      {"autostart:default", {"autostart/allow-enable", "autostart/allow-disable", "autostart/allow-is-enabled"}},
      {"opener:default", {"opener/allow-open-url", "opener/allow-reveal-item-in-dir", "opener/allow-default-urls"}},
      {"global-shortcut:default", {}},
      {"default", {}},  // the application's manifest has no default set
  };
  for (const auto& c : cases) {
    auto r = acl::resolve(manifests(), c.ref);
    ASSERT_TRUE(r) << c.ref << ": " << r.error();
    EXPECT_EQ(ids(*r), c.expected) << c.ref;
  }
}

TEST(Resolve, DefaultSetsKeepTheirOwnOrder) {
  auto window = ids(*acl::resolve(manifests(), "core:window:default"));
  ASSERT_EQ(window.size(), 28u);
  EXPECT_EQ(window[0], "core:window/allow-get-all-windows");
  EXPECT_EQ(window[1], "core:window/allow-scale-factor");
  EXPECT_EQ(window[27], "core:window/allow-internal-toggle-maximize");
  auto app = ids(*acl::resolve(manifests(), "core:app:default"));
  EXPECT_EQ(std::vector<std::string>(app.begin(), app.begin() + 3),
            (std::vector<std::string>{"core:app/allow-version", "core:app/allow-name", "core:app/allow-shell-version"}));
  auto path = ids(*acl::resolve(manifests(), "core:path:default"));
  EXPECT_EQ(path.front(), "core:path/allow-resolve-directory");
  EXPECT_EQ(path.back(), "core:path/allow-is-absolute");

  // "core:default" bundles the nine core default sets: 92 commands, none of "core" itself.
  auto core = *acl::resolve(manifests(), "core:default");
  EXPECT_EQ(core.size(), 92u);
  EXPECT_EQ(ids(core).front(), "core:path/allow-resolve-directory");
  EXPECT_EQ(ids(core).back(), "core:tray/allow-set-show-menu-on-left-click");
  EXPECT_TRUE(std::none_of(core.begin(), core.end(), [](const auto& p) { return p.manifest == "core"; }));
}

TEST(Resolve, UnknownReferencesAreErrors) {
  for (const char* ref : {"core:window:allow-nope", "nope:allow-open", "dialog:allow-ask:x", "core:nope:default",
                          "allow-nope", "", "dialog:", "core:window:deny", "__app-acl__:allow-app-about:x"}) {
    auto r = acl::resolve(manifests(), ref);
    EXPECT_FALSE(r) << ref;
  }
  EXPECT_EQ(acl::resolve(manifests(), "core:window:allow-nope").error(),
            "permission `core:window:allow-nope` not found in manifest `core:window`");
}

// --- the resolved table of the program's own pages -------------------------

TEST(LocalPageTable, TheHundredCommands) {
  const std::vector<std::string> expected = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
      "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|supports_multiple_windows",
      "plugin:app|version", "plugin:dialog|open", "plugin:event|emit", "plugin:event|emit_to",
      "plugin:event|listen", "plugin:event|unlisten", "plugin:image|from_bytes", "plugin:image|from_path",
      "plugin:image|new", "plugin:image|rgba", "plugin:image|size", "plugin:menu|append",
      "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert", "plugin:menu|is_checked",
      "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup", "plugin:menu|prepend",
      "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
      "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text", "plugin:opener|open_url",
      "plugin:opener|reveal_item_in_dir", "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
      "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
      "plugin:path|resolve_directory", "plugin:resources|close", "plugin:tray|get_by_id", "plugin:tray|new",
      "plugin:tray|remove_by_id", "plugin:tray|set_icon", "plugin:tray|set_icon_as_template",
      "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
      "plugin:webview|webview_size", "plugin:window|activity_name", "plugin:window|available_monitors",
      "plugin:window|close", "plugin:window|current_monitor", "plugin:window|cursor_position",
      "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
      "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
      "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
      "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
      "plugin:window|is_visible", "plugin:window|minimize", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|start_dragging",
      "plugin:window|theme", "plugin:window|title", "plugin:window|toggle_maximize", "retry_connect"};
  ASSERT_EQ(expected.size(), 100u);
  auto table = local_table();
  EXPECT_EQ(keys(table.allowed), expected);
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_EQ(grants.size(), 1u) << key;
    const auto& g = grants[0];
    EXPECT_FALSE(g.scope_key) << key;
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0].text(), "main");
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_TRUE(std::holds_alternative<acl::Local>(g.context)) << key;
  }
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  ASSERT_EQ(keys(table.global_scopes), std::vector<std::string>{"opener"});
  EXPECT_EQ(json(table.global_scopes.at("opener").allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(table.global_scopes.at("opener").deny.empty());
}

// --- the check -------------------------------------------------------------

struct CheckCase {
  Caller caller;
  const char* key;
  bool allowed;
};

void expect_checks(const acl::Authority& authority, const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    auto refusal = authority.check(c.caller, c.key);
    std::string who = c.caller.window + " " + c.caller.remote_url.value_or("(local)") + " " + c.key;
    if (c.allowed) {
      EXPECT_FALSE(refusal) << who << ": " << *refusal;
    } else {
      ASSERT_TRUE(refusal) << who;
      EXPECT_EQ(*refusal, "Command " + std::string(c.key) + " not allowed by ACL");
    }
  }
}

acl::Authority builtin_authority() { return acl::Authority(manifests(), local_table()); }

TEST(Check, BuiltInTableAlone) {
  auto authority = builtin_authority();
  const auto local = Caller::local("main");
  const auto remote = Caller::remote("main", "https://zorbu.ai/chat/code");
  expect_checks(authority, {
      {local, "retry_connect", true},
      {local, "settings_get", false},
      {local, "workspace_titles", false},
      {local, "plugin:window|close", true},
      {local, "plugin:window|start_dragging", true},
      {local, "plugin:window|internal_toggle_maximize", true},
      {local, "plugin:window|set_theme", false},
      {local, "plugin:window|set_fullscreen", false},
      {local, "plugin:resources|close", true},
      {local, "plugin:core:window|close", false},
      {local, "plugin:dialog|open", true},
      {local, "plugin:dialog|message", false},
      {local, "plugin:dialog|save", false},
      {local, "plugin:opener|open_url", true},
      {local, "plugin:opener|open_path", false},
      {local, "plugin:updater|check", false},
      {local, "plugin:autostart|enable", false},
      {local, "plugin:app|exit", false},
      {local, "plugin:app|shell_version", true},
      {local, "plugin:event|emit_to", true},
      {local, "plugin:event|emit-to", false},
      {Caller::local("main2"), "retry_connect", false},
      {Caller::local("Main"), "retry_connect", false},
      {Caller::local("preview"), "plugin:window|close", false},
      {Caller::local(""), "retry_connect", false},
      {remote, "retry_connect", false},
      {remote, "plugin:window|close", false},
  });
  auto scope = authority.global_scope("opener");
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->allow.size(), 4u);
  EXPECT_FALSE(authority.global_scope("dialog"));
}

TEST(Check, WithThePlatformPagesCapability) {
  auto authority = builtin_authority();
  ASSERT_TRUE(authority.add_capability(remote_web()));
  auto remote = [](const char* url) { return Caller::remote("main", url); };
  const auto page = remote("https://zorbu.ai/chat/code");
  expect_checks(authority, {
      {page, "settings_get", true},
      {page, "app_restart", true},
      {page, "retry_connect", false},
      {page, "workspace_titles", false},
      {page, "plugin:event|listen", true},
      {page, "plugin:window|set_theme", true},
      {page, "plugin:window|internal_toggle_maximize", true},
      {page, "plugin:window|title", false},
      {page, "plugin:app|version", false},
      {page, "plugin:image|new", false},
      {page, "plugin:dialog|open", true},
      {page, "plugin:dialog|save", false},
      {page, "plugin:opener|open_url", false},
      {remote("https://zorbu.ai"), "settings_get", true},
      {remote("https://ZORBU.AI:443/x?y#z"), "settings_get", true},
      {remote("https://zorbu.ai:8443/"), "settings_get", false},
      {remote("http://zorbu.ai/"), "settings_get", false},
      {remote("https://zorbu.ai.evil.example/"), "settings_get", false},
      {remote("https://evil.example/https://zorbu.ai/"), "settings_get", false},
      {remote("https://zorbu.ai@evil.example/"), "settings_get", false},
      {remote("https://evil.example@zorbu.ai/"), "settings_get", true},  // credentials are not the origin
      {remote("http://localhost:5173/"), "settings_get", false},
      {remote("not a url"), "settings_get", false},
      {remote("https://zorbu.ai:443/a/../b"), "settings_get", true},
      {remote("https://zorbu.ai./"), "settings_get", false},
      {Caller::remote("preview", "https://zorbu.ai/chat/code"), "settings_get", false},
      // The capability covers the program's own pages in window "main" too.
      {Caller::local("main"), "settings_get", true},
      {Caller::local("main"), "retry_connect", true},
      {Caller::local("preview"), "settings_get", false},
  });
}

TEST(Check, DeniedCommandsWinWhateverTheWindow) {
  auto authority = builtin_authority();
  ASSERT_TRUE(authority.add_capability({.identifier = "both", .windows = {"main"}, .local = true,
                                        .permissions = {"allow-settings-get", "deny-settings-get"}}));
  ASSERT_TRUE(authority.add_capability(
      {.identifier = "elsewhere", .windows = {"other"}, .local = true, .permissions = {"deny-retry-connect"}}));
  ASSERT_TRUE(authority.add_capability({.identifier = "remote-deny", .windows = {"main"},
                                        .remote_urls = {"https://zorbu.ai/*"}, .local = false,
                                        .permissions = {"core:window:deny-close"}}));
  expect_checks(authority, {
      {Caller::local("main"), "settings_get", false},
      {Caller::local("main"), "retry_connect", false},
      // A remote deny does not touch local pages.
      {Caller::local("main"), "plugin:window|close", true},
      {Caller::remote("main", "https://zorbu.ai/"), "plugin:window|close", false},
  });
}

TEST(Check, ApplicationCommandCheckCleared) {
  auto table = local_table();
  table.app_command_check = false;
  acl::Authority authority(manifests(), std::move(table));
  expect_checks(authority, {
      {Caller::local("main"), "settings_get", true},
      {Caller::local("elsewhere"), "anything", true},
      {Caller::local("main"), "plugin:updater|check", false},
      {Caller::remote("main", "https://zorbu.ai/"), "settings_get", false},
  });
}

TEST(Check, RefusedCapabilityChangesNothing) {
  auto authority = builtin_authority();
  auto cap = remote_web();
  cap.permissions.push_back("core:window:allow-nope");
  auto added = authority.add_capability(cap);
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().find("core:window:allow-nope"), std::string::npos);
  expect_checks(authority, {{Caller::remote("main", "https://zorbu.ai/"), "settings_get", false}});

  EXPECT_FALSE(authority.add_capability({.identifier = "x", .windows = {"[main"}, .permissions = {"allow-app-about"}}));
  EXPECT_FALSE(authority.add_capability(
      {.identifier = "x", .windows = {"main"}, .remote_urls = {"zorbu.ai"}, .permissions = {"allow-app-about"}}));
}

TEST(Check, ConcurrentChecksWhileAddingCapabilities) {
  auto authority = builtin_authority();
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i)
        if (authority.check(Caller::local("main"), "retry_connect")) ++wrong;
    });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(authority.add_capability(remote_web("https://h" + std::to_string(i) + ".test")));
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(authority.check(Caller::remote("main", "https://h49.test/x"), "app_about"));
}

// --- patterns --------------------------------------------------------------

TEST(Glob, Matching) {
  struct Case { const char *pattern, *text; bool match; } cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main", "Main", false}, {"main", "mai", false},
      {"main", "", false},      {"m*", "main", true},     {"*", "", true},         {"*n", "main", true},
      {"m?in", "main", true},   {"m?in", "min", false},   {"[mn]ain", "nain", true}, {"[!m]ain", "main", false},
      {"[a-c]x", "bx", true},   {"[a-c]x", "dx", false},  {"a*b*c", "aXbYc", true}, {"a*b", "aXbYc", false},
      {"[]]", "]", true},
  };
  for (const auto& c : cases) {
    auto g = acl::Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  EXPECT_FALSE(acl::Glob::compile("[main"));
  EXPECT_FALSE(acl::Glob::compile("a[!"));
}

TEST(Names, PermissionIdsAndCommandKeys) {
  EXPECT_EQ(acl::permission_id("allow", "set_visible_on_all_workspaces"), "allow-set-visible-on-all-workspaces");
  EXPECT_EQ(acl::permission_id("deny", "reveal_item_in_dir"), "deny-reveal-item-in-dir");
  EXPECT_EQ(acl::command_key("core:window", "toggle_maximize"), "plugin:window|toggle_maximize");
  EXPECT_EQ(acl::command_key("dialog", "open"), "plugin:dialog|open");
  EXPECT_EQ(acl::command_key("__app-acl__", "retry_connect"), "retry_connect");
}

}  // namespace
