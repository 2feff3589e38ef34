#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: routes answer with a
// status, a body, a redirect, or stay silent; every request is recorded with
// its headers. It serves on its own thread from construction to destruction.
//
//   peers::HttpPeer peer;
//   peer.route("/chat/code", peers::HttpResponse::html("<p>hi</p>"));
//   peer.route("/", peers::HttpResponse::redirect(301, "/elsewhere"));
//   peer.route("/slow", peers::HttpResponse::silent());
//   ... peer.url("/chat/code") ...
//   peer.wait_for("/chat/code", 5s);  peer.requests_to("/chat/code")[0].header("user-agent")
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace peers {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // First header of that (case-insensitive) name, or empty.
  std::string header(std::string_view name) const;
};

// One part of a multipart/form-data body.
struct FormPart {
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string name;                                          // from Content-Disposition
  std::optional<std::string> filename;
  std::string body;

  std::string header(std::string_view name) const;
};

// The parts of a multipart/form-data request, in order (boundary from its
// Content-Type); empty when the body is not one.
std::vector<FormPart> form_parts(const HttpRequest& request);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool silent = false;  // read the request, then never answer nor close
  std::chrono::milliseconds delay{0};  // wait this long before answering

  static HttpResponse text(std::string body, std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse html(std::string body);
  static HttpResponse js(std::string body);
  static HttpResponse status_only(int status);
  static HttpResponse redirect(int status, std::string location);
  static HttpResponse silent_response();
};

class HttpPeer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpPeer();  // listens on 127.0.0.1 on a free port
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  std::uint16_t port() const;
  std::string origin() const;                   // "http://127.0.0.1:PORT"
  std::string url(std::string_view path) const;  // origin + path

  // Exact path match (query ignored); later routes for the same path win.
  void route(std::string path, HttpResponse response);
  void route(std::string path, Handler handler);
  // Answer for paths without a route (default: 404 "not found").
  void fallback(Handler handler);

  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(std::string_view path) const;
  // Waits until a request to `path` has arrived (true) or the time is up.
  bool wait_for(std::string_view path, std::chrono::milliseconds timeout) const;

  // Stops listening and drops every connection; the port then refuses.
  void close();

  // A 127.0.0.1 port that nothing listens on (bound, then released).
  static std::uint16_t closed_port();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace peers
