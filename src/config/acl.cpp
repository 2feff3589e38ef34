#include "config/acl.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/url.hpp"
#include "config/embedded_data.hpp"

namespace acl {
namespace {

constexpr std::string_view kAppManifest = "__app-acl__";
constexpr std::string_view kCorePrefix = "core:";

// Glob matcher: iterative with one back-track point for '*'.
bool class_matches(std::string_view cls, char c) {
  bool negate = !cls.empty() && cls[0] == '!';
  if (negate) cls.remove_prefix(1);
  bool hit = false;
  for (size_t i = 0; i < cls.size(); ++i) {
    if (i + 2 < cls.size() && cls[i + 1] == '-') {
      if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(cls[i]) &&
          static_cast<unsigned char>(c) <= static_cast<unsigned char>(cls[i + 2]))
        hit = true;
      i += 2;
    } else if (cls[i] == c) {
      hit = true;
    }
  }
  return hit != negate;
}

// Length of the class starting at p[i] == '[' including both brackets; 0 if unterminated.
size_t class_length(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is literal
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j - i + 1 : 0;
}

bool glob_match(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ++pi, ++si;
        continue;
      }
      if (p[pi] == '[') {
        size_t len = class_length(p, pi);
        if (class_matches(p.substr(pi + 1, len - 2), s[si])) {
          pi += len, ++si;
          continue;
        }
      } else if (p[pi] == s[si]) {
        ++pi, ++si;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    pi = star + 1;
    si = ++mark;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "scheme://authority" and the rest of a pattern; the origin is normalised
// like a parsed URL's when it holds no wildcard.
struct SplitPattern {
  std::string origin;
  std::string rest;
};

std::optional<SplitPattern> split_pattern(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  size_t end = pattern.find_first_of("/?#", sep + 3);
  std::string origin(pattern.substr(0, end));
  std::string rest(end == std::string_view::npos ? "/" : pattern.substr(end));
  if (origin.size() == sep + 3) return std::nullopt;
  if (origin.find_first_of("*?[") == std::string::npos) {
    auto url = common::Url::parse(origin);
    if (!url || url->origin() == "null") return std::nullopt;
    origin = url->origin();
  } else {
    origin = lower_ascii(origin);
  }
  if (rest[0] != '/') rest.insert(0, "/");
  return SplitPattern{std::move(origin), std::move(rest)};
}

std::vector<std::string> string_list(const json& value, const std::string& what) {
  if (!value.is_array()) throw std::runtime_error(what + ": expected a list");
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) throw std::runtime_error(what + ": expected texts");
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool grant_context_matches(const ExecutionContext& context, const Caller& caller) {
  if (std::holds_alternative<Local>(context)) return !caller.remote_url;
  return caller.remote_url && std::get<Remote>(context).url.matches(*caller.remote_url);
}

bool any_glob(const std::vector<Glob>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
}

}  // namespace

std::expected<Glob, std::string> Glob::compile(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == '[') {
      size_t len = class_length(pattern, i);
      if (len == 0) return std::unexpected("invalid glob pattern `" + std::string(pattern) + "`: unclosed '['");
      i += len - 1;
    }
  Glob g;
  g.text_ = pattern;
  return g;
}

bool Glob::matches(std::string_view text) const { return glob_match(text_, text); }

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view pattern) {
  auto split = split_pattern(pattern);
  if (!split) return std::unexpected("invalid URL pattern `" + std::string(pattern) + "`");
  auto origin = Glob::compile(split->origin);
  if (!origin) return std::unexpected(origin.error());
  auto path = Glob::compile(split->rest);
  if (!path) return std::unexpected(path.error());
  UrlPattern p;
  p.text_ = pattern;
  p.origin_ = std::move(*origin);
  p.path_ = std::move(*path);
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = common::Url::parse(url);
  if (!parsed) return false;
  std::string origin = parsed->origin();
  // Wildcard characters in a caller's origin are text, never pattern: refuse them outright.
  if (origin == "null" || origin.find_first_of("*?[") != std::string::npos) return false;
  std::string rest = parsed->path();
  if (parsed->query()) rest += "?" + *parsed->query();
  return origin_.matches(origin) && path_.matches(rest);
}

std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  id += '-';
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::string plugin_name(std::string_view manifest_key) {
  if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
  return std::string(manifest_key);
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifest) return std::string(command);
  return "plugin:" + plugin_name(manifest_key) + "|" + std::string(command);
}

