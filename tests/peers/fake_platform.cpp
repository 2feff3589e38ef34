#include "peers/fake_platform.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/url.hpp"

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// asio::transfer_all without its 64 KiB cap on each write.
constexpr auto all_at_once = [](const boost::system::error_code& ec, size_t) -> size_t {
  return ec ? 0 : std::numeric_limits<size_t>::max();
};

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


// A tunnel connection joined to its target. The framing is done here by hand
// because a stream that got a close frame may not send anything further, and
// the platform goes on sending the target's answer after the client's close.
template <class Next>
class TunnelJoin final : public TunnelSession, public std::enable_shared_from_this<TunnelJoin<Next>> {
 public:
  // The upgrade's answer is the first thing queued, before the session is
  // known to a test that may send on it at once.
  TunnelJoin(Upgrade upgrade, Next stream, std::string leftover, std::string_view key)
      : TunnelSession(std::move(upgrade)),
        stream_(std::move(stream)),
        target_socket_(stream_.get_executor()),
        space_(stream_.get_executor(), asio::steady_timer::time_point::max()),
        target_ended_(stream_.get_executor(), asio::steady_timer::time_point::max()),
        in_(new char[std::max(leftover.size(), kReadSize)]),
        in_size_(std::max(leftover.size(), kReadSize)),
        end_(leftover.size()) {
    std::memcpy(in_.get(), leftover.data(), leftover.size());
    beast::websocket::detail::sec_ws_accept_type accept;
    beast::websocket::detail::make_sec_ws_accept(accept, key);
    out_.push_back("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + std::string(accept.data(), accept.size()) + "\r\n\r\n");
  }

  void send_text(std::string text) override {
    auto self = this->shared_from_this();
    asio::post(stream_.get_executor(), [self, text = std::move(text)]() mutable { self->push(0x1, std::move(text)); });
  }

  awaitable<void> run() {
    auto self = this->shared_from_this();
    std::string target = this->target();
    auto colon = target.rfind(':');
    uint16_t port = colon == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
    auto dial = [this, port]() -> awaitable<beast::error_code> {
      auto [ec] = co_await target_socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                        use_tuple);
      co_return ec;
    };
    // The target is dialled while the answer goes out, not after it.
    flush();
    auto cec = co_await (drain() && dial());
    if (write_failed_) {
      beast::error_code ignored;
      target_socket_.close(ignored);
      co_return on_end();
    }
    if (cec) {
      push(0x8, close_payload(1011));
      co_await drain();
      co_return on_end();
    }
    // As a relay does: the tail of each write goes out at once, not after
    // the peer's acknowledgement of the write before.
    beast::error_code ignored;
    target_socket_.set_option(tcp::no_delay(true), ignored);
    beast::get_lowest_layer(stream_).socket().set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(stream_.get_executor(), from_target(), asio::detached);
    co_await from_client();
    client_done_ = true;
    while (!target_done_) co_await target_ended_.async_wait(use_tuple);
    beast::get_lowest_layer(stream_).socket().close(ignored);
    target_socket_.close(ignored);
    on_end();
  }

 private:
  static std::string close_payload(uint16_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  }

