#pragma once
// The program's one HTTP client: a libcurl easy handle with its header list
// and form, for one request.
//
// Contract:
// - Only http and https are spoken, for the first URL and for redirects.
// - Redirects are followed only when `max_redirects` allows it; otherwise a
//   3xx is the reply, with the target in `redirect_url`, for the caller to
//   check and follow itself.
// - Nothing beyond the options is set: proxies come from the environment as
//   libcurl reads them, TLS uses libcurl's defaults and the system's CAs.
// - libcurl's global setup runs once per process, on the first request.
// - A request is built and performed by one thread, once; requests on
//   different threads do not share anything.
#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// What happens to the response body.
enum class HttpBody {
  keep,     // collected into `HttpReply::body`
  discard,  // read and dropped
  refuse,   // the transfer ends at the first body byte; the status still counts
};

struct HttpOptions {
  std::chrono::milliseconds timeout{0};          // whole transfer; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own (300 s)
  std::chrono::seconds stall_time{0};            // aborts under 1 byte/s this long; 0: never
  long max_redirects = 0;                        // followed by the client; 0: none followed
  std::optional<unsigned long long> max_body;    // a larger body fails as too large
  HttpBody body = HttpBody::keep;
  std::vector<std::string> headers;              // "Name: value" lines ("Name:" removes one)
  std::string user_agent;                        // empty: no User-Agent header
};

struct HttpReply {
  long status = 0;
  std::string body;          // empty unless `HttpBody::keep`
  std::string redirect_url;  // where a 3xx that was not followed points; empty otherwise
};

struct HttpFailure {
  enum class Kind {
    no_client,  // libcurl could not create a handle
    too_large,  // the body exceeds `max_body`
    transfer,   // connection, protocol, time-out: `text` is libcurl's message
  };
  Kind kind;
  std::string text;
};

class HttpRequest {
 public:
  HttpRequest(const std::string& url, const HttpOptions& options);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Adds a multipart/form-data field; a request with fields is a POST.
  void add_form_part(const std::string& name, std::string_view data,
                     const std::optional<std::string>& filename = std::nullopt);

  // Runs the request; an HTTP error status is a reply, not a failure.
  std::expected<HttpReply, HttpFailure> perform();

 private:
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_mime* form_ = nullptr;
  HttpOptions options_;
  std::string body_;
  bool over_ = false;
  char error_[CURL_ERROR_SIZE] = "";

  static size_t on_body(char* data, size_t size, size_t count, void* self);
};

// The standard reason phrase of a status ("Not Found" for 404); empty for
// one this table does not hold.
std::string_view reason_phrase(long status);

}  // namespace common
