#include "link/websocket_client.hpp"

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/prng.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>

#include "common/identity.hpp"
#include "common/url.hpp"

namespace ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kWriteBuffer = 64 * 1024;

// asio::transfer_all, without its 64 KiB cap on each write: the messages of
// one tunnel read go out in one system call, not one each.
struct TransferAllAtOnce {
  size_t operator()(const beast::error_code& ec, size_t) const { return ec ? 0 : std::numeric_limits<size_t>::max(); }
};

// Small messages (a call's answer, a tunnel's keystroke) go out at once
// rather than waiting for the peer to acknowledge the last one.
void no_delay(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Header values may hold a tab and any byte from 0x20 up, except DEL.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

struct Endpoint {
  bool tls = false;
  std::string host;         // for resolution, SNI and the name check (no brackets)
  std::string port;
  std::string host_header;  // host[:port] as the URL wrote it
  std::string target;       // path and query
};

std::expected<Endpoint, std::string> split_url(std::string_view text) {
  auto url = common::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  Endpoint e;
  if (url->scheme() == "wss") e.tls = true;
  else if (url->scheme() != "ws") return std::unexpected("URL scheme not supported");
  std::string host = url->host();
  if (host.empty()) return std::unexpected("empty host");
  e.host_header = url->port() ? host + ":" + std::to_string(*url->port()) : host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  e.host = host;
  e.port = std::to_string(url->port_or_default().value_or(e.tls ? 443 : 80));
  e.target = url->path();
  if (e.target.empty()) e.target = "/";
  if (url->query()) e.target += "?" + *url->query();
  return e;
}

// One TLS context per trust set: loading the system's roots is not free.
std::shared_ptr<ssl::context> tls_context(const std::optional<std::filesystem::path>& extra_ca) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::string key = extra_ca ? extra_ca->string() : std::string();
  std::lock_guard lock(mu);
  auto& slot = contexts[key];
  if (!slot) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_default_verify_paths();
    if (extra_ca) ctx->load_verify_file(extra_ca->string());
    ctx->set_verify_mode(ssl::verify_peer);
    slot = ctx;
  }
  return slot;
}

// The completion of a write of a WriteQueue: frees the queue, then hands the
// result on. It keeps the executor, allocator and continuation hint of the
// handler it wraps, so that a queued write is scheduled as the stream's own
// would be (without the hint every message wakes another thread).
template <class Queue, class Handler>
struct Release {
  Queue* queue;
  Handler handler;

  using executor_type = asio::associated_executor_t<Handler, typename Queue::executor_type>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler, queue->get_executor()); }
  using allocator_type = asio::associated_allocator_t<Handler>;
  allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(handler); }

  template <class... Args>
  void operator()(Args&&... args) {
    queue->done();
    std::move(handler)(std::forward<Args>(args)...);
  }
  friend bool asio_handler_is_continuation(Release* self) {
    return boost_asio_handler_cont_helpers::is_continuation(self->handler);
  }
};

// The layer beneath the WebSocket stream. Its writes run one at a time, in
// the order asked, and each writes its buffers whole, so a frame never
// splits around another: the stream's own writes (messages, pongs, close
// replies) and a half-close's close frame, which the stream cannot send
// itself without dropping the peer's further messages. After that frame the
// layer is sealed: a closed sender sends nothing more, so later writes of the
// stream complete as if sent.
template <class Next>
class WriteQueue {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WriteQueue(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          when_free([this, data, handler = std::move(handler)]() mutable {
            if (sealed_) {
              done();
              auto size = asio::buffer_size(data);
              asio::post(get_executor(), asio::append(std::move(handler), beast::error_code{}, size));
              return;
            }
            asio::async_write(next_, data, TransferAllAtOnce{}, Release<WriteQueue, decltype(handler)>{this, std::move(handler)});
          });
        },
        token, buffers);
  }

  // Writes `bytes` after every write asked before, as the last of all.
  awaitable<beast::error_code> write_last(asio::const_buffer bytes) {
    asio::steady_timer turn(get_executor(), asio::steady_timer::time_point::max());
    bool mine = false;
    when_free([&] {
      mine = true;
      turn.cancel();
    });
    if (!mine) co_await turn.async_wait(use_tuple);
    sealed_ = true;
    auto [ec, n] = co_await asio::async_write(next_, bytes, use_tuple);
    done();
    co_return ec;
  }

  // Runs `start` as soon as no write is under way; it calls done() when its
  // write has ended.
  template <class Start>
  void when_free(Start&& start) {
    if (busy_) {
      waiting_.emplace_back(std::forward<Start>(start));
      return;
    }
    busy_ = true;
    start();
  }

  void done() {
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    auto start = std::move(waiting_.front());
    waiting_.pop_front();
    start();
  }

 private:
  Next next_;
  bool busy_ = false;
  bool sealed_ = false;
  std::deque<std::move_only_function<void()>> waiting_;
};

