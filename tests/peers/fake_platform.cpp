#include "peers/fake_platform.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <stdexcept>

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Next>
class ServerSession final : public PeerSession,
                            public std::enable_shared_from_this<ServerSession<Next>> {
 public:
  ServerSession(Upgrade upgrade, websocket::stream<Next> ws)
      : PeerSession(std::move(upgrade)), ws_(std::move(ws)) {
    ws_.read_message_max(uint64_t{1} << 30);
  }

  void watch_pongs() {
    std::weak_ptr<ServerSession> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (auto self = weak.lock(); self && kind == websocket::frame_type::pong) self->on_pong();
    });
  }

  awaitable<void> read_loop() {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      on_message(!ws_.got_text(), beast::buffers_to_string(buffer.data()));
    }
    on_end();
  }

 protected:
  void post_op(Op op, std::string data, uint16_t code) override {
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, op, data = std::move(data), code]() mutable {
      self->ops_.push_back({op, std::move(data), code});
      if (!self->writing_) {
        self->writing_ = true;
        asio::co_spawn(self->ws_.get_executor(), self->write_loop(), asio::detached);
      }
    });
  }

 private:
  struct Pending {
    Op op;
    std::string data;
    uint16_t code;
  };

  awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!ops_.empty()) {
      Pending p = std::move(ops_.front());
      ops_.pop_front();
      if (p.op == Op::drop) {
        beast::get_lowest_layer(ws_).close();
        continue;
      }
      if (p.op == Op::ping) {
        co_await ws_.async_ping({}, use_tuple);
        continue;
      }
      if (p.op == Op::close) {
        co_await ws_.async_close(websocket::close_reason(p.code), use_tuple);
        continue;
      }
      ws_.text(p.op == Op::text);
      co_await ws_.async_write(asio::buffer(p.data), use_tuple);
    }
    writing_ = false;
  }

  websocket::stream<Next> ws_;
  std::deque<Pending> ops_;
  bool writing_ = false;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct FakePlatform::Impl {
  FakePlatform& owner;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;

  explicit Impl(FakePlatform& o) : owner(o) {}

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Next>
  awaitable<void> answer(Next stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
    if (ec) co_return;
    Upgrade upgrade;
    upgrade.target = std::string(request.target());
    for (const auto& field : request) upgrade.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    upgrade.at = std::chrono::steady_clock::now();
    std::string path = upgrade.target.substr(0, upgrade.target.find('?'));
    owner.run_hook(upgrade);
    int status = websocket::is_upgrade(request) ? owner.take_answer(path) : 404;
    upgrade.status = status;
    owner.record(upgrade);
    if (status == 0) {
      // Hold the connection open, answering nothing, until the client leaves.
      char byte;
      co_await beast::get_lowest_layer(stream).socket().async_read_some(asio::buffer(&byte, 1), use_tuple);
      co_return;
    }
    if (status != 101) {
      http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused";
      response.keep_alive(false);
      response.prepare_payload();
      co_await http::async_write(stream, response, use_tuple);
      co_return;
    }
    websocket::stream<Next> ws(std::move(stream));
    auto [aec] = co_await ws.async_accept(request, use_tuple);
    if (aec) co_return;
    auto session = std::make_shared<ServerSession<Next>>(std::move(upgrade), std::move(ws));
    session->watch_pongs();
    owner.add_session(session);
    co_await session->read_loop();
  }

  awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await answer(beast::tcp_stream(std::move(socket)));
      co_return;
    }
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await answer(std::move(stream));
  }
};

void PeerSession::send_text(std::string text) { post_op(Op::text, std::move(text), 0); }
void PeerSession::send_binary(std::string bytes) { post_op(Op::binary, std::move(bytes), 0); }
void PeerSession::close(uint16_t code) { post_op(Op::close, {}, code); }
void PeerSession::drop() { post_op(Op::drop, {}, 0); }
void PeerSession::ping() { post_op(Op::ping, {}, 0); }

int PeerSession::pongs() const {
  std::lock_guard lock(mu_);
  return pongs_;
}

void PeerSession::on_pong() {
  std::lock_guard lock(mu_);
  ++pongs_;
}

void PeerSession::on_message(bool binary, std::string data) {
  std::lock_guard lock(mu_);
  Message m{binary, std::move(data), std::chrono::steady_clock::now()};
  all_.push_back(m);
  inbox_.push_back(std::move(m));
  cv_.notify_all();
}

void PeerSession::on_end() {
  std::lock_guard lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

std::optional<PeerSession::Message> PeerSession::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !inbox_.empty(); })) return std::nullopt;
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

std::optional<json> PeerSession::next_json(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = next(left);
    if (!m) return std::nullopt;
    if (m->binary) continue;
    json value = json::parse(m->data, nullptr, false);
    if (value.is_discarded()) continue;
    if (value.is_object() && value.value("t", "") == "ping") continue;
    return value;
  }
}

std::vector<PeerSession::Message> PeerSession::received() const {
  std::lock_guard lock(mu_);
  return all_;
}

bool PeerSession::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ended_; });
}

bool PeerSession::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

FakePlatform::FakePlatform(Transport transport) : transport_(transport), impl_(std::make_unique<Impl>(*this)) {
  if (transport == Transport::wss) {
    certs_.emplace();
    std::string dir = certs_->path().string();
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=localhost -addext subjectAltName=DNS:localhost"
        " -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(dir + "/cert.pem");
    impl_->tls->use_private_key_file(dir + "/key.pem", ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakePlatform::~FakePlatform() {
  impl_->io.stop();
  impl_->thread.join();
  // Sessions may outlive the platform in a test's hands; their sockets die with
  // the io_context, so drop them here first.
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::string FakePlatform::ws_base() const {
  return transport_ == Transport::wss ? "wss://localhost:" + std::to_string(port_) + "/api/v1"
                                      : "ws://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

std::string FakePlatform::api_origin() const {
  return (transport_ == Transport::wss ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void FakePlatform::answer_next(int status, const std::string& path) {
  std::lock_guard lock(mu_);
  script_[path].push_back(status);
}

void FakePlatform::answer_next(std::initializer_list<int> statuses, const std::string& path) {
  for (int s : statuses) answer_next(s, path);
}

void FakePlatform::on_upgrade(std::function<void(const Upgrade&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakePlatform::run_hook(const Upgrade& upgrade) {
  std::function<void(const Upgrade&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(upgrade);
}

int FakePlatform::take_answer(const std::string& path) {
  std::lock_guard lock(mu_);
  auto& queue = script_[path];
  if (queue.empty()) return 101;
  int status = queue.front();
  queue.pop_front();
  return status;
}

void FakePlatform::record(Upgrade upgrade) {
  std::lock_guard lock(mu_);
  upgrades_.push_back(std::move(upgrade));
  cv_.notify_all();
}

void FakePlatform::add_session(std::shared_ptr<PeerSession> session) {
  std::lock_guard lock(mu_);
  sessions_.push_back(std::move(session));
  cv_.notify_all();
}

std::vector<Upgrade> FakePlatform::upgrades() const {
  std::lock_guard lock(mu_);
  return upgrades_;
}

std::vector<Upgrade> FakePlatform::wait_upgrades(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return upgrades_.size() >= n; });
  return upgrades_;
}

std::shared_ptr<PeerSession> FakePlatform::wait_session(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !sessions_.empty(); })) return nullptr;
  auto session = sessions_.front();
  sessions_.pop_front();
  return session;
}

}  // namespace testing_support
