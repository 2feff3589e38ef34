#include "platform/keeper_protocol.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "common/fd_io.hpp"
#include "common/text.hpp"

namespace keeper {

namespace {

// Reads the ppid field of /proc/<pid>/stat. The command name may hold ')' and
// blanks, so fields are counted from the last ')'.
pid_t read_ppid(const char* stat_path) {
  int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = common::read_some(fd, buf, sizeof buf - 1);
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

std::expected<Request, std::string> encode_request(const std::string& cwd, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env) {
  if (common::has_nul(cwd)) return std::unexpected("the working folder holds a NUL byte");
  if (common::has_nul(program)) return std::unexpected("the program path holds a NUL byte");
  Request request;
  request.args.reserve(args.size() + 2);
  request.args.push_back(cwd);
  request.args.push_back(program);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (common::has_nul(args[i])) return std::unexpected("argument " + std::to_string(i + 1) + " holds a NUL byte");
    request.args.push_back(args[i]);
  }
  for (const auto& [name, value] : env) {
    if (common::has_nul(name) || common::has_nul(value))
      return std::unexpected("environment variable " + name.substr(0, name.find('\0')) + " holds a NUL byte");
    // Such a name cannot be set by exec either; it is left out, as ever.
    if (name.empty() || name.find('=') != std::string::npos) continue;
    request.env_block += name;
    request.env_block += '=';
    request.env_block += value;
    request.env_block += '\0';
  }
  return request;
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
