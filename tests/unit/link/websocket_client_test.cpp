// The WebSocket client against the fake platform: handshakes, refusals, TLS
// trust and names, time-outs, frames, the message limit and half-closing.
#include "link/websocket_client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "common/identity.hpp"
#include "common/tasks.hpp"
#include "peers/fake_platform.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using testing_support::FakePlatform;
using testing_support::kConnectPath;
using namespace std::chrono_literals;

// Runs one coroutine on its own strand of the shared run time; a hang fails.
template <class T>
T run(asio::awaitable<T> body, std::chrono::seconds watchdog = 20s) {
  auto future = asio::co_spawn(asio::make_strand(tasks::io()), std::move(body), asio::use_future);
  if (future.wait_for(watchdog) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine hung";
    std::abort();
  }
  return future.get();
}

using ConnectResult = std::expected<std::shared_ptr<ws::Connection>, ws::ConnectError>;

ConnectResult connect_to(const std::string& url, ws::ConnectOptions options = {}) {
  auto request = ws::authorized_request(url, "tok");
  EXPECT_TRUE(request) << request.error();
  return run(ws::connect(*request, options));
}

TEST(AuthorizedRequest, HeaderValues) {
  struct Case { std::string token; bool ok; } cases[] = {
      {"plain-token", true},
      {"with\ttab", true},
      {"high\x80\xff bytes", true},
      {"new\nline", false},
      {"nul\0byte", false},
      {"bell\x07", false},
      {"unit\x1f", false},
      {"del\x7f", false},
  };
  cases[4].token = std::string("nul\0byte", 8);
  for (const auto& c : cases) {
    auto request = ws::authorized_request("wss://api.example/api/v1/local-runtime/connect", c.token);
    ASSERT_EQ(request.has_value(), c.ok) << c.token;
    if (c.ok) {
      EXPECT_EQ(*request->find("Authorization"), "Bearer " + c.token);
      EXPECT_EQ(*request->find("user-agent"), identity::user_agent());
    } else {
      EXPECT_EQ(request.error(), "failed to parse header value");
    }
  }
}

TEST(AuthorizedRequest, UnparseableUrlFailsWithTheParserText) {
  for (std::string url : {"not a url", "http://api.example/x", "ws://:80/x", "ws://h:99999/"}) {
    auto request = ws::authorized_request(url, "bad\ntoken");
    ASSERT_FALSE(request) << url;
    EXPECT_NE(request.error(), "failed to parse header value") << url;
  }
}

TEST(WsClient, HeadersReachThePeer) {
  FakePlatform platform;
  auto conn = connect_to(platform.ws_base() + "/local-runtime/connect?x=1");
  ASSERT_TRUE(conn) << conn.error().text;
  auto ups = platform.upgrades();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].target, std::string(kConnectPath) + "?x=1");
  EXPECT_EQ(ups[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(ups[0].header("user-agent"), identity::user_agent());
  EXPECT_EQ(ups[0].header("host"), "127.0.0.1:" + std::to_string(platform.port()));
}

TEST(WsClient, RefusedUpgradeKeepsItsStatus) {
  for (int status : {401, 403, 402, 500}) {
    FakePlatform platform;
    platform.answer_next(status);
    auto conn = connect_to(platform.ws_base() + "/local-runtime/connect");
    ASSERT_FALSE(conn) << status;
    EXPECT_EQ(conn.error().status, status);
    EXPECT_TRUE(conn.error().text.starts_with("HTTP error: " + std::to_string(status))) << conn.error().text;
  }
}

TEST(WsClient, ConnectionRefusedIsAPlainFailure) {
  uint16_t port;
  { FakePlatform gone; port = gone.port(); }
  auto conn = connect_to("ws://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().status, 0);
  EXPECT_FALSE(conn.error().text.empty());
}

TEST(WsClient, SilentPeerTimesOutTheHandshake) {
  FakePlatform platform;
  platform.answer_next(0);
  auto start = std::chrono::steady_clock::now();
  auto conn = connect_to(platform.ws_base() + "/local-runtime/connect", {.handshake_timeout = 300ms});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().status, 0);
  EXPECT_TRUE(conn.error().text.starts_with("handshake timed out")) << conn.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WsClient, TlsVerifiesChainAndName) {
  FakePlatform platform(FakePlatform::Transport::wss);
  const std::string path = "/local-runtime/connect";
  // Trusted and named: accepted, with SNI and the host check passing.
  auto ok = connect_to(platform.ws_base() + path, {.extra_ca_file = platform.ca_file()});
  ASSERT_TRUE(ok) << ok.error().text;
  // Only the system's roots: the throwaway certificate is not trusted.
  auto untrusted = connect_to(platform.ws_base() + path);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().status, 0);
  // Trusted certificate, wrong name (it names "localhost", not the address).
  auto wrong_name = connect_to("wss://127.0.0.1:" + std::to_string(platform.port()) + "/api/v1" + path,
                               {.extra_ca_file = platform.ca_file()});
  ASSERT_FALSE(wrong_name);
  // The bearer token never reached the platform on the refused attempts.
  EXPECT_EQ(platform.upgrades().size(), 1u);
}

