#pragma once
// The WebSocket client of the platform link and of tunnel connections (ws and
// wss). Beast lives only in websocket_client.cpp; callers see this small interface.
//
// Every operation of one Connection must run on the executor that `connect`
// was awaited on, which should be a strand: one read and one write may be in
// flight at once, never two of either. WebSocket pings from the peer are
// answered by the client itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ws {

// A client handshake request: the URL and the headers sent beside the
// standard upgrade headers.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces a header of the same name (names compare without case).
  void set(std::string_view name, std::string_view value);
  const std::string* find(std::string_view name) const;
};

// The request of the link and of every tunnel connection: "authorization"
// "Bearer <token>" and this program's user agent. A URL that does not parse
// gives the parser's error; a control byte in a value (other than a tab)
// gives "failed to parse header value".
std::expected<Request, std::string> authorized_request(std::string_view url,
                                                       std::string_view token);

struct ConnectOptions {
  // Resolution, TCP, TLS and the upgrade together; past it the attempt fails.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // Trusted beside the system's roots (tests trust their throwaway certificate).
  std::optional<std::filesystem::path> extra_ca_file;
};

struct ConnectError {
  int status = 0;    // the HTTP status of a refused upgrade; 0 for other failures
  std::string text;  // display text
};

struct Frame {
  enum class Kind {
    text,
    binary,
    closed,  // close frame from the peer; close_code when it carried one
    idle,    // no frame of any kind within the idle limit; the connection is dropped
    failed,  // read error or end of stream; `data` holds the error text
  };
  Kind kind = Kind::failed;
  std::string data;
  std::optional<uint16_t> close_code;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Next message. Any frame, control frames included, restarts `idle`.
  virtual boost::asio::awaitable<Frame> read(std::chrono::milliseconds idle) = 0;
  // Sends one whole message; the error text on failure. `message` is not
  // copied: it must stay valid until the write has completed.
  virtual boost::asio::awaitable<std::optional<std::string>> write(std::string_view message,
                                                                    bool binary) = 0;
  // Sends each of `messages` as one binary message, all in one write. Each
  // has kHeadRoom bytes of the caller's memory just before it, where its
  // header goes; the masking is done in place, so the bytes are garbled
  // afterwards. All must stay valid until the write has completed.
  virtual boost::asio::awaitable<std::optional<std::string>> write_binary_in_place(
      std::span<const std::span<char>> messages) = 0;
  // Close handshake with `code`, bounded by a few seconds.
  virtual boost::asio::awaitable<void> close(uint16_t code) = 0;
  // Sends a close frame with `code` and nothing after it, while read() goes on
  // returning the peer's messages until its own close arrives: a tunnel whose
  // local side stopped sending still receives the rest of its answer. From
  // now on a silence of `linger` ends reading as the idle limit does. No
  // write may be in flight or follow.
  virtual boost::asio::awaitable<std::optional<std::string>> close_sending(
      uint16_t code, std::chrono::milliseconds linger) = 0;
  // Drops the TCP connection at once; pending operations fail. Callable from
  // any thread.
  virtual void abort() = 0;
};

// The room write_binary_in_place needs before each message: the largest
// header of a masked frame.
inline constexpr size_t kHeadRoom = 14;

// Messages up to 1 GiB are accepted (file uploads travel as one frame).
inline constexpr uint64_t kMessageLimit = uint64_t{1} << 30;

boost::asio::awaitable<std::expected<std::shared_ptr<Connection>, ConnectError>> connect(
    Request request, ConnectOptions options = {});

}  // namespace ws
