#include "peers/http_peer.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace peers {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  std::string key = lower(name);
  for (const auto& [k, v] : headers)
    if (k == key) return v;
  return {};
}

HttpResponse HttpResponse::text(std::string body, std::string content_type) {
  HttpResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
HttpResponse HttpResponse::html(std::string body) { return text(std::move(body), "text/html; charset=utf-8"); }
HttpResponse HttpResponse::js(std::string body) {
  return text(std::move(body), "application/javascript; charset=utf-8");
}
HttpResponse HttpResponse::status_only(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}
HttpResponse HttpResponse::redirect(int status, std::string location) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}
HttpResponse HttpResponse::silent_response() {
  HttpResponse r;
  r.silent = true;
  return r;
}

struct HttpPeer::Impl : std::enable_shared_from_this<HttpPeer::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback = [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text("not found");
    r.status = 404;
    return r;
  };
  std::vector<HttpRequest> log;
  std::set<std::shared_ptr<tcp::socket>> sockets;  // io thread only

  HttpResponse answer(const HttpRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mu);
      auto it = routes.find(req.path);
      h = it != routes.end() ? it->second : fallback;
    }
    return h(req);
  }

  void record(HttpRequest req) {
    std::lock_guard lock(mu);
    log.push_back(std::move(req));
    arrived.notify_all();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      self->sockets.insert(sock);
      self->read(sock, std::make_shared<boost::beast::flat_buffer>());
      self->accept();
    });
  }

  void drop(const std::shared_ptr<tcp::socket>& sock) {
    boost::system::error_code ignored;
    sock->close(ignored);
    sockets.erase(sock);
  }

  void read(std::shared_ptr<tcp::socket> sock, std::shared_ptr<boost::beast::flat_buffer> buf) {
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->body_limit(64 * 1024 * 1024);
    http::async_read(*sock, *buf, *parser,
                     [self = shared_from_this(), sock, buf, parser](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->drop(sock);
                       auto& msg = parser->get();
                       HttpRequest req;
                       req.method = std::string(msg.method_string());
                       req.target = std::string(msg.target());
                       req.path = req.target.substr(0, req.target.find('?'));
                       for (const auto& f : msg) req.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
                       req.body = msg.body();
                       bool keep_alive = msg.keep_alive();
                       HttpResponse resp = self->answer(req);
                       self->record(std::move(req));
                       if (resp.silent) return;  // the socket stays open until close()
                       auto timer = std::make_shared<asio::steady_timer>(self->io, resp.delay);
                       timer->async_wait([self, sock, buf, timer, resp = std::move(resp), keep_alive](auto) {
                         self->write(sock, buf, resp, keep_alive);
                       });
                     });
  }

  void write(std::shared_ptr<tcp::socket> sock, std::shared_ptr<boost::beast::flat_buffer> buf,
             const HttpResponse& resp, bool keep_alive) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->result(static_cast<unsigned>(resp.status));
    out->version(11);
    for (const auto& [k, v] : resp.headers) out->insert(k, v);
    out->body() = resp.body;
    out->keep_alive(keep_alive);
    out->prepare_payload();
    http::async_write(*sock, *out, [self = shared_from_this(), sock, buf, out, keep_alive](boost::system::error_code ec, std::size_t) {
      if (ec || !keep_alive) return self->drop(sock);
      self->read(sock, buf);
    });
  }

  void shut() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (const auto& s : sockets) s->close(ignored);
    sockets.clear();
  }
};

HttpPeer::HttpPeer() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

HttpPeer::~HttpPeer() {
  close();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Handlers still queued hold the Impl that holds the queue: let the
  // aborted ones finish so that the cycle ends.
  impl_->io.restart();
  impl_->io.poll();
}

std::uint16_t HttpPeer::port() const { return impl_->port; }
std::string HttpPeer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string HttpPeer::url(std::string_view path) const { return origin() + std::string(path); }

void HttpPeer::route(std::string path, HttpResponse response) {
  route(std::move(path), [response = std::move(response)](const HttpRequest&) { return response; });
}
void HttpPeer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}
void HttpPeer::fallback(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

std::vector<HttpRequest> HttpPeer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<HttpRequest> HttpPeer::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HttpRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

bool HttpPeer::wait_for(std::string_view path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->log.begin(), impl_->log.end(), [&](const HttpRequest& r) { return r.path == path; });
  });
}

void HttpPeer::close() {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  if (impl_->io.stopped()) return;
  asio::post(impl_->io, [&, impl = impl_] {
    impl->shut();
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mu);
  done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
}

std::uint16_t HttpPeer::closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

namespace {

// The value of `key` in a header's parameter list (`; key="value"`).
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  size_t at = 0;
  while ((at = header.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < header.size() && header[at] == ' ') ++at;
    if (header.substr(at, key.size()) != key || header.substr(at + key.size(), 1) != "=") continue;
    std::string_view rest = header.substr(at + key.size() + 1);
    if (rest.starts_with('"')) {
      auto end = rest.find('"', 1);
      return std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return std::nullopt;
}

}  // namespace

std::string FormPart::header(std::string_view wanted) const {
  for (const auto& [k, v] : headers)
    if (k == lower(wanted)) return v;
  return {};
}

std::vector<FormPart> form_parts(const HttpRequest& request) {
  std::vector<FormPart> parts;
  std::string type = request.header("content-type");
  if (!type.starts_with("multipart/form-data")) return parts;
  auto boundary = header_param(type, "boundary");
  if (!boundary) return parts;
  const std::string delimiter = "--" + *boundary;
  std::string_view body = request.body;
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return parts;
  at += delimiter.size();
  while (body.substr(at, 2) == "\r\n") {
    at += 2;
    size_t head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string_view::npos) break;
    FormPart part;
    std::string_view head = body.substr(at, head_end - at);
    while (!head.empty()) {
      size_t eol = std::min(head.find("\r\n"), head.size());
      std::string_view line = head.substr(0, eol);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        part.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
      }
      head.remove_prefix(std::min(eol + 2, head.size()));
    }
    const std::string disposition = part.header("content-disposition");
    part.name = header_param(disposition, "name").value_or("");
    part.filename = header_param(disposition, "filename");
    size_t data = head_end + 4;
    size_t end = body.find("\r\n" + delimiter, data);
    if (end == std::string_view::npos) break;
    part.body = std::string(body.substr(data, end - data));
    parts.push_back(std::move(part));
    at = end + 2 + delimiter.size();
  }
  return parts;
}

}  // namespace peers
