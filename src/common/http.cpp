#include "common/http.hpp"

#include <mutex>

namespace common {

namespace {

// libcurl's global state: set up by the first request while other threads
// wait, never torn down (requests may run until the process ends).
void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpRequest::HttpRequest(const std::string& url, const HttpOptions& options) : options_(options) {
  ensure_global_init();
  curl_ = curl_easy_init();
  if (!curl_) return;
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  if (options.max_redirects > 0) curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, options.max_redirects);
  if (options.timeout.count() > 0)
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (options.connect_timeout.count() > 0)
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  if (options.stall_time.count() > 0) {
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
  }
  if (options.max_body)
    curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*options.max_body));
  for (const auto& line : options.headers) {
    curl_slist* grown = curl_slist_append(headers_, line.c_str());
    if (grown) headers_ = grown;
  }
  if (headers_) curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  if (!options.user_agent.empty())
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
}

HttpRequest::~HttpRequest() {
  // The handle goes first: it still points at the form and the header list.
  if (curl_) curl_easy_cleanup(curl_);
  curl_mime_free(form_);
  curl_slist_free_all(headers_);
}

void HttpRequest::add_form_part(const std::string& name, std::string_view data,
                                const std::optional<std::string>& filename) {
  if (!curl_) return;
  if (!form_) form_ = curl_mime_init(curl_);
  curl_mimepart* part = curl_mime_addpart(form_);
  curl_mime_name(part, name.c_str());
  curl_mime_data(part, data.data(), data.size());
  if (filename) curl_mime_filename(part, filename->c_str());
}

size_t HttpRequest::on_body(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  size_t n = size * count;
  switch (request->options_.body) {
    case HttpBody::refuse:
      return 0;
    case HttpBody::discard:
      return n;
    case HttpBody::keep:
      break;
  }
  if (request->options_.max_body && request->body_.size() + n > *request->options_.max_body) {
    request->over_ = true;
    return 0;
  }
  request->body_.append(data, n);
  return n;
}

std::expected<HttpReply, HttpFailure> HttpRequest::perform() {
  if (!curl_)
    return std::unexpected(HttpFailure{HttpFailure::Kind::no_client, "failed to create an HTTP client"});
  if (form_) curl_easy_setopt(curl_, CURLOPT_MIMEPOST, form_);
  CURLcode rc = curl_easy_perform(curl_);
  if (over_ || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::too_large, curl_easy_strerror(CURLE_FILESIZE_EXCEEDED)});
  // A refused body is how a status-only request ends early.
  bool refused = options_.body == HttpBody::refuse && rc == CURLE_WRITE_ERROR;
  if (rc != CURLE_OK && !refused)
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::transfer, error_[0] ? std::string(error_) : curl_easy_strerror(rc)});
  HttpReply reply;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
  char* next = nullptr;
  if (reply.status >= 300 && reply.status <= 399 &&
      curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
    reply.redirect_url = next;
  reply.body = std::move(body_);
  return reply;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace common
