// Owns one process tree: tree_owner [--keeper-only] [--uid N] SCRIPT runs
// /bin/bash -c SCRIPT in a tree (as user N, held by its keeper alone with
// --keeper-only), with OWNER_PID set to its own pid, prints "started" and
// waits. SIGUSR1 terminates the tree as "job.kill" does (and it waits on);
// SIGTERM makes it leave the way the program does (every tree terminated,
// then exit 0); tests SIGKILL it to show that a tree ends with the program
// that owns it.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobs/proctree.hpp"

int main(int argc, char** argv) {
  auto grouping = proctree::Grouping::WherePossible;
  int at = 1;
  for (; at + 1 < argc; ++at) {
    if (std::strcmp(argv[at], "--keeper-only") == 0) {
      grouping = proctree::Grouping::KeeperOnly;
    } else if (std::strcmp(argv[at], "--uid") == 0) {
      const auto id = static_cast<uid_t>(std::atol(argv[++at]));
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) return 3;
      // As a program that the user started: changing users made us undumpable.
      ::prctl(PR_SET_DUMPABLE, 1);
    } else {
      break;
    }
  }
  if (at + 1 != argc) return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigaddset(&term, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  proctree::init_process();
  proctree::Command command{.program = "/bin/bash", .args = {"-c", argv[at]}, .env = userenv::process_env()};
  command.env.emplace_back("OWNER_PID", std::to_string(::getpid()));
  auto child = proctree::spawn_in_job(std::move(command), proctree::registry(), grouping);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (int sig = 0; ::sigwait(&term, &sig) == 0 && sig == SIGUSR1;) {
    child->job().terminate();
    child->job().wait_ended(std::chrono::seconds(10));
  }
  proctree::kill_all();
  return 0;
}
