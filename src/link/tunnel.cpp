#include "link/tunnel.hpp"

#include <sys/resource.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/params.hpp"
#include "common/tasks.hpp"
#include "common/url.hpp"
#include "link/websocket_client.hpp"

namespace tunnel {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Tunnels have no idle limit: a quiet connection stays open.
constexpr std::chrono::milliseconds kNoIdle = std::chrono::hours(24 * 365);
constexpr uint16_t kNormalClose = 1000;
// After the local side's end, the rest of the answer may come as slowly as a
// link's messages may, not slower: a platform that never closes would hold
// the connection forever.
constexpr std::chrono::milliseconds kCloseLinger = std::chrono::seconds(45);

std::string error_text(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ? common::os_error_text(ec.value()) : ec.message();
}

std::expected<std::shared_ptr<tcp::acceptor>, std::string> listen_on(uint16_t port) {
  auto listener = std::make_shared<tcp::acceptor>(tasks::io());
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  listener->open(endpoint.protocol(), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(endpoint, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(error_text(ec));
  return listener;
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// Platform to local: binary messages are written whole; text is ignored. Any
// end shuts the local side's receiving direction down (our sending side).
// The next message is read while the last one is written.
awaitable<void> platform_to_local(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ws::Connection> connection) {
  // A failed local write ends the tunnel: the read beside it must not wait
  // for a platform that may stay silent.
  auto write_local = [socket, connection](std::string data) -> awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(data), use_tuple);
    if (ec) connection->abort();
    co_return !ec;
  };
  ws::Frame frame = co_await connection->read(kNoIdle);
  for (;;) {
    if (frame.kind == ws::Frame::Kind::text) {
      frame = co_await connection->read(kNoIdle);
      continue;
    }
    if (frame.kind != ws::Frame::Kind::binary) break;
    auto written = write_local(std::move(frame.data));
    auto next = connection->read(kNoIdle);
    auto [ok, following] = co_await (std::move(written) && std::move(next));
    if (!ok) break;
    frame = std::move(following);
  }
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> run_session(tcp::socket accepted, std::string target, Endpoint endpoint) {
  auto socket = std::make_shared<tcp::socket>(std::move(accepted));
  auto request = ws::authorized_request(tunnel_ws_url(endpoint.ws_base, target), endpoint.device_token);
  if (!request) co_return;  // the socket closes with its last owner
  // A named options object: g++ 12 destroys braced temporaries of a co_await
  // expression twice.
  ws::ConnectOptions options;
  auto connection = co_await ws::connect(std::move(*request), options);
  if (!connection) co_return;
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  co_await pump_tunnel(socket, *connection);
}

awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, std::string target,
                            std::shared_ptr<ConnectionSlot> slot) {
  for (;;) {
    // Each connection on a loop of its own thread: its bulk data never
    // changes threads on the way through.
    auto& loop = tasks::loop();
    auto [ec, socket] = co_await listener->async_accept(loop, use_tuple);
    if (ec) {
      if (!listener->is_open()) co_return;  // closed by a test; the program never closes one
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::optional<Endpoint> endpoint;
    {
      std::lock_guard lock(slot->mu);
      endpoint = slot->endpoint;
    }
    if (!endpoint) {
      socket.close(ec);  // no link yet (or withdrawn): nowhere to carry it
      continue;
    }
    asio::co_spawn(loop, run_session(std::move(socket), target, std::move(*endpoint)), asio::detached);
  }
}

}  // namespace

std::shared_ptr<Tunnels> new_tunnels(std::filesystem::path path) {
  auto tunnels = std::make_shared<Tunnels>();
  tunnels->path = std::move(path);
  return tunnels;
}

void set_connection(Tunnels& tunnels, std::string ws_base, std::string device_token) {
  std::lock_guard lock(tunnels.connection->mu);
  tunnels.connection->endpoint = Endpoint{std::move(ws_base), std::move(device_token)};
}

void clear_connection(Tunnels& tunnels) {
  std::lock_guard lock(tunnels.connection->mu);
  tunnels.connection->endpoint.reset();
}

std::map<std::string, uint16_t> load_tunnels(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text) return {};
  json value = json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return {};
  std::map<std::string, uint16_t> ports;
  for (const auto& [target, port] : value.items()) {
    if (!port.is_number_unsigned() && !port.is_number_integer()) return {};
    if (port.is_number_integer() && !port.is_number_unsigned() && port.get<int64_t>() < 0) return {};
    uint64_t n = port.get<uint64_t>();
    if (n > 65535) return {};
    ports[target] = static_cast<uint16_t>(n);
  }
  return ports;
}

std::string tunnels_text(const std::map<std::string, uint16_t>& ports) {
  if (ports.empty()) return "{}";
  std::string text = "{\n";
  bool first = true;
  for (const auto& [target, port] : ports) {
    if (!first) text += ",\n";
    first = false;
    text += "  " + common::dump(json(target)) + ": " + std::to_string(port);
  }
  return text + "\n}";
}

std::expected<void, std::string> save_tunnels(const std::filesystem::path& path,
                                              const std::map<std::string, uint16_t>& ports) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(common::os_error_text(ec.value()));
  if (auto written = common::write_file_replacing(path, tunnels_text(ports), 0600); !written)
    return std::unexpected(written.error().text());
  return {};
}

