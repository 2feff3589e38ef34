#include "platform/socket_listing.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"

namespace socket_listing {

namespace {

constexpr std::uint8_t kTcpListen = 10;  // TCP_LISTEN of the kernel's state numbers

common::SysResult<void> dump_family(int fd, std::uint8_t family, std::vector<Socket>& out) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << kTcpListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
    return common::sys_fail("sock_diag send", errno);

  // NLMSG_OK, without its comparison of a signed length with an unsigned one.
  auto whole_message = [](const nlmsghdr* h, int len) {
    return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(len);
  };
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = common::read_some(fd, buf, sizeof(buf));
    if (n < 0) return common::sys_fail("sock_diag recv", errno);
    // The kernel ends a dump with NLMSG_DONE, never with an empty datagram.
    if (n == 0) return common::sys_fail("sock_diag recv", ENODATA);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); whole_message(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        // No IPv6 in this kernel: nothing listens there.
        if (family == AF_INET6 && (err->error == -EAFNOSUPPORT || err->error == -ENOENT)) return {};
        return common::sys_fail("sock_diag", -err->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_state != kTcpListen) continue;
      out.push_back({m->idiag_inode, ntohs(m->id.idiag_sport), family == AF_INET6});
    }
  }
}

bool parse_pid(const char* name, pid_t& pid) {
  std::string_view s(name);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && p == s.data() + s.size() && pid > 0;
}

}  // namespace

common::SysResult<std::vector<Socket>> listening_tcp() {
  common::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return common::sys_fail("socket(NETLINK_SOCK_DIAG)", errno);
  std::vector<Socket> out;
  if (auto r = dump_family(fd.get(), AF_INET, out); !r) return std::unexpected(r.error());
  if (auto r = dump_family(fd.get(), AF_INET6, out); !r) return std::unexpected(r.error());
  return out;
}

std::unordered_map<pid_t, pid_t> process_parents() {
  std::unordered_map<pid_t, pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  char path[64];
  char stat[512];
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_pid(e->d_name, pid)) continue;
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    common::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) continue;
    ssize_t n = common::read_some(fd.get(), stat, sizeof(stat) - 1);
    if (n <= 0) continue;
    std::string_view text(stat, static_cast<std::size_t>(n));
    // The command name may hold ')' and blanks: the state follows the last ')'.
    auto close = text.rfind(')');
    if (close == std::string_view::npos || close + 4 >= text.size()) continue;
    std::string_view rest = text.substr(close + 4);  // ") S " then the parent
    pid_t ppid = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc()) continue;
    out.emplace(pid, ppid);
  }
  ::closedir(dir);
  return out;
}

void socket_inodes(pid_t pid, std::unordered_set<std::uint64_t>& out) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/fd", pid);
  DIR* dir = ::opendir(path);
  if (!dir) return;
  char link[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, link, sizeof(link) - 1);
    if (n <= 0) continue;
    std::string_view text(link, static_cast<std::size_t>(n));
    constexpr std::string_view kPrefix = "socket:[";
    if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
    text = text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1);
    std::uint64_t inode = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (ec == std::errc() && p == text.data() + text.size()) out.insert(inode);
  }
  ::closedir(dir);
}

}  // namespace socket_listing