namespace {

struct Target {
  std::string manifest;
  std::string identifier;
};

std::expected<Target, std::string> split_reference(std::string_view ref, std::string_view own_manifest) {
  if (ref.empty()) return std::unexpected(std::string("empty permission reference"));
  auto colon = ref.starts_with(kCorePrefix) ? ref.rfind(':') : ref.find(':');
  if (colon == std::string_view::npos) return Target{std::string(own_manifest), std::string(ref)};
  if (!ref.starts_with(kCorePrefix) && ref.find(':', colon + 1) != std::string_view::npos)
    return std::unexpected("permission reference `" + std::string(ref) + "` has more than one ':'");
  return Target{std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

std::expected<void, std::string> expand(const ManifestMap& manifests, std::string_view ref,
                                        std::string_view own_manifest, std::vector<ResolvedPermission>& out,
                                        std::set<std::string>& visiting) {
  auto target = split_reference(ref, own_manifest);
  if (!target) return std::unexpected(target.error());
  auto m = manifests.find(target->manifest);
  if (m == manifests.end())
    return std::unexpected("permission `" + std::string(ref) + "` not found: no manifest `" + target->manifest +
                           "`");
  const AccessManifest& manifest = m->second;
  const PermissionSet* set = nullptr;
  if (target->identifier == "default") {
    if (!manifest.default_set) return {};  // nothing to grant, and no error
    set = &*manifest.default_set;
  } else if (auto p = manifest.permissions.find(target->identifier); p != manifest.permissions.end()) {
    out.push_back({m->first, &p->second});
    return {};
  } else if (auto s = manifest.named_sets.find(target->identifier); s != manifest.named_sets.end()) {
    set = &s->second;
  } else {
    return std::unexpected("permission `" + std::string(ref) + "` not found in manifest `" + m->first + "`");
  }
  std::string key = m->first + ":" + set->identifier;
  if (!visiting.insert(key).second) return std::unexpected("permission set `" + key + "` includes itself");
  for (const auto& member : set->permissions)
    if (auto r = expand(manifests, member, m->first, out, visiting); !r) return r;
  visiting.erase(key);
  return {};
}

}  // namespace

std::expected<std::vector<ResolvedPermission>, std::string> resolve(const ManifestMap& manifests,
                                                                   std::string_view reference) {
  std::vector<ResolvedPermission> out;
  std::set<std::string> visiting;
  if (auto r = expand(manifests, reference, kAppManifest, out, visiting); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ResolvedAccess, std::string> resolve_capability(const ManifestMap& manifests,
                                                              const Capability& capability) {
  std::vector<Glob> windows, webviews;
  for (const auto& w : capability.windows) {
    auto g = Glob::compile(w);
    if (!g) return std::unexpected(g.error());
    windows.push_back(std::move(*g));
  }
  for (const auto& w : capability.webviews) {
    auto g = Glob::compile(w);
    if (!g) return std::unexpected(g.error());
    webviews.push_back(std::move(*g));
  }
  std::vector<ExecutionContext> contexts;
  if (capability.local) contexts.emplace_back(Local{});
  for (const auto& u : capability.remote_urls) {
    auto p = UrlPattern::compile(u);
    if (!p) return std::unexpected(p.error());
    contexts.emplace_back(Remote{std::move(*p)});
  }

  ResolvedAccess out;
  std::set<std::string> allowed_once, denied_once;  // one grant per key and capability
  auto add = [&](CommandMap& map, std::set<std::string>& once, const std::string& key,
                 std::optional<std::uint64_t> scope_key) {
    if (!once.insert(key).second) return;
    for (const auto& context : contexts) map[key].push_back({scope_key, windows, webviews, context});
  };
  for (const auto& ref : capability.permissions) {
    auto resolved = resolve(manifests, ref);
    if (!resolved) return std::unexpected(resolved.error());
    for (const auto& [manifest, permission] : *resolved) {
      bool scoped = permission->scope_allow || permission->scope_deny;
      std::optional<std::uint64_t> scope_key;
      Scope scope{permission->scope_allow.value_or(std::vector<json>{}),
                  permission->scope_deny.value_or(std::vector<json>{})};
      if (scoped && permission->allow.empty() && permission->deny.empty()) {
        // A scope without commands belongs to the whole plugin.
        auto& global = out.global_scopes[plugin_name(manifest)];
        global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
        global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
        continue;
      }
      if (scoped) {
        scope_key = out.command_scopes.size() + 1;
        out.command_scopes.emplace(*scope_key, std::move(scope));
      }
      for (const auto& c : permission->allow) add(out.allowed, allowed_once, command_key(manifest, c), scope_key);
      for (const auto& c : permission->deny) add(out.denied, denied_once, command_key(manifest, c), scope_key);
    }
  }
  if (contexts.empty()) {
    out.allowed.clear();
    out.denied.clear();
  }
  return out;
}

Tables parse_tables(std::string_view text) {
  json doc = json::parse(text);
  Tables tables;
  for (const auto& [key, m] : doc.at("manifests").items()) {
    AccessManifest manifest;
    auto add = [&](Permission p) {
      std::string id = p.identifier;
      if (!manifest.permissions.emplace(id, std::move(p)).second)
        throw std::runtime_error(key + ": permission " + id + " repeats");
    };
    for (const auto& command : string_list(m.at("commands"), key + " commands")) {
      add({.identifier = permission_id("allow", command), .allow = {command}});
      add({.identifier = permission_id("deny", command), .deny = {command}});
    }
    if (m.contains("extra"))
      for (const auto& [id, e] : m.at("extra").items()) {
        Permission p{.identifier = id};
        if (e.contains("allow")) p.allow = string_list(e.at("allow"), key + " " + id);
        if (e.contains("deny")) p.deny = string_list(e.at("deny"), key + " " + id);
        if (e.contains("scope_allow")) p.scope_allow = e.at("scope_allow").get<std::vector<json>>();
        if (e.contains("scope_deny")) p.scope_deny = e.at("scope_deny").get<std::vector<json>>();
        add(std::move(p));
      }
    if (!m.at("default").is_null())
      manifest.default_set = PermissionSet{"default", "", string_list(m.at("default"), key + " default")};
    tables.manifests.emplace(key, std::move(manifest));
  }
  const json& local = doc.at("local_page");
  tables.local_page = Capability{.identifier = "local-page",
                                 .windows = string_list(local.at("windows"), "local_page windows"),
                                 .local = true,
                                 .permissions = string_list(local.at("permissions"), "local_page permissions")};
  return tables;
}

Tables builtin_tables() { return parse_tables(embedded_data::kAclTables); }

Authority::Authority(ManifestMap manifests, ResolvedAccess resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)), lock_(std::make_unique<std::shared_mutex>()) {}

Authority::Authority(Authority&& other) noexcept
    : manifests_(std::move(other.manifests_)),
      resolved_(std::move(other.resolved_)),
      added_(std::move(other.added_)),
      lock_(std::make_unique<std::shared_mutex>()) {}

std::expected<void, std::string> Authority::add_capability(const Capability& capability) {
  auto resolved = resolve_capability(manifests_, capability);
  if (!resolved) return std::unexpected(resolved.error());
  std::unique_lock guard(*lock_);
  added_.push_back(std::move(*resolved));
  return {};
}

std::optional<std::string> Authority::check(const Caller& caller, std::string_view key) const {
  std::shared_lock guard(*lock_);
  std::vector<const ResolvedAccess*> tables{&resolved_};
  for (const auto& a : added_) tables.push_back(&a);
  auto find = [](const CommandMap& map, std::string_view k) -> const std::vector<CommandGrant>* {
    auto it = map.find(std::string(k));
    return it == map.end() ? nullptr : &it->second;
  };

  // A deny for the caller's kind of page wins, whatever window it is in.
  for (const auto* t : tables)
    if (const auto* grants = find(t->denied, key))
      for (const auto& g : *grants)
        if (grant_context_matches(g.context, caller)) return "Command " + std::string(key) + " not allowed by ACL";

  if (!key.starts_with("plugin:") && !caller.remote_url && !resolved_.app_command_check) return std::nullopt;

  for (const auto* t : tables)
    if (const auto* grants = find(t->allowed, key))
      for (const auto& g : *grants)
        if (grant_context_matches(g.context, caller) &&
            (any_glob(g.webviews, caller.webview) || any_glob(g.windows, caller.window)))
          return std::nullopt;
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::optional<Scope> Authority::global_scope(std::string_view plugin) const {
  std::shared_lock guard(*lock_);
  std::optional<Scope> out;
  auto merge = [&](const ResolvedAccess& t) {
    auto it = t.global_scopes.find(std::string(plugin));
    if (it == t.global_scopes.end()) return;
    if (!out) out.emplace();
    out->allow.insert(out->allow.end(), it->second.allow.begin(), it->second.allow.end());
    out->deny.insert(out->deny.end(), it->second.deny.begin(), it->second.deny.end());
  };
  merge(resolved_);
  for (const auto& a : added_) merge(a);
  return out;
}

}  // namespace acl
