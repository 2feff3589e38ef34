#pragma once
// Host ports of services: a port for a service's declared port that nothing
// else on this machine listens on.
#include <cstdint>
#include <optional>
#include <set>

namespace ports {

// Host ports of services. Free means: not 0, not reserved (another service's
// host port), not listening anywhere on this machine (any address, IPv4 or
// IPv6), and a listener can be opened on 127.0.0.1 and on 0.0.0.0.
bool is_port_free(std::uint16_t port, const std::set<std::uint16_t>& reserved,
                  const std::set<std::uint16_t>& listening);
// The previous host port, else the declared port, else the first free one of
// the 200 above it, else one the system hands out (untested), else 0.
std::uint16_t choose_host_port(std::uint16_t declared, std::optional<std::uint16_t> previous,
                               const std::set<std::uint16_t>& reserved);
// Local ports of every listening TCP socket of the machine; empty when the
// listing fails.
std::set<std::uint16_t> listening_ports();

}  // namespace ports
