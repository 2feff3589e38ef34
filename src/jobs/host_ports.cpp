#include "jobs/host_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/unique_fd.hpp"
#include "platform/socket_listing.hpp"

namespace ports {

namespace {

// A listener on address:port, closed again at once; true when it could be
// opened. SO_REUSEADDR: without it Linux refuses a port whose connections
// still wait in TIME_WAIT, and a service restarted within that minute would
// lose its host port.
bool can_listen(in_addr_t address, std::uint16_t port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd.get(), 128) == 0;
}

// The port the system hands a listener on 0.0.0.0; 0 when it refuses.
std::uint16_t ephemeral_port() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0)
    return 0;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

}  // namespace

std::set<std::uint16_t> listening_ports() {
  std::set<std::uint16_t> out;
  if (auto sockets = socket_listing::listening_tcp())
    for (const auto& s : *sockets) out.insert(s.port);
  return out;
}

bool is_port_free(std::uint16_t port, const std::set<std::uint16_t>& reserved,
                  const std::set<std::uint16_t>& listening) {
  return port != 0 && !reserved.contains(port) && !listening.contains(port) && can_listen(INADDR_LOOPBACK, port) &&
         can_listen(INADDR_ANY, port);
}

std::uint16_t choose_host_port(std::uint16_t declared, std::optional<std::uint16_t> previous,
                               const std::set<std::uint16_t>& reserved) {
  const auto listening = listening_ports();
  if (previous && is_port_free(*previous, reserved, listening)) return *previous;
  for (std::uint32_t p = declared; p <= std::min<std::uint32_t>(declared + 200u, 65535u); ++p)
    if (is_port_free(static_cast<std::uint16_t>(p), reserved, listening)) return static_cast<std::uint16_t>(p);
  return ephemeral_port();
}

}  // namespace ports
