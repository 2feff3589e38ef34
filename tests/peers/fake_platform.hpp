#pragma once
// A fake platform on 127.0.0.1: WebSocket endpoints over ws or wss (a
// throwaway certificate for "localhost" made at start), scripted per test.
//
//   FakePlatform platform;                    // ws://127.0.0.1:<port>/api/v1
//   platform.answer_next(401);                // the next upgrade is refused
//   auto session = platform.wait_session();   // the next accepted connection
//   session->send_text(R"({"t":"rpc","id":1,"method":"info"})");
//   auto reply = session->next_json();        // skips {"t":"ping"}
//   session->close(4409);
//
// Upgrades on any path are served; answers are scripted per path. An accepted
// upgrade on "/api/v1/local-runtime/tunnel?target=host:port" is joined to
// 127.0.0.1:port as the platform does it:
//
//   auto tunnel = platform.wait_tunnel();      // the next joined tunnel
//   tunnel->send_text("hello");                // a text frame to the client
//   tunnel->wait_client_closed();              // the client sent its close
//
// Binary messages go to the target; what the target sends comes back as
// binary messages of at most 64 KiB. A close from the client shuts the
// target's receiving side and the target's answer keeps flowing; the end of
// the target's sending closes the tunnel with 1000.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "peers/support.hpp"

namespace testing_support {

using namespace std::chrono_literals;
inline constexpr const char* kConnectPath = "/api/v1/local-runtime/connect";
inline constexpr const char* kTunnelPath = "/api/v1/local-runtime/tunnel";

struct Upgrade {
  std::string target;                          // path and query as requested
  std::map<std::string, std::string> headers;  // names in lower case
  int status = 0;                              // how it was answered (0: never)
  std::chrono::steady_clock::time_point at;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

class PeerSession {
 public:
  struct Message {
    bool binary = false;
    std::string data;
    std::chrono::steady_clock::time_point at;
  };
  virtual ~PeerSession() = default;
  const Upgrade& upgrade() const { return upgrade_; }

  // Sends are queued in order and written one at a time.
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_json(const json& value) { send_text(common::dump(value)); }
  // A close frame with `code` (the client answers it).
  void close(uint16_t code);
  // Drops the TCP connection without a close frame.
  void drop();
  // A WebSocket ping frame; pongs() counts the client's answers.
  void ping();
  int pongs() const;

  // The next message from the client, in arrival order.
  std::optional<Message> next(std::chrono::milliseconds timeout = 5s);
  // The next text message that parses as JSON and is not {"t":"ping"}.
  std::optional<json> next_json(std::chrono::milliseconds timeout = 5s);
  // Everything received so far (consumed or not).
  std::vector<Message> received() const;
  // True once the connection has ended (either side).
  bool wait_ended(std::chrono::milliseconds timeout = 5s);
  bool ended() const;

 protected:
  enum class Op { text, binary, close, drop, ping };
  explicit PeerSession(Upgrade upgrade) : upgrade_(std::move(upgrade)) {}
  virtual void post_op(Op op, std::string data, uint16_t code) = 0;
  void on_message(bool binary, std::string data);
  void on_end();
  void on_pong();

 private:
  Upgrade upgrade_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  std::vector<Message> all_;
  bool ended_ = false;
  int pongs_ = 0;
};

class TunnelSession {
 public:
  virtual ~TunnelSession() = default;
  const Upgrade& upgrade() const { return upgrade_; }
  // The decoded "target" query pair.
  std::string target() const;
  // A text frame to the client, in order with the target's bytes.
  virtual void send_text(std::string text) = 0;

  struct Stats {
    uint64_t messages = 0;         // binary messages from the client
    uint64_t fragmented = 0;       // of them, those that came in more than one frame
    uint64_t largest_message = 0;  // bytes of the largest one
    uint64_t bytes = 0;            // bytes handed to the target
    bool client_closed = false;    // a close frame came from the client
    std::optional<uint16_t> close_code;
    bool ended = false;            // the tunnel connection is gone
  };
  Stats stats() const;
  bool wait_client_closed(std::chrono::milliseconds timeout = 5s);
  bool wait_ended(std::chrono::milliseconds timeout = 5s);

 protected:
  explicit TunnelSession(Upgrade upgrade) : upgrade_(std::move(upgrade)) {}
  void on_message(uint64_t size, bool fragmented);
  void on_bytes(uint64_t n);
  void on_client_close(std::optional<uint16_t> code);
  void on_end();

 private:
  Upgrade upgrade_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stats stats_;
};

class FakePlatform {
 public:
  enum class Transport { ws, wss };
  // `threads` serve it; each connection stays on one of them at a time.
  explicit FakePlatform(Transport transport = Transport::ws, int threads = 1);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/api/v1" or "wss://localhost:<port>/api/v1".
  std::string ws_base() const;
  // The same server as an API origin ("http://127.0.0.1:<port>/").
  std::string api_origin() const;
  // The certificate to trust for wss.
  std::filesystem::path ca_file() const { return certs_ ? certs_->path() / "cert.pem" : ""; }

  // Answers for the next upgrades on `path`, in order: 101 accepts, 0 never
  // answers (the connection is held open), any other status refuses. With
  // nothing scripted an upgrade is accepted.
  void answer_next(int status, const std::string& path = kConnectPath);
  void answer_next(std::initializer_list<int> statuses, const std::string& path = kConnectPath);

  // Runs on the platform's thread for every upgrade request, before it is
  // answered (a test can change the world at that exact moment).
  void on_upgrade(std::function<void(const Upgrade&)> hook);

  std::vector<Upgrade> upgrades() const;
  // Waits until `n` upgrades in all were seen; returns them all.
  std::vector<Upgrade> wait_upgrades(size_t n, std::chrono::milliseconds timeout = 5s);
  // The next accepted session (in acceptance order); null on time-out.
  std::shared_ptr<PeerSession> wait_session(std::chrono::milliseconds timeout = 5s);
  // The next joined tunnel connection (in acceptance order); null on time-out.
  std::shared_ptr<TunnelSession> wait_tunnel(std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  friend struct Impl;
  Transport transport_;
  std::optional<TempDir> certs_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<int>> script_;
  std::function<void(const Upgrade&)> hook_;
  std::vector<Upgrade> upgrades_;
  std::deque<std::shared_ptr<PeerSession>> sessions_;
  std::deque<std::shared_ptr<TunnelSession>> tunnels_;
  int take_answer(const std::string& path);
  void run_hook(const Upgrade& upgrade);
  void record(Upgrade upgrade);
  void add_session(std::shared_ptr<PeerSession> session);
  void add_tunnel(std::shared_ptr<TunnelSession> tunnel);
};

}  // namespace testing_support
