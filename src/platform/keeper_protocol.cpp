#include "platform/keeper_protocol.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace keeper {

namespace {

// Reads the ppid field of /proc/<pid>/stat. The command name may hold ')' and
// blanks, so fields are counted from the last ')'.
pid_t read_ppid(const char* stat_path) {
  int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char* close_paren = std::strrchr(buf, ')');
  if (!close_paren || close_paren[1] == '\0') return -1;
  // ") S 123 ..." : state, then ppid.
  char* p = close_paren + 2;
  while (*p && *p != ' ') ++p;
  if (*p != ' ') return -1;
  return static_cast<pid_t>(std::strtol(p + 1, nullptr, 10));
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

ssize_t send_request_head(int socket, const int (&fds)[kKeeperFdCount], std::string_view block, int flags) {
  HubRequest header{static_cast<std::uint32_t>(block.size())};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof fds)] = {};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<char*>(block.data()), block.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = block.empty() ? 1 : 2;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

const std::filesystem::path& keeper_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path(".") : self.parent_path()) / "zorbu-keeper";
  }();
  return path;
}

pid_t parent_of(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return read_ppid(path);
}

std::vector<pid_t> descendants_of(pid_t root, const std::unordered_set<pid_t>& pruned) {
  std::unordered_multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(dir)) {
      if (!all_digits(entry->d_name)) continue;
      char path[sizeof "/proc//stat" + sizeof entry->d_name];
      std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
      pid_t ppid = read_ppid(path);
      if (ppid > 0) children.emplace(ppid, static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(dir);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (pruned.contains(it->second)) continue;
      out.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return out;
}

bool descends_from(pid_t pid, pid_t ancestor) {
  // Bounded: a chain longer than this is a race with pid reuse, not a tree.
  for (int hops = 0; hops < 4096 && pid > 1; ++hops) {
    pid = parent_of(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

SpawnAttr::SpawnAttr(short flags) {
  posix_spawnattr_init(&attr_);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

SpawnAttr::~SpawnAttr() { posix_spawnattr_destroy(&attr_); }

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace keeper
