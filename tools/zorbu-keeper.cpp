// Process-tree keeper: holds one child's whole tree and ends it with SIGKILL
// when told to, when the program's lifeline closes (also when the program is
// killed), and reaps everything meanwhile. Started as `--hub`, it is instead
// the one parent of every keeper of a program. Contracts:
// platform/keeper_protocol.hpp.
//
// Both are child subreapers before they start anything, so orphans of a tree
// (double forks, setsid, nohup) are re-parented to its keeper, and those of a
// killed keeper to the hub, never to init.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/keeper_protocol.hpp"

namespace {

using keeper::Report;
using keeper::ReportKind;

void write_report(int fd, ReportKind kind, int value) {
  Report r{kind, value};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// Members may signal their process group, their session or their keeper;
// none of that may end or stop us. Only SIGCHLD is needed, through the
// returned signalfd. (SIGKILL and SIGSTOP cannot be blocked: the hub covers
// those.)
int block_signals() {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  return ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
}

void drain_signalfd(int sfd) {
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) > 0) {
  }
}

void nap(int sfd, int ms) {
  pollfd p{sfd, POLLIN, 0};
  ::poll(&p, 1, ms);
  drain_signalfd(sfd);
}

// ---------------------------------------------------------------------------
// Keeper

pid_t g_target = -1;
bool g_target_done = false;

void report(ReportKind kind, int value) { write_report(keeper::kReportFd, kind, value); }

// Reaps every waiting child; true once no child is left.
bool reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == g_target && !g_target_done) {
        g_target_done = true;
        report(ReportKind::Exited, status);
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return pid < 0 && errno == ECHILD;
  }
}

// Kills every descendant until none is left. A process forked during a scan
// re-parents here once its parent dies and is caught by the next scan.
void end_tree(int sfd) {
  for (;;) {
    for (pid_t pid : keeper::descendants_of(::getpid())) ::kill(pid, SIGKILL);
    if (reap()) return;
    nap(sfd, 5);
  }
}

// The target's environment block, read whole from its memory file.
std::string read_env_block() {
  std::string block;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(keeper::kEnvFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    block.append(buf, static_cast<size_t>(n));
  }
  ::close(keeper::kEnvFd);
  return block;
}

pid_t spawn_target(const char* cwd, char** argv, char** envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd[0] != '\0') posix_spawn_file_actions_addchdir_np(&actions, cwd);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // A group of its own: a member's `kill 0` reaches the tree, not us.
  keeper::SpawnAttr attr(POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0], &actions, attr.get(), argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    report(ReportKind::SpawnFailed, err);
    return -1;
  }
  return pid;
}

int keeper_main(char** argv) {
  ::fcntl(keeper::kLifelineFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(keeper::kReportFd, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int sfd = block_signals();
  if (sfd < 0) {
    report(ReportKind::SpawnFailed, errno);
    return 1;
  }

  std::string block = read_env_block();
  std::vector<char*> envp;
  for (size_t at = 0; at < block.size();) {
    envp.push_back(block.data() + at);
    at = block.find('\0', at);
    if (at == std::string::npos) break;
    ++at;
  }
  envp.push_back(nullptr);

  g_target = spawn_target(argv[1], argv + 2, envp.data());
  if (g_target < 0) return 0;
  report(ReportKind::Started, g_target);

  // Let go of the target's standard handles, so its pipes reach end-of-file
  // as soon as the tree is gone, not when the keeper is.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }

  pollfd fds[2] = {{keeper::kLifelineFd, POLLIN, 0}, {sfd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      drain_signalfd(sfd);
      // The target is gone and left nothing behind: the tree is empty.
      if (reap() && g_target_done) return 0;
    }
    if (fds[0].revents) break;  // terminate request, or the program closed its end
  }
  end_tree(sfd);
  return 0;
}

// ---------------------------------------------------------------------------
// Hub

// Live keepers, each with our copy of its report pipe: a killed keeper's
// tree still gets its end reported.
std::map<pid_t, int> g_keepers;
std::vector<int> g_unreported;  // report pipes of keepers killed from inside
std::string g_self;  // argv[0] of our keepers

// Whether `pid` is stopped and nobody traces it. A tracer (a debugger, or the
// leak checker of a sanitizer build at exit) stops its tracee itself and
// waits for that stop: continuing it there would hang both.
bool stopped_untraced(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* state = std::strstr(buf, "\nState:\t");
  const char* tracer = std::strstr(buf, "\nTracerPid:\t");
  return state && tracer && state[8] == 'T' && std::strtol(tracer + 12, nullptr, 10) == 0;
}

void continue_if_stopped(pid_t pid) {
  if (stopped_untraced(pid)) ::kill(pid, SIGCONT);
}

// Reaps every ended child and continues every stopped keeper; true once no
// child is left.
bool hub_reap() {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG) < 0) {
      if (errno == EINTR) continue;
      return errno == ECHILD;
    }
    if (info.si_pid == 0) return false;
    auto it = g_keepers.find(info.si_pid);
    if (it == g_keepers.end()) continue;  // an orphan, ended by end_orphans
    if (info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED) {
      continue_if_stopped(info.si_pid);
      continue;
    }
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
      g_unreported.push_back(it->second);
    else
      ::close(it->second);
    g_keepers.erase(it);
  }
}

