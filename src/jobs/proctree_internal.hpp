#pragma once
// What the process-tree files share: a tree's lifeline and its reaping.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>

#include "common/unique_fd.hpp"
#include "jobs/proctree.hpp"
#include "platform/control_group.hpp"
#include "platform/keeper_protocol.hpp"

namespace proctree {

// Reaps the keeper behind `pidfd` once it has ended, and then removes its
// tree's group once that is empty; never waits.
void reap(common::UniqueFd pidfd, std::optional<cgroup::Leaf> group);

// Reads one report; false at end of file or on a short or failed read.
bool read_report(int fd, keeper::Report& report);

struct JobHandle::Lifeline {
  common::UniqueFd fd;  // closing it ends the tree
  pid_t keeper = -1;
  common::UniqueFd pidfd;  // the keeper's
  std::optional<cgroup::Leaf> group;

  Lifeline(common::UniqueFd lifeline, pid_t keeper_pid, common::UniqueFd keeper_pidfd, std::optional<cgroup::Leaf> leaf)
      : fd(std::move(lifeline)), keeper(keeper_pid), pidfd(std::move(keeper_pidfd)), group(std::move(leaf)) {}
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  ~Lifeline() {
    end_group();
    wake_keeper();
    fd.reset();
    reap(std::move(pidfd), std::move(group));
  }
  void end_group() const {
    if (group) cgroup::kill(group->dir.get());
  }
  // Should a member have stopped it, so that it sees its lifeline.
  void wake_keeper() const { (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGCONT, nullptr, 0); }
};

}  // namespace proctree
