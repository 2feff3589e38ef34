// Process-tree keeper: holds one child's whole tree and ends it with SIGKILL
// when told to, when the program's lifeline closes (also when the program is
// killed), and reaps everything meanwhile. Contract: platform/process_tree.hpp.
//
// The keeper is a child subreaper before the target exists, so orphans of the
// tree (double forks, setsid, nohup) are re-parented here, never to init.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/keeper_protocol.hpp"

#include <string>
#include <vector>

namespace {

using process_tree::Report;
using process_tree::ReportKind;

pid_t g_target = -1;
bool g_target_done = false;

void report(ReportKind kind, int value) {
  Report r{kind, value};
  ssize_t n;
  do {
    n = ::write(process_tree::kReportFd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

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

void drain_signalfd(int sfd) {
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) > 0) {
  }
}

// Kills every descendant until none is left. A process forked during a scan
// re-parents here once its parent dies and is caught by the next scan.
void end_tree(int sfd) {
  for (;;) {
    for (pid_t pid : process_tree::descendants_of(::getpid())) ::kill(pid, SIGKILL);
    if (reap()) return;
    pollfd p{sfd, POLLIN, 0};
    ::poll(&p, 1, 5);
    drain_signalfd(sfd);
  }
}

// The target's environment block, read whole from its memory file.
std::string read_env_block() {
  std::string block;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(process_tree::kEnvFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    block.append(buf, static_cast<size_t>(n));
  }
  ::close(process_tree::kEnvFd);
  return block;
}

pid_t spawn_target(const char* cwd, char** argv, char** envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cwd[0] != '\0') posix_spawn_file_actions_addchdir_np(&actions, cwd);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  process_tree::SpawnAttr attr;
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, argv[0], &actions, attr.get(), argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    report(ReportKind::SpawnFailed, err);
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(process_tree::kLifelineFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(process_tree::kReportFd, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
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

  pollfd fds[2] = {{process_tree::kLifelineFd, POLLIN, 0}, {sfd, POLLIN, 0}};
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
