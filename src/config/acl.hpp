#pragma once
// Access control for the commands that pages invoke: the access manifests
// (permissions per service), the resolved table of the program's own pages,
// capabilities added at run time, and the check.
//
// How the shell uses it:
//  1. Take the `acl::Authority` out of the Context (`context.access_authority`).
//  2. At start-up add the platform page's grant:
//       if (auto added = authority.add_capability(web::add_remote_capability(origin)); !added)
//         -> start-up ends with added.error();
//     A reference that names no permission or set is that error.
//  3. Before running any command a page invokes:
//       if (auto refusal = authority.check(caller, key)) -> reject the page's promise with *refusal
//     `key` is what the page invoked: "plugin:<service>|<command>" ("plugin:window|close") or a bare
//     application command ("retry_connect"). `caller` is acl::Caller::local("main") for a page served
//     from the app scheme (the embedded offline page), acl::Caller::remote("main", url) for any other
//     page, with `url` the calling top frame's URL. The refusal text is
//     "Command <key> not allowed by ACL".
//  4. A plugin that has a URL scope reads it with authority.global_scope("opener").
// All members are safe to call from any thread.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace acl {

struct Permission {
  std::string identifier;             // "allow-close", "deny-close"
  std::vector<std::string> allow;     // command names, underscores kept
  std::vector<std::string> deny;
  std::optional<std::string> description;
  std::optional<std::vector<json>> scope_allow;
  std::optional<std::vector<json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint64_t> version;
};

struct PermissionSet {
  std::string identifier;             // "default"
  std::string description;
  std::vector<std::string> permissions;  // references, in the set's own order
};

// std::map<std::string> orders keys byte by byte (unsigned), a prefix first.
struct AccessManifest {
  std::optional<PermissionSet> default_set;
  std::optional<json> global_scope_schema;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> named_sets;
};
using ManifestMap = std::map<std::string, AccessManifest>;

// Glob over labels: '*' any run, '?' one character, "[abc]", "[a-z]", "[!a]".
class Glob {
 public:
  static std::expected<Glob, std::string> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A remote page pattern such as "https://zorbu.ai/*": the origin is compared
// after normalisation (case, default port), the rest is a glob over path and query.
class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view pattern);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  Glob origin_, path_;
};

struct Local {};
struct Remote {
  UrlPattern url;
};
using ExecutionContext = std::variant<Local, Remote>;

struct Scope {
  std::vector<json> allow;
  std::vector<json> deny;
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_key;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  ExecutionContext context;
};
using CommandMap = std::map<std::string, std::vector<CommandGrant>>;

struct ResolvedAccess {
  CommandMap allowed;
  CommandMap denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // plugin name -> scope
  bool app_command_check = true;
};

// A named grant of permissions to pages by window and origin.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;       // label globs
  std::vector<std::string> webviews;      // label globs
  std::vector<std::string> remote_urls;   // remote page patterns
  bool local = true;                      // also the program's own pages
  std::vector<std::string> permissions;   // references ("core:window:allow-close", "allow-app-about")
};

struct Caller {
  std::string window;
  std::string webview;                    // label of the web view; usually the window's
  std::optional<std::string> remote_url;  // absent: a page served from the app scheme
  static Caller local(std::string window) { return {window, window, std::nullopt}; }
  static Caller remote(std::string window, std::string url) { return {window, window, std::move(url)}; }
};

// "allow-" / "deny-" followed by the command with every '_' turned into '-'.
std::string permission_id(std::string_view prefix, std::string_view command);
// "plugin:window|close" for ("core:window", "close"); "retry_connect" for "__app-acl__".
std::string command_key(std::string_view manifest_key, std::string_view command);
// Plugin name of a manifest: its key without a leading "core:".
std::string plugin_name(std::string_view manifest_key);

struct ResolvedPermission {
  std::string manifest;
  const Permission* permission;
};
// Expands a capability's reference into the permissions it stands for (sets
// expanded member by member, in order). Unknown keys or identifiers are errors;
// "default" of a manifest without a default set yields nothing.
std::expected<std::vector<ResolvedPermission>, std::string> resolve(const ManifestMap& manifests,
                                                                   std::string_view reference);

// The access tables as compiled into the program (config/acl.json).
struct Tables {
  ManifestMap manifests;
  Capability local_page;  // the grant of the program's own pages, resolved into ResolvedAccess
};
// Throws std::runtime_error on malformed table text (a build defect).
Tables parse_tables(std::string_view text);
Tables builtin_tables();

// Resolves a capability into grants; errors name the failing reference.
std::expected<ResolvedAccess, std::string> resolve_capability(const ManifestMap& manifests,
                                                              const Capability& capability);

class Authority {
 public:
  Authority(ManifestMap manifests, ResolvedAccess resolved);
  Authority(Authority&& other) noexcept;
  Authority& operator=(Authority&&) = delete;

  std::expected<void, std::string> add_capability(const Capability& capability);
  // The refusal text, or nothing when the call may run.
  std::optional<std::string> check(const Caller& caller, std::string_view key) const;
  std::optional<Scope> global_scope(std::string_view plugin) const;

  // Built once and never changed: safe to read without the lock.
  const ManifestMap& manifests() const { return manifests_; }
  const ResolvedAccess& resolved() const { return resolved_; }

 private:
  ManifestMap manifests_;
  ResolvedAccess resolved_;             // the program's own pages
  std::vector<ResolvedAccess> added_;   // capabilities added at run time
  std::unique_ptr<std::shared_mutex> lock_;
};

}  // namespace acl
