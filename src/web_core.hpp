#pragma once
// The headless half of the web module: the origin probe and the cached
// console recorder script. Window "main" and the page commands that use them
// live in web.hpp (shell side).
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace web {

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
