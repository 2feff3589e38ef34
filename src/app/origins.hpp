#pragma once
// The headless half of the web module: where the platform lives (origins and
// the URLs made from them), the origin probe, the cached console recorder
// script, the preview URL rule, the capability of the platform's page and the
// scripts of window "main". The windows and page commands that use them live
// in web.hpp (shell side).
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/url.hpp"
#include "config/acl.hpp"

namespace web {

// --- origins ---------------------------------------------------------------------
// The build settings are parsed on every use; text that does not parse is a
// defect of the build and ends the program with the fixed message.

inline constexpr std::string_view kWebOriginText = ZORBU_WEB_ORIGIN;
inline constexpr std::string_view kApiOriginText = ZORBU_API_ORIGIN;

// Writes the message to stderr and ends the process with status 101.
[[noreturn]] void config_fatal(std::string_view message);

// "ZORBU_WEB_ORIGIN 不是合法地址" when `text` does not parse.
common::Url web_origin(std::string_view text = kWebOriginText);
// "ZORBU_API_ORIGIN 不是合法地址" when `text` does not parse.
common::Url api_origin(std::string_view text = kApiOriginText);
// The link's WebSocket base: wss for https, ws for anything else, path "/api/v1".
std::string api_ws_origin(const common::Url& api);
// Window "main"'s first page: the embedded "index.html", or "/chat/code" on the origin.
std::string entry_url(bool reachable, const common::Url& web);
// "/__zorbu/console.js" on the origin.
std::string console_script_url(const common::Url& web);

// The grant of the platform's page: window "main", pages under the origin.
acl::Capability add_remote_capability(const common::Url& web);

// Accepted preview URLs: http on exactly localhost or 127.0.0.1, any port and path.
// Errors: "预览地址不合法: <parser's text>", "预览只开本机地址: <the caller's text>".
std::expected<common::Url, std::string> check_preview_url(std::string_view text);

// --- window "main" ---------------------------------------------------------------------

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainTitle = "AI佐尔布";
inline constexpr int kMainWidth = 1280, kMainHeight = 800, kMainMinWidth = 960, kMainMinHeight = 640;
inline constexpr std::string_view kPreviewLabel = "preview";
inline constexpr std::string_view kPreviewTitle = "预览";
inline constexpr int kPreviewWidth = 1280, kPreviewHeight = 800, kPreviewMinWidth = 480, kPreviewMinHeight = 360;

// Keeps the web view's own menu for editable fields and selected text only.
extern const std::string_view kContextMenuScript;
// The console script wrapped to run only in local preview frames.
std::string console_wrapper(std::string_view console_script);

inline constexpr std::chrono::milliseconds kProbeTimeout{5000};
inline constexpr std::chrono::milliseconds kConsoleScriptTimeout{5000};

// Blocking GET of `url` with a total time-out; redirects are not followed.
// True for a status of 200 to 399; every failure (name, connection, TLS,
// time-out, other status) is false. The body is not read.
bool probe_origin(const std::string& url, std::chrono::milliseconds timeout = kProbeTimeout);

// The web origin's console recorder script "/__zorbu/console.js", fetched
// once and then served from the cache for the life of the program.
struct ConsoleScript {
  explicit ConsoleScript(std::string script_url, std::chrono::milliseconds timeout = kConsoleScriptTimeout)
      : url(std::move(script_url)), fetch_timeout(timeout) {}
  const std::string url;
  const std::chrono::milliseconds fetch_timeout;
  std::mutex mu;  // held across the fetch, so a second caller finds the first one's text
  std::shared_ptr<const std::string> cache;
};

// The cached text, or a blocking GET (redirects followed, status >= 400 is a
// failure). Failures are "收报错的脚本取不到 (<url>): <reason>" and cache nothing.
std::expected<std::shared_ptr<const std::string>, std::string> fetch_console_script(ConsoleScript& script);

}  // namespace web
