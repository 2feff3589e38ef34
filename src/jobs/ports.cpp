#include "jobs/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/unique_fd.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/services.hpp"
#include "platform/socket_listing.hpp"

namespace ports {

namespace fs = std::filesystem;

namespace {

// The socket inodes held by the processes of the given trees: the members
// of a tree's control group, or without one, every process whose parent
// chain reaches its keeper (/proc is read once for all of those).
std::unordered_set<std::uint64_t> tree_sockets(const std::vector<proctree::JobHandle>& trees) {
  std::unordered_set<std::uint64_t> inodes;
  std::unordered_set<pid_t> keepers;
  for (const auto& t : trees) {
    if (auto members = t.group_members()) {
      for (pid_t pid : *members) socket_listing::socket_inodes(pid, inodes);
    } else {
      keepers.insert(t.keeper_pid());
    }
  }
  if (keepers.empty()) return inodes;
  const auto parents = socket_listing::process_parents();
  std::unordered_map<pid_t, bool> member;
  member.reserve(parents.size());
  std::vector<pid_t> chain;
  for (const auto& [pid, ppid] : parents) {
    chain.clear();
    pid_t at = pid;
    bool in = false;
    // Bounded walk: a chain longer than the process count would be a loop.
    for (std::size_t steps = 0; at > 0 && steps <= parents.size(); ++steps) {
      if (auto known = member.find(at); known != member.end()) {
        in = known->second;
        break;
      }
      if (keepers.contains(at)) {
        in = true;
        break;
      }
      chain.push_back(at);
      auto up = parents.find(at);
      if (up == parents.end()) break;
      at = up->second;
    }
    for (pid_t p : chain) member.emplace(p, in);
  }
  for (const auto& [pid, in] : member)
    if (in || keepers.contains(pid)) socket_listing::socket_inodes(pid, inodes);
  return inodes;
}

}  // namespace

bool pid_in_workspace_jobs(const jobs::JobTable& table, const fs::path& base, pid_t pid) {
  return table.tree_under_holds(base, pid);
}

rpc::RpcResult ports_list(const jobs::JobTable& table, const json& params) {
  auto base = jobs::resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  PortMap map;
  for (const auto& [host_port, port] : jobs::declared_ports(*base)) map[host_port] = port;
  auto sockets = socket_listing::listening_tcp();
  // The listing's answer names its failed step: "sock_diag recv: ...".
  if (!sockets) return std::unexpected(sockets.error().log_text());
  // Linux finds a socket's owner by its inode in /proc/<pid>/fd, so the job
  // trees' sockets are gathered once instead of asking per socket.
  const auto inodes = tree_sockets(table.trees_under(*base));
  std::vector<std::uint16_t> found;
  for (const auto& s : *sockets) {
    if (!inodes.contains(s.inode)) continue;
    auto mapped = map.find(s.port);
    found.push_back(mapped == map.end() ? s.port : mapped->second);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  json list = json::array();
  for (auto p : found) list.push_back(p);
  return json{{"ports", std::move(list)}};
}

}  // namespace ports