  // Buffered reads of the client's frames: in_[pos_, end_) holds what was
  // read and not yet used. The buffer is never zero-filled, so bulk traffic
  // costs a read and a copy, as on a real server, and a short connection
  // touches only the pages it uses.
  awaitable<bool> need(size_t n) {
    while (end_ - pos_ < n) {
      if (!co_await flush_target()) co_return false;
      if (pos_ > 0) {
        std::memmove(in_.get(), in_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (in_size_ < n) {
        std::unique_ptr<char[]> larger(new char[n]);
        std::memcpy(larger.get(), in_.get(), end_);
        in_ = std::move(larger);
        in_size_ = n;
      }
      auto [ec, got] = co_await stream_.async_read_some(asio::buffer(in_.get() + end_, in_size_ - end_), use_tuple);
      end_ += got;
      if (ec && got == 0) co_return false;
    }
    co_return true;
  }

  // `offset`: where `data` starts in its frame's payload.
  static void unmask(char* data, size_t size, const unsigned char (&mask)[4], uint64_t offset) {
    using Lanes = uint32_t __attribute__((vector_size(16)));
    unsigned char turned[4];
    for (size_t i = 0; i < 4; ++i) turned[i] = mask[(i + offset) % 4];
    uint32_t word;
    std::memcpy(&word, turned, 4);
    const Lanes wide = {word, word, word, word};
    size_t i = 0;
    for (; i + 16 <= size; i += 16) {
      Lanes v;
      std::memcpy(&v, data + i, 16);
      v ^= wide;
      std::memcpy(data + i, &v, 16);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ turned[i % 4]);
  }

  // The binary bytes parsed from in_ and not yet written to the target go
  // out together, before in_ moves or the connection turns.
  awaitable<bool> flush_target() {
    if (to_target_.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(target_socket_, to_target_, all_at_once, use_tuple);
    to_target_.clear();
    if (ec) co_return false;
    on_bytes(n);
    co_return true;
  }

  // Data frames stream to the target as their bytes come, unmasked in place
  // (text is dropped), as a relay would pass them on; control frames are
  // taken whole.
  awaitable<void> from_client() {
    uint64_t message_size = 0;
    bool pending = false;  // a fragmented message has begun and not ended
    for (bool open = true; open;) {
      if (!co_await need(2)) break;
      auto b0 = static_cast<unsigned char>(in_[pos_]), b1 = static_cast<unsigned char>(in_[pos_ + 1]);
      pos_ += 2;
      uint64_t len = b1 & 0x7f;
      size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
      if (!co_await need(extra + ((b1 & 0x80) ? 4 : 0))) break;
      if (extra) {
        len = 0;
        for (size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(in_[pos_++]);
      }
      unsigned char mask[4] = {0, 0, 0, 0};
      if (b1 & 0x80)
        for (auto& m : mask) m = static_cast<unsigned char>(in_[pos_++]);
      unsigned op = b0 & 0x0f;
      bool fin = b0 & 0x80;
      if (op <= 0x2) {
        if (op != 0x0) {
          message_binary_ = op == 0x2;
          message_size = 0;
          pending = false;
        }
        bool fragmented = !fin || pending;
        pending = !fin;
        message_size += len;
        for (uint64_t done = 0; done < len;) {
          if (pos_ == end_ && !co_await need(1)) {
            open = false;
            break;
          }
          size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, end_ - pos_));
          if (message_binary_) {
            unmask(in_.get() + pos_, n, mask, done % 4);
            // The bytes stay put in in_ until written: need() writes them first.
            to_target_.push_back(asio::buffer(in_.get() + pos_, n));
          }
          pos_ += n;
          done += n;
        }
        if (open && fin && message_binary_) on_message(message_size, fragmented);
        continue;
      }
      if (!co_await need(len)) break;
      char* payload = in_.get() + pos_;
      pos_ += len;
      unmask(payload, len, mask, 0);
      if (op == 0x8) {
        if (!co_await flush_target()) break;
        std::optional<uint16_t> code;
        if (len >= 2)
          code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
        on_client_close(code);
        beast::error_code ignored;
        target_socket_.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (op == 0x9) push(0xA, std::string(payload, len));
    }
    // The client went away without a close: so does the target.
    beast::error_code ignored;
    target_socket_.close(ignored);
  }

  awaitable<void> from_target() {
    auto self = this->shared_from_this();
    constexpr size_t kChunk = 64 * 1024;
    std::unique_ptr<char[]> chunk(new char[kChunk]);  // not zero-filled: short connections are many
    for (;;) {
      auto [ec, n] = co_await target_socket_.async_read_some(asio::buffer(chunk.get(), kChunk), use_tuple);
      if (ec) break;
      push(0x2, std::string(chunk.get(), n));
      while (out_.size() > 8) co_await space_.async_wait(use_tuple);
    }
    push(0x8, close_payload(1000));
    co_await drain();
    target_done_ = true;
    target_ended_.cancel();
    if (!client_done_) {
      // The client answers our close; give up on it after a moment.
      asio::steady_timer grace(stream_.get_executor(), std::chrono::seconds(2));
      co_await grace.async_wait(use_tuple);
      beast::error_code ignored;
      beast::get_lowest_layer(stream_).socket().close(ignored);
    }
  }

  void push(unsigned op, std::string payload) {
    if (close_sent_) return;
    if (op == 0x8) close_sent_ = true;
    std::string head;
    head += static_cast<char>(0x80 | op);
    if (payload.size() < 126) {
      head += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
      head += static_cast<char>(126);
      head += static_cast<char>(payload.size() >> 8);
      head += static_cast<char>(payload.size() & 0xff);
    } else {
      head += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) head += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    head.append(payload);
    out_.push_back(std::move(head));
    flush();
  }

  // Everything goes out through one write loop: one write at a time.
  void flush() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    asio::co_spawn(stream_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  awaitable<void> write_loop(std::shared_ptr<TunnelJoin> /*alive while writing*/) {
    while (!out_.empty()) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out_.front()), use_tuple);
      out_.pop_front();
      space_.cancel();
      if (ec) {
        write_failed_ = true;
        out_.clear();
        break;
      }
    }
    writing_ = false;
    space_.cancel();
  }

  // Waits until everything queued was written.
  awaitable<void> drain() {
    while (writing_ || !out_.empty()) co_await space_.async_wait(use_tuple);
  }

  Next stream_;
  tcp::socket target_socket_;
  asio::steady_timer space_;  // woken whenever the outgoing queue moves
  asio::steady_timer target_ended_;
  static constexpr size_t kReadSize = 256 * 1024;
  std::unique_ptr<char[]> in_;
  size_t in_size_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool message_binary_ = false;
  std::vector<asio::const_buffer> to_target_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool write_failed_ = false;
  bool close_sent_ = false;
  bool client_done_ = false;
  bool target_done_ = false;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct FakePlatform::Impl {
  FakePlatform& owner;
  // One event loop per thread, each connection on one of them for its whole
  // life: no hand-over between threads and no locking within a loop.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  size_t next_loop = 0;
  std::optional<tcp::acceptor> acceptor;
  std::optional<ssl::context> tls;
  std::vector<std::thread> threads;

  Impl(FakePlatform& o, int count) : owner(o) {
    for (int i = 0; i < std::max(1, count); ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      busy.push_back(asio::make_work_guard(*loops.back()));
    }
    acceptor.emplace(*loops.front());
  }

  void run() {
    for (auto& loop : loops) threads.emplace_back([loop = loop.get()] { loop->run(); });
  }

  void stop() {
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) thread.join();
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto& loop = *loops[next_loop++ % loops.size()];
      auto [ec, socket] = co_await acceptor->async_accept(loop, use_tuple);
      if (ec) co_return;
      asio::co_spawn(loop, serve(std::move(socket)), asio::detached);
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
    if (path == kTunnelPath) {
      std::string leftover = beast::buffers_to_string(buffer.data());
      auto join = std::make_shared<TunnelJoin<Next>>(std::move(upgrade), std::move(stream), std::move(leftover),
                                                     request[http::field::sec_websocket_key]);
      owner.add_tunnel(join);
      co_await join->run();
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

FakePlatform::FakePlatform(Transport transport, int threads)
    : transport_(transport), impl_(std::make_unique<Impl>(*this, threads)) {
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
  auto& acceptor = *impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(*impl_->loops.front(), impl_->accept_loop(), asio::detached);
  impl_->run();
}

FakePlatform::~FakePlatform() {
  impl_->stop();
  // Sessions may outlive the platform in a test's hands; their sockets die with
  // the io_context, so drop them here first.
  std::lock_guard lock(mu_);
  sessions_.clear();
  tunnels_.clear();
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

std::string TunnelSession::target() const {
  auto query = upgrade_.target.find('?');
  if (query == std::string::npos) return {};
  for (auto& [name, value] : common::form_urldecode(upgrade_.target.substr(query + 1)))
    if (name == "target") return value;
  return {};
}

TunnelSession::Stats TunnelSession::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool TunnelSession::wait_client_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stats_.client_closed; });
}

bool TunnelSession::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stats_.ended; });
}

void TunnelSession::on_message(uint64_t size, bool fragmented) {
  std::lock_guard lock(mu_);
  ++stats_.messages;
  if (fragmented) ++stats_.fragmented;
  stats_.largest_message = std::max(stats_.largest_message, size);
}

void TunnelSession::on_bytes(uint64_t n) {
  std::lock_guard lock(mu_);
  stats_.bytes += n;
}

void TunnelSession::on_client_close(std::optional<uint16_t> code) {
  std::lock_guard lock(mu_);
  stats_.client_closed = true;
  stats_.close_code = code;
  cv_.notify_all();
}

void TunnelSession::on_end() {
  std::lock_guard lock(mu_);
  stats_.ended = true;
  cv_.notify_all();
}

void FakePlatform::add_tunnel(std::shared_ptr<TunnelSession> tunnel) {
  std::lock_guard lock(mu_);
  tunnels_.push_back(std::move(tunnel));
  cv_.notify_all();
}

std::shared_ptr<TunnelSession> FakePlatform::wait_tunnel(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !tunnels_.empty(); })) return nullptr;
  auto tunnel = tunnels_.front();
  tunnels_.pop_front();
  return tunnel;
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