TEST(WsClient, FramesCloseCodesAndIdle) {
  FakePlatform platform;
  auto conn = connect_to(platform.ws_base() + "/c");
  ASSERT_TRUE(conn);
  auto peer = platform.wait_session();
  ASSERT_TRUE(peer);
  auto c = *conn;

  peer->send_text("hello");
  peer->send_binary(std::string("\0\1", 2));
  auto text = run(c->read(5s));
  EXPECT_EQ(text.kind, ws::Frame::Kind::text);
  EXPECT_EQ(text.data, "hello");
  auto binary = run(c->read(5s));
  EXPECT_EQ(binary.kind, ws::Frame::Kind::binary);
  EXPECT_EQ(binary.data, std::string("\0\1", 2));

  EXPECT_FALSE(run(c->write("up", false)));
  auto got = peer->next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "up");
  EXPECT_FALSE(got->binary);

  auto start = std::chrono::steady_clock::now();
  auto idle = run(c->read(200ms));
  EXPECT_EQ(idle.kind, ws::Frame::Kind::idle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(peer->wait_ended());
}

TEST(WsClient, PingsAreAnsweredAndCountAsFrames) {
  FakePlatform platform;
  auto conn = connect_to(platform.ws_base() + "/c");
  ASSERT_TRUE(conn);
  auto peer = platform.wait_session();
  ASSERT_TRUE(peer);
  std::thread pinger([&] {
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(100ms);
      peer->ping();
    }
    peer->send_text("after pings");
  });
  // 600 ms of pings only: a 300 ms idle limit never passes.
  auto frame = run((*conn)->read(300ms));
  pinger.join();
  EXPECT_EQ(frame.kind, ws::Frame::Kind::text);
  EXPECT_EQ(frame.data, "after pings");
  EXPECT_GE(peer->pongs(), 5);
}

TEST(WsClient, CloseFrames) {
  struct Case { std::optional<uint16_t> code; ws::Frame::Kind kind; } cases[] = {
      {4409, ws::Frame::Kind::closed},
      {1000, ws::Frame::Kind::closed},
      {std::nullopt, ws::Frame::Kind::failed},  // dropped without a close frame
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    auto conn = connect_to(platform.ws_base() + "/c");
    ASSERT_TRUE(conn);
    auto peer = platform.wait_session();
    ASSERT_TRUE(peer);
    if (c.code) peer->close(*c.code); else peer->drop();
    auto frame = run((*conn)->read(5s));
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.close_code, c.code);
  }
}

TEST(WsClient, LargeMessagesPassTheLimit) {
  FakePlatform platform;
  auto conn = connect_to(platform.ws_base() + "/c");
  ASSERT_TRUE(conn);
  auto peer = platform.wait_session();
  std::string big(24u << 20, 'x');  // beyond the client library's 16 MiB default
  peer->send_text(big);
  auto frame = run((*conn)->read(20s));
  ASSERT_EQ(frame.kind, ws::Frame::Kind::text) << frame.data;
  EXPECT_EQ(frame.data.size(), big.size());
}

// A platform that does the upgrade through the library and then works on the
// bare socket, so that a test sees every byte the client writes.
class RawPeer {
 public:
  // `receive_buffer` small keeps the client's writes waiting on this peer.
  explicit RawPeer(int receive_buffer = 0) : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    if (receive_buffer) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    accepted_ = std::async(std::launch::async, [this] {
      beast::websocket::stream<tcp::socket> ws(io_);
      acceptor_.accept(ws.next_layer());
      ws.accept();
      return std::move(ws.next_layer());
    });
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/c"; }
  tcp::socket& socket() {
    if (!socket_) socket_.emplace(accepted_.get());
    return *socket_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::future<tcp::socket> accepted_;
  std::optional<tcp::socket> socket_;
};

// Frames as a server writes them: unmasked, one frame per message.
std::string server_frame(uint8_t opcode, std::string_view payload) {
  std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(payload.size())};
  return frame + std::string(payload);
}

struct ClientFrame {
  uint8_t opcode;
  std::string payload;
};

// Takes one whole frame off the front of `bytes`; nullopt while it is
// incomplete. A frame that a client must not send fails the test.
std::optional<ClientFrame> take_client_frame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  EXPECT_EQ(byte(0) & 0xf0, 0x80) << "not a whole frame, or reserved bits set";
  EXPECT_TRUE(byte(1) & 0x80) << "unmasked client frame";
  size_t length = byte(1) & 0x7f, at = 2;
  if (length == 126) {
    if (bytes.size() < 4) return std::nullopt;
    length = byte(2) << 8 | byte(3);
    at = 4;
  }
  EXPECT_NE(length, 127u);
  if (bytes.size() < at + 4 + length) return std::nullopt;
  ClientFrame frame{static_cast<uint8_t>(byte(0) & 0x0f), bytes.substr(at + 4, length)};
  for (size_t i = 0; i < length; ++i) frame.payload[i] ^= bytes[at + i % 4];
  bytes.erase(0, at + 4 + length);
  return frame;
}

