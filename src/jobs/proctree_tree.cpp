// A tree's handle, the registry of live trees, and a started child's end.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/error.hpp"
#include "jobs/proctree_internal.hpp"

namespace proctree {

using common::UniqueFd;
namespace pt = keeper;

namespace {

int millis_left(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

bool ready_now(int fd, short events) {
  pollfd p{fd, events, 0};
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// JobHandle

void JobHandle::terminate() const {
  if (!lifeline_) return;
  // The group ends every member at once, wherever it went and whatever
  // state it left its keeper in; the keeper ends the rest, and every member
  // where there is no group.
  lifeline_->end_group();
  char byte = pt::kTerminateByte;
  // The keeper may be gone already; that is fine.
  (void)::send(lifeline_->fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  lifeline_->wake_keeper();
}

bool JobHandle::wait_ended(std::chrono::milliseconds limit) const {
  if (!lifeline_) return true;
  using clock = std::chrono::steady_clock;
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto deadline = forever ? clock::time_point::max() : clock::now() + limit;
  // The keeper's end comes after every other process of its tree has ended,
  // unless a member killed it: the group says when the last one is gone.
  for (;;) {
    pollfd p{lifeline_->pidfd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, forever ? -1 : millis_left(deadline));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return false;
  }
  if (!lifeline_->group) return true;
  return cgroup::wait_empty(lifeline_->group->dir.get(),
                            forever ? std::chrono::milliseconds::max()
                                    : std::chrono::milliseconds(millis_left(deadline)));
}

bool JobHandle::contains(pid_t pid) const {
  if (!lifeline_ || pid == lifeline_->keeper) return false;
  if (lifeline_->group) return cgroup::group_of(pid) == lifeline_->group->name;
  return pt::descends_from(pid, lifeline_->keeper);
}

std::optional<std::vector<pid_t>> JobHandle::group_members() const {
  if (!lifeline_ || !lifeline_->group) return std::nullopt;
  auto pids = cgroup::procs(lifeline_->group->dir.get());
  std::erase(pids, lifeline_->keeper);
  return pids;
}

pid_t JobHandle::keeper_pid() const { return lifeline_ ? lifeline_->keeper : -1; }

bool JobHandle::grouped() const { return lifeline_ && lifeline_->group; }

// ---------------------------------------------------------------------------
// ProcRegistry

std::uint64_t ProcRegistry::add(JobHandle job) {
  std::uint64_t key = next_key_.fetch_add(1);
  std::lock_guard lock(mutex_);
  jobs_.emplace(key, std::move(job));
  return key;
}

void ProcRegistry::remove(std::uint64_t key) {
  JobHandle released;  // let go of after the lock
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  released = std::move(it->second);
  jobs_.erase(it);
}

bool ProcRegistry::contains(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  return jobs_.contains(key);
}

std::size_t ProcRegistry::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void ProcRegistry::terminate_all() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, job] : jobs_) job.terminate();
}

ProcRegistry& registry() {
  static ProcRegistry instance;
  return instance;
}

void kill_all(ProcRegistry& registry) { registry.terminate_all(); }

// ---------------------------------------------------------------------------
// ProcChild

std::uint32_t wait_millis(std::uint64_t seconds, std::uint32_t nanos) {
  const std::uint64_t limit = kWaitForever;
  if (seconds > limit / 1000) return kWaitForever;
  std::uint64_t ms = seconds * 1000 + nanos / 1'000'000;
  return ms >= limit ? kWaitForever : static_cast<std::uint32_t>(ms);
}

ProcChild::ProcChild(ProcChild&& other) noexcept
    : keeper_(std::exchange(other.keeper_, -1)),
      pid_(std::exchange(other.pid_, -1)),
      reports_(std::move(other.reports_)),
      keeper_ended_(std::exchange(other.keeper_ended_, false)),
      group_events_(std::move(other.group_events_)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      job_(std::exchange(other.job_, JobHandle{})),
      registry_(std::exchange(other.registry_, nullptr)),
      key_(other.key_) {}

ProcChild& ProcChild::operator=(ProcChild&& other) noexcept {
  if (this != &other) {
    kill_tree();
    keeper_ = std::exchange(other.keeper_, -1);
    pid_ = std::exchange(other.pid_, -1);
    reports_ = std::move(other.reports_);
    keeper_ended_ = std::exchange(other.keeper_ended_, false);
    group_events_ = std::move(other.group_events_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    job_ = std::exchange(other.job_, JobHandle{});
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

ProcChild::~ProcChild() { kill_tree(); }

void ProcChild::kill_tree() {
  if (keeper_ < 0) return;
  job_.terminate();
  if (registry_) registry_->remove(key_);
  keeper_ = -1;  // reaped once the tree is gone
  reports_.reset();
  group_events_.reset();
  job_ = JobHandle{};
  registry_ = nullptr;
}

WaitResult ProcChild::wait_timeout(std::uint64_t seconds, std::uint32_t nanos) {
  std::uint32_t ms = wait_millis(seconds, nanos);
  if (ms == kWaitForever) return wait_until(std::nullopt);
  return wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

std::expected<int, std::string> ProcChild::wait() {
  auto result = wait_until(std::nullopt);
  if (!result) return std::unexpected(result.error());
  return result->value_or(-1);
}

// The end is learnt in up to three steps: the keeper's report of its target;
// failing that (the tree was ended first), the keeper's own end; and with a
// group, the group's last member's end.
int ProcChild::end_fd() const {
  if (reports_) return reports_.get();
  if (!job_.lifeline_) return -1;
  return keeper_ended_ ? group_events_.get() : job_.lifeline_->pidfd.get();
}

short ProcChild::end_events() const { return reports_ || !keeper_ended_ ? POLLIN : POLLPRI; }

bool ProcChild::take_end() {
  if (exit_code_) return true;
  if (reports_) {
    pt::Report report{};
    if (read_report(reports_.get(), report)) {
      if (report.kind == pt::ReportKind::Exited) exit_code_ = pt::exit_code_of(report.value);
      return exit_code_.has_value();
    }
    // The keeper was ended before its target: the tree was terminated. Its
    // end is only counted once every process of the tree is gone.
    reports_.reset();
  }
  const auto& lifeline = job_.lifeline_;
  if (!keeper_ended_) {
    if (lifeline && !ready_now(lifeline->pidfd.get(), POLLIN)) return false;
    keeper_ended_ = true;
    // A member may have killed the keeper: the tree runs on in its group,
    // which still ends it, until its last member is gone.
    if (lifeline && lifeline->group) group_events_ = cgroup::open_events(lifeline->group->dir.get());
  }
  if (group_events_ && !cgroup::events_say_empty(group_events_.get())) return false;
  group_events_.reset();
  exit_code_ = kTerminatedExitCode;
  return true;
}

WaitResult ProcChild::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (exit_code_) return exit_code_;
  if (end_fd() < 0) return std::unexpected(common::os_error_text(ECHILD));
  for (;;) {
    pollfd p{end_fd(), end_events(), 0};
    int ready = ::poll(&p, 1, deadline ? millis_left(*deadline) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error_text(errno));
    }
    if (ready > 0 && take_end()) return exit_code_;
    if (ready == 0 && deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
  }
}

}  // namespace proctree
