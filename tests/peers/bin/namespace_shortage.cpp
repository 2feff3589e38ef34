// Starts two process trees inside a user namespace of its own, whose limit
// of PID namespaces it lowers to 0: namespace_shortage from-start|after-first
// lowers it before the first tree or between the two. Prints a line per
// tree: "isolated", "plain" or "failed".
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/fd_io.hpp"
#include "jobs/proctree.hpp"

namespace {

bool write_text(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = common::write_all(fd, text);
  ::close(fd);
  return ok;
}

bool no_more_pid_namespaces() { return write_text("/proc/sys/user/max_pid_namespaces", "0"); }

void start_tree() {
  proctree::Command command{.program = "/bin/true", .args = {}, .env = {}};
  auto child = proctree::spawn_in_job(std::move(command));
  std::printf("%s\n", !child ? "failed" : child->job().isolated() ? "isolated" : "plain");
  if (child) child->wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool from_start = std::strcmp(argv[1], "from-start") == 0;
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  // Root of a user namespace of its own: its limits are this program's to set.
  if (::unshare(CLONE_NEWUSER) != 0 || !write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + uid + " 1") || !write_text("/proc/self/gid_map", "0 " + gid + " 1"))
    return 3;
  proctree::init_process();
  if (from_start && !no_more_pid_namespaces()) return 4;
  start_tree();
  if (!from_start && !no_more_pid_namespaces()) return 4;
  start_tree();
  return 0;
}