std::expected<std::shared_ptr<tcp::acceptor>, std::string> bind_any_port() { return listen_on(0); }

std::optional<uint16_t> Tunnels::open_port(const std::string& target) const {
  std::lock_guard lock(open_mu_);
  auto it = open_tunnels_.find(target);
  if (it == open_tunnels_.end()) return std::nullopt;
  return it->second.port;
}

std::expected<uint16_t, std::string> open_tunnel(const std::shared_ptr<Tunnels>& tunnels, const std::string& target) {
  std::lock_guard lock(tunnels->open_mu_);
  if (auto it = tunnels->open_tunnels_.find(target); it != tunnels->open_tunnels_.end()) return it->second.port;

  auto ports = load_tunnels(tunnels->path);
  std::shared_ptr<tcp::acceptor> listener;
  if (auto remembered = ports.find(target); remembered != ports.end()) {
    if (auto bound = listen_on(remembered->second)) listener = *bound;  // taken: a new port, silently
  }
  if (!listener) {
    auto bound = bind_any_port();
    if (!bound) return std::unexpected(bound.error());
    listener = *bound;
  }
  boost::system::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) return std::unexpected(error_text(ec));
  uint16_t port = local.port();
  ports[target] = port;
  if (auto saved = save_tunnels(tunnels->path, ports); !saved) {
    listener->close(ec);
    return std::unexpected(saved.error());
  }
  asio::co_spawn(asio::make_strand(tasks::io()), accept_loop(listener, target, tunnels->connection), asio::detached);
  tunnels->open_tunnels_[target] = OpenTunnel{port, listener};
  return port;
}

rpc::Methods::value_type open_method(std::shared_ptr<Tunnels> tunnels) {
  auto handler = [tunnels = std::move(tunnels)](const rpc::Call& call) -> rpc::RpcResult {
    auto target = common::text_param(call.params, "target");
    if (!target) return std::unexpected(target.error());
    auto port = open_tunnel(tunnels, *target);
    if (!port) return std::unexpected(port.error());
    return json{{"port", *port}};
  };
  return {"tunnel.open", rpc::Method{std::move(handler), rpc::Lane::ungated}};
}

std::string tunnel_ws_url(std::string_view ws_base, std::string_view target) {
  return std::string(ws_base) + std::string(kTunnelSuffix) + "?target=" + common::form_urlencode(target);
}

void restore_tunnels(std::shared_ptr<Tunnels> tunnels) {
  for (const auto& [target, port] : load_tunnels(tunnels->path)) (void)open_tunnel(tunnels, target);
}

void start_restore(std::shared_ptr<Tunnels> tunnels) {
  asio::post(tasks::io(), [tunnels = std::move(tunnels)] { restore_tunnels(tunnels); });
}

awaitable<void> pump_tunnel(std::shared_ptr<tcp::socket> socket, std::shared_ptr<ws::Connection> connection) {
  auto ex = co_await asio::this_coro::executor;
  struct Down {
    explicit Down(asio::any_io_executor ex) : ended(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer ended;
    bool done = false;
  };
  auto down = std::make_shared<Down>(ex);
  asio::co_spawn(ex, platform_to_local(socket, connection), [down, socket](std::exception_ptr) {
    // The platform's side is over: so is the tunnel; stop reading locally.
    down->done = true;
    down->ended.cancel();
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });

  // Local to platform: each read fills up to kReadMessages messages, sent
  // together straight from the buffer they were read into (their headers go
  // in the room left before each). Read, mask and send follow one another
  // on one thread, while the bytes are still in its cache; the kernel's
  // buffers keep both sockets busy meanwhile. A failed send ends the tunnel.
  constexpr size_t kSlot = ws::kHeadRoom + kChunk;
  auto bytes = std::make_unique_for_overwrite<char[]>(kSlot * kReadMessages);
  std::array<asio::mutable_buffer, kReadMessages> room;
  for (size_t i = 0; i < kReadMessages; ++i) room[i] = asio::buffer(bytes.get() + i * kSlot + ws::kHeadRoom, kChunk);
  std::array<std::span<char>, kReadMessages> messages;
  enum class End { failed, local_failed, local_done } end = End::failed;
  // The platform's side may end while a read or a send is under way, after
  // the cancel above can reach it: look before every read and after it.
  while (!down->done) {
    auto [ec, n] = co_await socket->async_read_some(room, use_tuple);
    size_t count = 0;
    for (size_t at = 0; at < n; at += kChunk, ++count)
      messages[count] = std::span<char>(static_cast<char*>(room[count].data()), std::min(kChunk, n - at));
    if (count > 0 && !down->done &&
        (co_await connection->write_binary_in_place(std::span<const std::span<char>>(messages.data(), count))))
      break;
    if (ec) {
      if (!down->done) end = ec == asio::error::eof ? End::local_done : End::local_failed;
      break;
    }
  }
  // The local side stopped sending: the platform gets a close, and what it
  // still sends keeps flowing until its own close comes. A failed local side
  // ends the tunnel.
  if (end != End::failed) {
    if (co_await connection->close_sending(kNormalClose, kCloseLinger) || end == End::local_failed) connection->abort();
  } else {
    connection->abort();
  }
  if (!down->done) co_await down->ended.async_wait(use_tuple);
  connection->abort();
  boost::system::error_code ignored;
  socket->close(ignored);
}

uint64_t raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

}  // namespace tunnel
