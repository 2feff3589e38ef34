#include "jobs/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/unique_fd.hpp"
#include "platform/socket_listing.hpp"
#include "jobs/services.hpp"

namespace ports {

namespace fs = std::filesystem;

namespace {

bool under(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing separator of `folder` is an empty last component.
  return f == folder.end() || (std::next(f) == folder.end() && f->empty());
}

fs::path jobs_folder(const fs::path& base) { return base / ".zorbu" / "jobs"; }

std::vector<proctree::JobHandle> workspace_jobs(const jobs::JobTable& table, const fs::path& base) {
  const fs::path folder = jobs_folder(base);
  std::vector<proctree::JobHandle> out;
  std::lock_guard lock(table.mu);
  for (const auto& [dir, entry] : table.jobs)
    if (under(dir, folder)) out.push_back(entry.handle);
  return out;
}

// The socket inodes held by the processes of the given trees. /proc is read
// once: a tree is every process whose parent chain reaches its keeper.
std::unordered_set<std::uint64_t> tree_sockets(const std::vector<proctree::JobHandle>& trees) {
  std::unordered_set<std::uint64_t> inodes;
  if (trees.empty()) return inodes;
  std::unordered_set<pid_t> keepers;
  for (const auto& t : trees) keepers.insert(t.keeper_pid());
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

bool pid_in_workspace_jobs(const jobs::JobTable& table, const fs::path& base, pid_t pid) {
  const fs::path folder = jobs_folder(base);
  std::lock_guard lock(table.mu);
  for (const auto& [dir, entry] : table.jobs)
    if (under(dir, folder) && entry.handle.contains(pid)) return true;
  return false;
}

rpc::RpcResult ports_list(const jobs::JobTable& table, const json& params) {
  auto base = jobs::resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  PortMap map;
  for (const auto& [host_port, port] : jobs::declared_ports(*base)) map[host_port] = port;
  auto sockets = socket_listing::listening_tcp();
  if (!sockets) return std::unexpected(sockets.error());
  // Linux finds a socket's owner by its inode in /proc/<pid>/fd, so the job
  // trees' sockets are gathered once instead of asking per socket.
  const auto inodes = tree_sockets(workspace_jobs(table, *base));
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
