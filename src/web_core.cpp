#include "web_core.hpp"

#include <curl/curl.h>


namespace web {
namespace {

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

void common_options(CURL* h, const std::string& url, std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// The probe needs only the status: refusing the first body bytes ends the
// transfer there instead of reading a large or endless body.
size_t refuse_body(char*, size_t, size_t, void*) { return 0; }

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

bool probe_origin(const std::string& url, std::chrono::milliseconds timeout) {
  Easy easy;
  if (!easy.h) return false;
  common_options(easy.h, url, timeout);
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, refuse_body);
  CURLcode rc = curl_easy_perform(easy.h);
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return false;
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 399;
}

std::expected<std::shared_ptr<const std::string>, std::string> fetch_console_script(ConsoleScript& script) {
  std::lock_guard lock(script.mu);
  if (script.cache) return script.cache;
  auto fail = [&](std::string_view why) {
    return std::unexpected("收报错的脚本取不到 (" + script.url + "): " + std::string(why));
  };
  Easy easy;
  if (!easy.h) return fail("HTTP client could not be created");
  std::string body;
  char errbuf[CURL_ERROR_SIZE] = {};
  common_options(easy.h, script.url, script.fetch_timeout);
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy.h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(easy.h);
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) return fail("HTTP status " + std::to_string(status));
  script.cache = std::make_shared<const std::string>(std::move(body));
  return script.cache;
}

}  // namespace web
