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
#include "common/rpc_result.hpp"
#include "jobs/host_ports.hpp"
#include "jobs/job_table.hpp"

namespace ports {

// host port -> declared port; a later pair wins over an earlier one.
using PortMap = std::map<std::uint16_t, std::uint16_t>;

rpc::RpcResult ports_list(const jobs::JobTable& table, const json& params);

// Whether `pid` belongs to the tree of a job in the table whose directory
// lies under base/.zorbu/jobs.
bool pid_in_workspace_jobs(const jobs::JobTable& table, const std::filesystem::path& base, pid_t pid);

}  // namespace ports