// The stream tears down its transport after a close: that too waits its turn.
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteQueue<Next>& layer, Handler&& handler) {
  layer.when_free([&layer, role, handler = std::forward<Handler>(handler)]() mutable {
    using beast::websocket::async_teardown;
    async_teardown(role, layer.next_layer(),
                   Release<WriteQueue<Next>, std::decay_t<Handler>>{&layer, std::move(handler)});
  });
}

template <class Next>
class Session final : public Connection, public std::enable_shared_from_this<Session<Next>> {
 public:
  template <class... Args>
  explicit Session(asio::any_io_executor ex, Args&&... args)
      : ws_(std::forward<Args>(args)...), watchdog_(ex), executor_(ex) {}

  websocket::stream<WriteQueue<Next>>& stream() { return ws_; }
  Next& transport() { return ws_.next_layer().next_layer(); }

  void start_watching_frames() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->deadline_ = Clock::now() + self->idle_;
    });
  }

  awaitable<Frame> read(std::chrono::milliseconds idle) override {
    idle_ = linger_ ? std::min(idle, *linger_) : idle;
    deadline_ = Clock::now() + idle_;
    idle_fired_ = false;
    reading_ = true;
    arm_watchdog();
    // Straight into the frame's text: no copy of the message afterwards.
    Frame frame;
    auto buffer = asio::dynamic_buffer(frame.data, kMessageLimit);
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    reading_ = false;
    watchdog_.cancel();
    frame.data.resize(buffer.size());  // drops the room prepared and not filled
    if (!ec) {
      frame.kind = ws_.got_text() ? Frame::Kind::text : Frame::Kind::binary;
    } else if (idle_fired_) {
      frame.data.clear();
      frame.kind = Frame::Kind::idle;
    } else if (ec == websocket::error::closed) {
      frame.data.clear();
      frame.kind = Frame::Kind::closed;
      if (ws_.reason().code != websocket::close_code::none) frame.close_code = ws_.reason().code;
    } else {
      frame.kind = Frame::Kind::failed;
      frame.data = ec.message();
    }
    co_return frame;
  }

  awaitable<std::optional<std::string>> write(std::string_view message, bool binary) override {
    ws_.text(!binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), use_tuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  awaitable<std::optional<std::string>> write_binary_in_place(std::span<const std::span<char>> messages) override {
    // Framed here rather than by the stream, which would copy every byte
    // into a buffer of its own to mask it there and send each message apart.
    if (!ws_.is_open()) co_return beast::error_code(websocket::error::closed).message();
    std::vector<asio::const_buffer> frames;
    frames.reserve(messages.size());
    auto random = websocket::detail::make_prng(true);
    for (auto payload : messages) {
      std::array<unsigned char, kHeadRoom> head;
      size_t at = 0;
      head[at++] = 0x82;  // FIN, binary
      if (payload.size() < 126) {
        head[at++] = static_cast<unsigned char>(0x80 | payload.size());
      } else if (payload.size() < 65536) {
        head[at++] = 0x80 | 126;
        head[at++] = static_cast<unsigned char>(payload.size() >> 8);
        head[at++] = static_cast<unsigned char>(payload.size());
      } else {
        head[at++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8)
          head[at++] = static_cast<unsigned char>(static_cast<uint64_t>(payload.size()) >> shift);
      }
      uint32_t key = random();
      std::memcpy(head.data() + at, &key, 4);
      at += 4;
      mask(payload, key);
      char* start = payload.data() - at;
      std::memcpy(start, head.data(), at);
      frames.emplace_back(start, at + payload.size());
    }
    auto [ec, n] = co_await ws_.next_layer().async_write_some(frames, use_tuple);
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }

  awaitable<void> close(uint16_t code) override {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    co_await ws_.async_close(websocket::close_reason(code), use_tuple);
    beast::get_lowest_layer(ws_).expires_never();
  }

  awaitable<std::optional<std::string>> close_sending(uint16_t code, std::chrono::milliseconds linger) override {
    // The stream's own close would discard every message that the peer still
    // sends, so the frame goes out beneath it: FIN + close, masked, 2 bytes.
    static thread_local std::mt19937 random{std::random_device{}()};
    uint32_t key = random();
    std::array<unsigned char, 8> frame{0x88, 0x82};
    for (int i = 0; i < 4; ++i) frame[2 + i] = static_cast<unsigned char>(key >> (8 * i));
    frame[6] = static_cast<unsigned char>(code >> 8) ^ frame[2];
    frame[7] = static_cast<unsigned char>(code & 0xff) ^ frame[3];
    linger_ = linger;
    if (reading_ && idle_ > linger) {
      idle_ = linger;
      deadline_ = Clock::now() + linger;
      arm_watchdog();
    }
    if (auto ec = co_await ws_.next_layer().write_last(asio::buffer(frame))) co_return ec.message();
    co_return std::nullopt;
  }

  void abort() override {
    asio::dispatch(executor_, [self = this->shared_from_this()] {
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  // Drops the connection once `deadline_` passes; control frames push the
  // deadline on, so the timer re-arms until the silence is real.
  void arm_watchdog() {
    watchdog_.expires_at(deadline_);
    std::weak_ptr<Session> weak = this->shared_from_this();
    watchdog_.async_wait([weak](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->reading_) return;
      if (Clock::now() < self->deadline_) return self->arm_watchdog();
      self->idle_fired_ = true;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

  // The key's bytes in wire order, over the payload's bytes in order; 64
  // bytes a step, in vector registers: every byte a tunnel sends passes here.
  static void mask(std::span<char> payload, uint32_t key) {
    using Lanes = uint32_t __attribute__((vector_size(16)));
    const Lanes wide = {key, key, key, key};
    char* at = payload.data();
    char* const end = at + payload.size();
    for (; end - at >= 64; at += 64) {
      Lanes a, b, c, d;
      std::memcpy(&a, at, 16);
      std::memcpy(&b, at + 16, 16);
      std::memcpy(&c, at + 32, 16);
      std::memcpy(&d, at + 48, 16);
      a ^= wide, b ^= wide, c ^= wide, d ^= wide;
      std::memcpy(at, &a, 16);
      std::memcpy(at + 16, &b, 16);
      std::memcpy(at + 32, &c, 16);
      std::memcpy(at + 48, &d, 16);
    }
    for (; end - at >= 16; at += 16) {
      Lanes v;
      std::memcpy(&v, at, 16);
      v ^= wide;
      std::memcpy(at, &v, 16);
    }
    unsigned char bytes[4];
    std::memcpy(bytes, &key, 4);
    for (size_t i = 0; at < end; ++at, ++i) *at = static_cast<char>(*at ^ bytes[i % 4]);
  }

  websocket::stream<WriteQueue<Next>> ws_;
  asio::steady_timer watchdog_;
  asio::any_io_executor executor_;
  std::chrono::milliseconds idle_{0};
  Clock::time_point deadline_{};
  std::optional<std::chrono::milliseconds> linger_;  // set by close_sending
  bool reading_ = false;
  bool idle_fired_ = false;
};

using PlainSession = Session<beast::tcp_stream>;
using TlsSession = Session<ssl::stream<beast::tcp_stream>>;

std::string refusal_text(const websocket::response_type& res) {
  std::string reason(res.reason());
  return "HTTP error: " + std::to_string(res.result_int()) + (reason.empty() ? "" : " " + reason);
}

template <class S>
awaitable<std::expected<std::shared_ptr<Connection>, ConnectError>> upgrade(
    std::shared_ptr<S> session, const Endpoint& endpoint, const Request& request) {
  auto& ws = session->stream();
  ws.read_message_max(kMessageLimit);
  // One frame per message, masked and sent in 64 KiB steps: the default
  // splits a tunnel's 64 KiB chunk into sixteen frames and sixteen sends.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.set_option(websocket::stream_base::decorator([headers = request.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, use_tuple);
  if (ec == websocket::error::upgrade_declined)
    co_return std::unexpected(ConnectError{static_cast<int>(response.result_int()), refusal_text(response)});
  if (ec) co_return std::unexpected(ConnectError{0, ec.message()});
  beast::get_lowest_layer(ws).expires_never();
  session->start_watching_frames();
  co_return session;
}

}  // namespace

void Request::set(std::string_view name, std::string_view value) {
  for (auto& header : headers)
    if (iequals(header.first, name)) {
      header.second = value;
      return;
    }
  headers.emplace_back(name, value);
}

const std::string* Request::find(std::string_view name) const {
  for (const auto& header : headers)
    if (iequals(header.first, name)) return &header.second;
  return nullptr;
}

std::expected<Request, std::string> authorized_request(std::string_view url,
                                                       std::string_view token) {
  auto endpoint = split_url(url);
  if (!endpoint) return std::unexpected(endpoint.error());
  Request request{std::string(url), {}};
  std::string authorization = "Bearer " + std::string(token);
  std::string agent = identity::user_agent();
  if (!valid_header_value(authorization) || !valid_header_value(agent))
    return std::unexpected("failed to parse header value");
  request.set("authorization", authorization);
  request.set("user-agent", agent);
  return request;
}

awaitable<std::expected<std::shared_ptr<Connection>, ConnectError>> connect(
    Request request, ConnectOptions options) {
  auto endpoint = split_url(request.url);
  if (!endpoint) co_return std::unexpected(ConnectError{0, endpoint.error()});
  for (const auto& [name, value] : request.headers)
    if (!valid_header_value(value)) co_return std::unexpected(ConnectError{0, "failed to parse header value"});

  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + options.handshake_timeout;
  const ConnectError timed_out{0, "handshake timed out after " +
                                      std::to_string(options.handshake_timeout.count()) + " ms"};

  // An address needs no lookup: the resolver's own thread and the trip to
  // it and back would cost more than the rest of a local connection.
  std::vector<tcp::endpoint> endpoints;
  beast::error_code literal_ec;
  auto literal = asio::ip::make_address(endpoint->host, literal_ec);
  if (!literal_ec) {
    endpoints.emplace_back(literal, static_cast<uint16_t>(std::stoul(endpoint->port)));
  } else {
    // The resolver has no deadline of its own: a timer cancels it.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    asio::steady_timer resolve_guard(ex, deadline);
    resolve_guard.async_wait([weak = std::weak_ptr<tcp::resolver>(resolver)](beast::error_code ec) {
      if (auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [rec, results] = co_await resolver->async_resolve(endpoint->host, endpoint->port, use_tuple);
    resolve_guard.cancel();
    if (rec) co_return std::unexpected(Clock::now() >= deadline ? timed_out : ConnectError{0, rec.message()});
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  // From here the TCP stream's deadline bounds connect, TLS and upgrade.
  auto finish_error = [&](beast::error_code ec) {
    return ec == beast::error::timeout ? timed_out : ConnectError{0, ec.message()};
  };
  if (!endpoint->tls) {
    auto session = std::make_shared<PlainSession>(ex, ex);
    auto& tcp_layer = beast::get_lowest_layer(session->stream());
    tcp_layer.expires_at(deadline);
    auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
    if (cec) co_return std::unexpected(finish_error(cec));
    no_delay(tcp_layer.socket());
    auto result = co_await upgrade(session, *endpoint, request);
    if (!result && result.error().status == 0 && Clock::now() >= deadline)
      co_return std::unexpected(timed_out);
    co_return result;
  }

  auto ctx = tls_context(options.extra_ca_file);
  auto session = std::make_shared<TlsSession>(ex, ex, *ctx);
  auto& tls_layer = session->transport();
  beast::error_code address_ec;
  asio::ip::make_address(endpoint->host, address_ec);
  // SNI carries names only; the certificate check covers names and addresses.
  if (address_ec && !SSL_set_tlsext_host_name(tls_layer.native_handle(), endpoint->host.c_str()))
    co_return std::unexpected(ConnectError{0, "TLS: cannot set the server name"});
  tls_layer.set_verify_callback(ssl::host_name_verification(endpoint->host));
  auto& tcp_layer = beast::get_lowest_layer(session->stream());
  tcp_layer.expires_at(deadline);
  auto [cec, ep] = co_await tcp_layer.async_connect(endpoints, use_tuple);
  if (cec) co_return std::unexpected(finish_error(cec));
  no_delay(tcp_layer.socket());
  auto [hec] = co_await tls_layer.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return std::unexpected(finish_error(hec));
  auto result = co_await upgrade(session, *endpoint, request);
  if (!result && result.error().status == 0 && Clock::now() >= deadline)
    co_return std::unexpected(timed_out);
  co_return result;
}

}  // namespace ws
