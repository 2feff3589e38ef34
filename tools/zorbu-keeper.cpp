// Process-tree keeper: holds one child's whole tree and ends it when told
// to, when the program's lifeline closes (also when the program is killed),
// and reaps everything meanwhile. Contract: platform/keeper_protocol.hpp.
//
// It is a child subreaper before it starts anything, so orphans of the tree
// (double forks, setsid, nohup) are re-parented to it, never to init, and it
// kills them with SIGKILL until none is left. Where the program gave it a
// control group, the tree (the keeper with it) lives there and ends through
// the group's "cgroup.kill", which also reaches members that left the chain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd_io.hpp"
#include "platform/keeper_protocol.hpp"

namespace {

using keeper::Report;
using keeper::ReportKind;

void write_report(int fd, ReportKind kind, int value) {
  Report r{kind, value};
  common::write_all(fd, std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
}

// Members may signal their process group or their session; none of that may
// end or stop us. Only SIGCHLD is needed, through the returned signalfd.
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
  // The group's end takes us with it; the scan below is for a kernel that
  // refused it.
  if (::fcntl(keeper::kGroupFd, F_GETFD) >= 0) {
    const int kill = ::openat(keeper::kGroupFd, "cgroup.kill", O_WRONLY | O_CLOEXEC);
    if (kill >= 0) (void)!::write(kill, "1", 1);
  }
  for (;;) {
    for (pid_t pid : keeper::descendants_of(::getpid())) ::kill(pid, SIGKILL);
    if (reap()) return;
    nap(sfd, 5);
  }
}

// The target's environment block, read whole from its memory file.
std::string read_env_block() {
  std::string block;
  common::read_all(keeper::kEnvFd, block);  // a failed read keeps what came before it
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

// Moves the keeper into its tree's group before the target exists, so that
// every member starts there. Where the system refuses (a group that holds
// controllers, say), the keeper holds the tree alone, and says so.
void join_group() {
  if (::fcntl(keeper::kGroupFd, F_SETFD, FD_CLOEXEC) < 0) return;  // no group
  const int procs = ::openat(keeper::kGroupFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  if (procs >= 0 && common::write_all(procs, "0")) {
    ::close(procs);
    return;
  }
  report(ReportKind::Ungrouped, errno);
  if (procs >= 0) ::close(procs);
  ::close(keeper::kGroupFd);
}

int keeper_main(char** argv) {
  // Before any member exists: exec made us dumpable again.
  ::prctl(PR_SET_DUMPABLE, 0);
  ::fcntl(keeper::kLifelineFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(keeper::kReportFd, F_SETFD, FD_CLOEXEC);
  // SIGCONT when the program's starting thread ends (it lives as long as the
  // program) wakes a keeper that a member stopped, so that it sees its
  // lifeline closed. Had the program died before this line, that end is
  // closed already and the loop below sees it.
  // Before anything of ours can take the group's descriptor number.
  join_group();
  int sfd = -1;
  if (::prctl(PR_SET_PDEATHSIG, SIGCONT) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 ||
      (sfd = block_signals()) < 0) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  return keeper_main(argv);
}