std::string ping_payload(int n) {
  std::string payload = std::to_string(n);
  return payload + std::string(125 - payload.size(), '.');
}

// A client of `peer` on a strand of its own, reading from the start until a
// frame that is neither text nor binary; the binary ones are kept.
struct ReadingClient {
  explicit ReadingClient(RawPeer& peer) {
    auto request = ws::authorized_request(peer.url(), "tok");
    auto connected = asio::co_spawn(strand, ws::connect(*request), asio::use_future).get();
    if (!connected) throw std::runtime_error(connected.error().text);
    connection = *connected;
    reading = asio::co_spawn(strand, read_to_end(), asio::use_future);
  }
  std::optional<std::string> close_sending(std::chrono::milliseconds linger) {
    return asio::co_spawn(strand, connection->close_sending(1000, linger), asio::use_future).get();
  }
  asio::awaitable<ws::Frame> read_to_end() {
    for (;;) {
      auto frame = co_await connection->read(1h);
      if (frame.kind == ws::Frame::Kind::binary) got.push_back(frame.data);
      else if (frame.kind != ws::Frame::Kind::text) co_return frame;
    }
  }

  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(tasks::io());
  std::shared_ptr<ws::Connection> connection;
  std::vector<std::string> got;
  std::future<ws::Frame> reading;
};

TEST(WsClientHalfClose, CloseWaitsForAPongUnderWayAndIsTheLastFrame) {
  RawPeer peer(4096);
  ReadingClient client(peer);
  tcp::socket& socket = peer.socket();

  // Pings until the client's pongs fill both buffers: its read then waits in
  // the middle of a pong's write, and this peer's pings stall.
  std::atomic<int> sent = 0;
  std::atomic<bool> stop = false;
  std::atomic<pid_t> pinger_tid = 0;
  std::thread pinger([&] {
    pinger_tid = ::gettid();
    beast::error_code ec;
    while (!stop && !ec) {
      asio::write(socket, asio::buffer(server_frame(0x9, ping_payload(sent))), ec);
      if (!ec) ++sent;
    }
    asio::write(socket, asio::buffer(server_frame(0x2, "after the close")), ec);
    asio::write(socket, asio::buffer(server_frame(0x8, "\x03\xe8")), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);  // a server ends the TCP connection first
  });
  // Stalled: the pinger sleeps in a write to a full socket.
  ASSERT_TRUE(testing_support::eventually([&] {
    pollfd writable{socket.native_handle(), POLLOUT, 0};
    if (pinger_tid == 0 || ::poll(&writable, 1, 0) != 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(pinger_tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto state = line.rfind(") ");
    return state != std::string::npos && line.compare(state + 2, 1, "S") == 0;
  }));
  auto closing = std::async(std::launch::async, [&] { return client.close_sending(1h); });

  // Every byte up to the end: whole pongs in order, then the close, then nothing.
  std::string bytes;
  std::vector<ClientFrame> frames;
  beast::error_code ec;
  while (!ec) {
    char buffer[65536];
    size_t n = socket.read_some(asio::buffer(buffer), ec);
    bytes.append(buffer, n);
    while (auto frame = take_client_frame(bytes)) {
      if (frame->opcode == 0x8) stop = true;
      frames.push_back(std::move(*frame));
    }
  }
  pinger.join();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(bytes, "");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().opcode, 0x8);
  EXPECT_EQ(frames.back().payload, "\x03\xe8");
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].opcode, 0xA) << i;
    ASSERT_EQ(frames[i].payload, ping_payload(static_cast<int>(i))) << i;
  }
  EXPECT_GT(frames.size(), 1u);
  EXPECT_FALSE(closing.get());
  // Messages behind the close still arrive, up to the peer's own close.
  auto end = client.reading.get();
  EXPECT_EQ(end.kind, ws::Frame::Kind::closed);
  EXPECT_EQ(end.close_code, 1000);
  EXPECT_EQ(client.got, std::vector<std::string>{"after the close"});
}

TEST(WsClientHalfClose, PeerThatNeverClosesIsDroppedAfterTheLinger) {
  RawPeer peer;
  ReadingClient client(peer);
  peer.socket();
  // The read, with its hour-long limit, began on the strand before the close.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.close_sending(300ms));
  ASSERT_EQ(client.reading.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(client.reading.get().kind, ws::Frame::Kind::idle);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

}  // namespace
