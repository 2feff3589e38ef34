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

// The spare: a keeper forked ahead of its request, waiting for it on its own
// socket, so a start does not wait for a fork (the next spare is forked
// while the started one spawns its target).
pid_t g_spare = -1;
int g_spare_fd = -1;  // our end of its socket; closing it ends the spare

void drop_spare() {
  if (g_spare_fd >= 0) ::close(g_spare_fd);
  g_spare_fd = -1;
  g_spare = -1;
}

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
    const bool stopped = info.si_code == CLD_STOPPED || info.si_code == CLD_TRAPPED;
    if (info.si_pid == g_spare) {
      if (stopped)
        continue_if_stopped(info.si_pid);
      else
        drop_spare();
      continue;
    }
    auto it = g_keepers.find(info.si_pid);
    if (it == g_keepers.end()) continue;  // an orphan, ended by end_orphans
    if (stopped) {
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
    if (g_spare > 0) keepers.insert(g_spare);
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

// CWD, PROGRAM and ARGs of a request's block, behind our own name.
std::vector<char*> keeper_argv(std::string& block) {
  std::vector<char*> argv{g_self.data()};
  for (size_t at = 0; at < block.size();) {
    argv.push_back(block.data() + at);
    at = block.find('\0', at);
    if (at == std::string::npos) break;
    ++at;
  }
  argv.push_back(nullptr);
  return argv;
}

// In a fork of the hub: fds 0-5 placed (their sources sit above 5), nothing
// else of the hub's kept (neither its control socket nor other keepers'
// report pipes), then the keeper's work.
[[noreturn]] void become_keeper(const int (&fds)[keeper::kKeeperFdCount], std::vector<char*>& argv) {
  for (int i = 0; i < keeper::kKeeperFdCount; ++i)
    if (::dup2(fds[i], i) < 0) ::_exit(1);
  ::close_range(keeper::kKeeperFdCount, ~0U, 0);
  ::_exit(keeper_main(argv.data()));
}

// A keeper is a fork of the hub, not a new image: the hub has no threads,
// so the child may carry on as the keeper straight away, and a start costs
// no exec. (Our own code, too, even once an update has replaced the file on
// disk.)
pid_t fork_keeper(const int (&fds)[keeper::kKeeperFdCount], std::string& block) {
  std::vector<char*> argv = keeper_argv(block);
  if (argv.size() < 4) return -EINVAL;
  pid_t pid = ::fork();
  if (pid < 0) return -errno;
  if (pid > 0) return pid;
  ::setsid();  // a session of its own
  become_keeper(fds, argv);
}

// One request from `control`: the six descriptors (raised above 5) and the
// argument block. False on end-of-file or nonsense.
bool receive_request(int control, int (&fds)[keeper::kKeeperFdCount], std::string& block) {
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
  block.assign(header.size, '\0');
  if (!read_all(control, block.data(), block.size()) || count != keeper::kKeeperFdCount) {
    close_all();
    return false;
  }
  for (auto& fd : fds) fd = raised(fd);
  return true;
}

// Sends the six descriptors and the block; 0 or an errno.
int send_request(int to, const int (&fds)[keeper::kKeeperFdCount], const std::string& block) {
  ssize_t n = keeper::send_request_head(to, fds, block, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno;
  // The spare's socket buffer holds a whole request; anything less is a
  // fault, and the spare, seeing a cut request, ends without a tree.
  return static_cast<size_t>(n) == sizeof(keeper::HubRequest) + block.size() ? 0 : EPROTO;
}

// Reads the spare's one-byte word, continuing it should it be stopped;
// false once it is gone without it.
bool spare_says(int fd, pid_t pid) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) continue_if_stopped(pid);
    if (ready <= 0) continue;
    char byte = 0;
    ssize_t n;
    do n = ::recv(fd, &byte, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1;
  }
}

// Whether the spare took the request it was sent: false once it is gone
// without (killed meanwhile).
bool spare_took_request() { return spare_says(g_spare_fd, g_spare); }

// The spare's life: waits for its request (or for the hub's end), then is
// that request's keeper.
[[noreturn]] void spare_main() {
  int fds[keeper::kKeeperFdCount];
  std::string block;
  if (!receive_request(keeper::kHubControlFd, fds, block)) ::_exit(0);
  std::vector<char*> argv = keeper_argv(block);
  // Taken: from here on the request is ours alone. (Before this byte the
  // hub may still give it to another keeper, should we die.)
  const char taken = 1;
  if (argv.size() < 4 || ::send(keeper::kHubControlFd, &taken, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
  become_keeper(fds, argv);
}

// Forks the next spare; none when that fails (starts then fork anew). It
// returns once the spare holds nothing of ours but its socket: before,
// should we be killed, our control socket would outlive us in it.
void make_spare() {
  if (g_spare > 0) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only its own socket, on fd 3 (where our control socket was).
    ::setsid();
    if (::dup2(pair[1], keeper::kHubControlFd) < 0) ::_exit(1);
    ::close_range(keeper::kHubControlFd + 1, ~0U, 0);
    const char ready = 1;
    if (::send(keeper::kHubControlFd, &ready, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
    spare_main();
  }
  ::close(pair[1]);
  if (pid < 0 || !spare_says(pair[0], pid)) {
    ::close(pair[0]);  // a spare that died is reaped as any other child
    return;
  }
  g_spare = pid;
  g_spare_fd = pair[0];
}

// One request; false once the program is gone (or speaks nonsense).
bool serve(int control) {
  int fds[keeper::kKeeperFdCount];
  std::string block;
  if (!receive_request(control, fds, block)) return false;

  pid_t pid = -1;
  if (g_spare > 0) {
    if (send_request(g_spare_fd, fds, block) == 0 && spare_took_request()) pid = g_spare;
    // Ours to reap as a keeper from now on; a spare that failed its
    // request ends without a tree, and is reaped the same way.
    g_keepers.emplace(g_spare, -1);
    drop_spare();
  }
  if (pid <= 0) pid = fork_keeper(fds, block);
  for (int i = 0; i < keeper::kKeeperFdCount; ++i)
    if (i != keeper::kReportFd || pid <= 0) ::close(fds[i]);
  if (pid > 0) g_keepers.insert_or_assign(pid, fds[keeper::kReportFd]);

  // The next spare is forked while this keeper spawns its target, and
  // before the answer: once the program has it, no child of ours holds a
  // copy of the control socket (as one does between fork and its first
  // steps), so should we be killed then, the program's next request sees
  // our end closed at once and goes to a new hub.
  make_spare();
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
  make_spare();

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
      drop_spare();  // it leaves on its socket's end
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
