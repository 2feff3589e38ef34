#pragma once
// "ports.list": the TCP ports on which the processes of a workspace's jobs
// listen, a service's host port shown as its declared port.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "common/json.hpp"
#include "jobs/jobs.hpp"
#include "link/rpc.hpp"

namespace ports {

// host port -> declared port; a later pair wins over an earlier one.
using PortMap = std::map<std::uint16_t, std::uint16_t>;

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

rpc::RpcResult ports_list(const jobs::JobTable& table, const json& params);

// Whether `pid` belongs to the tree of a job in the table whose directory
// lies under base/.zorbu/jobs.
bool pid_in_workspace_jobs(const jobs::JobTable& table, const std::filesystem::path& base, pid_t pid);

}  // namespace ports
