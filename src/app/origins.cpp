#include "app/origins.hpp"

#include <unistd.h>

#include <cstdio>

#include "common/http.hpp"


namespace web {

// --- origins ---------------------------------------------------------------------

void config_fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  _exit(101);
}

common::Url web_origin(std::string_view text) {
  auto url = common::Url::parse(text);
  if (!url) config_fatal("ZORBU_WEB_ORIGIN 不是合法地址");
  return *url;
}

common::Url api_origin(std::string_view text) {
  auto url = common::Url::parse(text);
  if (!url) config_fatal("ZORBU_API_ORIGIN 不是合法地址");
  return *url;
}

std::string api_ws_origin(const common::Url& api) {
  common::Url ws = api;
  if (!ws.set_scheme(api.scheme() == "https" ? "wss" : "ws")) config_fatal("http(s) 地址可换成 ws(s)");
  ws.set_path("/api/v1");
  return ws.href();
}

std::string entry_url(bool reachable, const common::Url& web) {
  if (!reachable) return "index.html";
  auto url = web.join("/chat/code");
  if (!url) config_fatal("入口路径");
  return url->href();
}

std::string console_script_url(const common::Url& web) {
  auto url = web.join("/__zorbu/console.js");
  if (!url) config_fatal("脚本路径");
  return url->href();
}

acl::Capability add_remote_capability(const common::Url& web) {
  static constexpr std::string_view kCommands[] = {
      "device_resume", "device_connect", "device_disconnect", "desktop_state", "desktop_activity",
      "settings_get", "settings_set", "workspace_move", "open_workspace", "preview_open",
      "preview_embed", "update_check", "update_install", "app_about", "screen_permission_get",
      "screen_permission_open", "desktop_notify", "app_restart", "retry_connect"};
  acl::Capability cap;
  cap.identifier = "remote-web";
  cap.windows = {std::string(kMainLabel)};
  cap.remote_urls = {web.origin() + "/*"};
  cap.local = true;
  cap.permissions = {"core:event:default",
                     "core:window:allow-minimize",
                     "core:window:allow-toggle-maximize",
                     "core:window:allow-close",
                     "core:window:allow-set-theme",
                     "core:window:allow-start-dragging",
                     "core:window:allow-internal-toggle-maximize",
                     "dialog:allow-open"};
  for (std::string_view command : kCommands)
    if (command != "retry_connect")  // only the embedded offline page may retry
      cap.permissions.push_back(acl::permission_id("allow", command));
  return cap;
}

std::expected<common::Url, std::string> check_preview_url(std::string_view text) {
  auto url = common::Url::parse(text);
  if (!url) return std::unexpected("预览地址不合法: " + url.error());
  std::string host = url->host();
  if (url->scheme() != "http" || (host != "localhost" && host != "127.0.0.1"))
    return std::unexpected("预览只开本机地址: " + std::string(text));
  return *url;
}

// --- window "main" ---------------------------------------------------------------------

const std::string_view kContextMenuScript = R"JS(// The web view's own menu (back, reload, inspect) gives the wrapped page away;
// keep it only where it helps: editable fields and selected text.
(function () {
  var TEXT_TYPES = new Set(["text", "search", "url", "tel", "email", "password", "number"]);
  function editable(el) {
    if (!el) return false;
    if (el instanceof HTMLTextAreaElement) return true;
    if (el instanceof HTMLInputElement) return TEXT_TYPES.has(el.type);
    return el instanceof HTMLElement && el.isContentEditable;
  }
  window.addEventListener("contextmenu", function (e) {
    if (e.defaultPrevented || editable(e.target)) return;
    var sel = window.getSelection();
    if (sel && !sel.isCollapsed) return;
    e.preventDefault();
  });
})();
)JS";

std::string console_wrapper(std::string_view console_script) {
  return "if (window !== window.top && (location.hostname === \"localhost\" || location.hostname === \"127.0.0.1\")) {\n" +
         std::string(console_script) + "\n}";
}

bool probe_origin(const std::string& url, std::chrono::milliseconds timeout) {
  // The probe needs only the status: refusing the first body bytes ends the
  // transfer there instead of reading a large or endless body.
  common::HttpOptions options{
      .timeout = timeout, .connect_timeout = timeout, .body = common::HttpBody::refuse};
  auto reply = common::HttpRequest(url, options).perform();
  return reply && reply->status >= 200 && reply->status <= 399;
}

std::expected<std::shared_ptr<const std::string>, std::string> fetch_console_script(ConsoleScript& script) {
  std::lock_guard lock(script.mu);
  if (script.cache) return script.cache;
  auto fail = [&](std::string_view why) {
    return std::unexpected("收报错的脚本取不到 (" + script.url + "): " + std::string(why));
  };
  common::HttpOptions options{
      .timeout = script.fetch_timeout, .connect_timeout = script.fetch_timeout, .max_redirects = 10};
  auto reply = common::HttpRequest(script.url, options).perform();
  if (!reply) {
    if (reply.error().kind == common::HttpFailure::Kind::no_client)
      return fail("HTTP client could not be created");
    return fail(reply.error().text);
  }
  if (reply->status >= 400) return fail("HTTP status " + std::to_string(reply->status));
  script.cache = std::make_shared<const std::string>(std::move(reply->body));
  return script.cache;
}

}  // namespace web
