#pragma once
// Tunnels: "tunnel.open" makes the program listen on a port of 127.0.0.1 and
// carries every connection accepted there over a WebSocket of its own to the
// platform, which joins it to the named target. The port of each target is
// remembered in "tunnels.json" so a target keeps its port across restarts.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "link/ws.hpp"

namespace ws {
class Connection;
}

namespace tunnel {

inline constexpr std::string_view kTunnelSuffix = "/local-runtime/tunnel";
// Largest binary message of a tunnel. One read from a local connection takes
// up to kReadMessages of them, sent together: 512 KiB, as much as a busy
// socket holds, so bulk data costs few reads and sends.
inline constexpr size_t kChunk = 64 * 1024;
inline constexpr size_t kReadMessages = 8;

// Where new tunnel connections go: the link's WebSocket base and token.
struct Endpoint {
  std::string ws_base;
  std::string device_token;
};

// Shared by the Tunnels object and every accept task; read per accepted connection.
struct ConnectionSlot {
  std::mutex mu;
  std::optional<Endpoint> endpoint;
};

struct OpenTunnel {
  uint16_t port = 0;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener;
};

class Tunnels {
 public:
  std::filesystem::path path;  // "tunnels.json"
  std::shared_ptr<ConnectionSlot> connection = std::make_shared<ConnectionSlot>();

  // The local port of `target`'s open tunnel; none while it has none.
  std::optional<uint16_t> open_port(const std::string& target) const;

 private:
  friend std::expected<uint16_t, std::string> open_tunnel(const std::shared_ptr<Tunnels>& tunnels,
                                                          const std::string& target);
  // Held across a whole open (file read, bind, file write): opens never interleave.
  mutable std::mutex open_mu_;
  std::map<std::string, OpenTunnel> open_tunnels_;  // under open_mu_
};

std::shared_ptr<Tunnels> new_tunnels(std::filesystem::path path);

// Every link start points new tunnel connections at its link.
void set_connection(Tunnels& tunnels, std::string ws_base, std::string device_token);
// A disconnect or an unlink withdraws the token: later connections are closed
// at once, as before the first link.
void clear_connection(Tunnels& tunnels);

// The remembered ports; anything but a JSON object of integers 0 to 65535
// (missing file included) reads as empty.
std::map<std::string, uint16_t> load_tunnels(const std::filesystem::path& path);
// "{\n  \"target\": port,\n ...\n}" ("{}" when empty), written through a
// temporary file; the error is the system's text.
std::expected<void, std::string> save_tunnels(const std::filesystem::path& path,
                                              const std::map<std::string, uint16_t>& ports);
std::string tunnels_text(const std::map<std::string, uint16_t>& ports);

// The handler of "tunnel.open" and of the restore: the local port of `target`,
// listening from now until the program ends.
std::expected<uint16_t, std::string> open_tunnel(const std::shared_ptr<Tunnels>& tunnels, const std::string& target);
// The row of "tunnel.open" for the link's methods: {"port"} of the text
// "target" by open_tunnel ("missing target" without one), served outside
// the workspace gate.
rpc::Methods::value_type open_method(std::shared_ptr<Tunnels> tunnels);

// 127.0.0.1 with a port chosen by the system.
std::expected<std::shared_ptr<boost::asio::ip::tcp::acceptor>, std::string> bind_any_port();

// ws_base + "/local-runtime/tunnel?target=" + the form-encoded target.
std::string tunnel_ws_url(std::string_view ws_base, std::string_view target);

// Reopens every tunnel of "tunnels.json", one after another; results dropped.
void restore_tunnels(std::shared_ptr<Tunnels> tunnels);
// restore_tunnels as a task of the async run time; returns at once.
void start_restore(std::shared_ptr<Tunnels> tunnels);

// Copies bytes both ways until the platform's side ends, or the local side
// fails. After the local side ends its sending, the platform gets a close and
// its remaining messages are still delivered until its own close arrives.
boost::asio::awaitable<void> pump_tunnel(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                         std::shared_ptr<ws::Connection> connection);

// Every tunnel connection holds descriptors: lift the soft limit of open
// files to the hard one. Returns the soft limit now in force (0 if unknown).
uint64_t raise_open_file_limit();

}  // namespace tunnel