// Every child that is not a live keeper came from the tree of a killed one:
// ends it, with everything it started.
void end_orphans(int sfd) {
  std::unordered_set<pid_t> keepers;
  for (;;) {
    keepers.clear();
    for (const auto& [pid, fd] : g_keepers) keepers.insert(pid);
    auto orphans = keeper::descendants_of(::getpid(), keepers);
    if (orphans.empty()) break;
    for (pid_t pid : orphans) ::kill(pid, SIGKILL);
    hub_reap();
    nap(sfd, 5);
    hub_reap();
  }
  // Only now, with the tree gone, does its owner learn of its end.
  for (int fd : g_unreported) {
    write_report(fd, ReportKind::Exited, SIGKILL);
    ::close(fd);
  }
  g_unreported.clear();
}

bool read_all(int fd, char* p, size_t size) {
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Sources of the keeper's descriptors must sit above 0-5, so placing them
// never overwrites one still to be placed.
int raised(int fd) {
  if (fd >= keeper::kKeeperFdCount) return fd;
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, keeper::kKeeperFdCount);
  ::close(fd);
  return copy;
}

// A keeper is a fork of the hub, not a new image: the hub has no threads,
// so the child may carry on as the keeper straight away, and a start costs
// no exec. (Our own code, too, even once an update has replaced the file on
// disk.)
pid_t fork_keeper(const int (&fds)[keeper::kKeeperFdCount], std::string& block) {
  std::vector<char*> argv{g_self.data()};
  for (size_t at = 0; at < block.size();) {
    argv.push_back(block.data() + at);
    at = block.find('\0', at);
    if (at == std::string::npos) break;
    ++at;
  }
  if (argv.size() < 3) return -EINVAL;
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid > 0) return pid;
  // The keeper: a session of its own, fds 0-5 placed (their sources sit
  // above 5), nothing else of the hub's kept: neither its control socket
  // nor other keepers' report pipes.
  ::setsid();
  for (int i = 0; i < keeper::kKeeperFdCount; ++i)
    if (::dup2(fds[i], i) < 0) ::_exit(1);
  ::close_range(keeper::kKeeperFdCount, ~0U, 0);
  ::_exit(keeper_main(argv.data()));
}

// One request; false once the program is gone (or speaks nonsense).
bool serve(int control) {
  keeper::HubRequest header{};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * keeper::kKeeperFdCount)];
  iovec iov{&header, sizeof header};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do {
    n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;

  int fds[keeper::kKeeperFdCount];
  size_t count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t got = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < got; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (count < keeper::kKeeperFdCount)
        fds[count++] = fd;
      else
        ::close(fd);
    }
  }
  auto close_all = [&] {
    for (size_t i = 0; i < count; ++i) ::close(fds[i]);
  };
  if (static_cast<size_t>(n) < sizeof header &&
      !read_all(control, reinterpret_cast<char*>(&header) + n, sizeof header - static_cast<size_t>(n))) {
    close_all();
    return false;
  }
  std::string block(header.size, '\0');
  if (!read_all(control, block.data(), block.size()) || count != keeper::kKeeperFdCount) {
    close_all();
    return false;
  }

  for (auto& fd : fds) fd = raised(fd);
  pid_t pid = fork_keeper(fds, block);
  for (int i = 0; i < keeper::kKeeperFdCount; ++i)
    if (i != keeper::kReportFd || pid <= 0) ::close(fds[i]);
  if (pid > 0) g_keepers.emplace(pid, fds[keeper::kReportFd]);

  std::int32_t answer = pid;
  return ::send(control, &answer, sizeof answer, MSG_NOSIGNAL) == sizeof answer;
}

int hub_main() {
  const int control = keeper::kHubControlFd;
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int sfd = block_signals();
  if (sfd < 0) return 1;
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  g_self.assign(self, static_cast<size_t>(len));

  pollfd fds[2] = {{sfd, POLLIN, 0}, {control, POLLIN, 0}};
  bool serving = true;
  for (;;) {
    if (::poll(fds, serving ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      drain_signalfd(sfd);
      bool none_left = hub_reap();
      if (!g_unreported.empty()) end_orphans(sfd);
      if (!serving && none_left) break;
    }
    if (serving && fds[1].revents && !serve(control)) {
      // The program is gone: its keepers end their trees on their lifelines
      // (continued, should a member have stopped one); ours end here.
      serving = false;
      ::close(control);
      end_orphans(sfd);
      for (const auto& [pid, fd] : g_keepers) continue_if_stopped(pid);
      if (hub_reap()) break;
    }
  }
  end_orphans(sfd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], keeper::kHubFlag) == 0) return hub_main();
  if (argc < 3) return 2;
  return keeper_main(argv);
}
