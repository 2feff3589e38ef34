#pragma once
// Process trees: every child the program starts runs in a tree of its own
// that ends as a whole (exit code 137) when terminated, when its last
// `JobHandle` is released, or when the program itself dies, even by SIGKILL.
// A tree is every descendant, also those that double-fork, setsid or nohup.
// Trees run in the system's own namespaces: their members see, and are seen
// by, every other process of the user. Where the program can make control
// groups, each tree is also one (see platform/keeper_protocol.hpp).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "jobs/userenv.hpp"

namespace proctree {

inline constexpr int kTerminatedExitCode = 137;

// Process-wide set-up, once at start: SIGPIPE ignored (a write to a closed
// pipe or socket is an error, not death) and descriptors 0-2 held open so no
// pipe of ours can land on them.
void init_process();

// What to start. The environment is whole: the child sees exactly `env`.
// Empty standard handles mean the null device; the child never inherits the
// program's own.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;      // empty: the program's own
  userenv::EnvList env;
  common::UniqueFd stdin_fd;
  common::UniqueFd stdout_fd;
  common::UniqueFd stderr_fd;
};

// Shared owner of one tree. Releasing the last copy ends the tree.
class JobHandle {
 public:
  JobHandle() = default;
  // Ends every process of the tree with SIGKILL; safe to repeat, and safe
  // after the tree is already empty. Returns at once.
  void terminate() const;
  // Waits up to `limit` (max: without limit) until every process of the
  // tree has ended; true once they have.
  bool wait_ended(std::chrono::milliseconds limit) const;
  // Whether `pid` belongs to the tree: it is in the tree's control group, or
  // without one, its parent chain reaches the keeper. The keeper is not.
  bool contains(pid_t pid) const;
  // The members of a tree with a control group (not the keeper); none
  // without one, whose members are the keeper's descendants.
  std::optional<std::vector<pid_t>> group_members() const;
  pid_t keeper_pid() const;
  // Whether a control group holds the tree.
  bool grouped() const;
  explicit operator bool() const { return static_cast<bool>(lifeline_); }

 private:
  friend class Spawner;
  friend class ProcChild;
  struct Lifeline;
  std::shared_ptr<const Lifeline> lifeline_;
};

// The live trees of this process, so exit can end them all.
class ProcRegistry {
 public:
  std::uint64_t add(JobHandle job);
  void remove(std::uint64_t key);
  bool contains(std::uint64_t key) const;
  std::size_t size() const;
  // Terminates every registered tree, in key order; entries stay.
  void terminate_all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, JobHandle> jobs_;
  std::atomic<std::uint64_t> next_key_{0};
};

// The one registry of the process.
ProcRegistry& registry();

// Exited with its exit code, or std::nullopt while it still runs.
using WaitResult = std::expected<std::optional<int>, std::string>;

// A started child in its own tree. Dropping it ends the tree (137) and
// returns at once; the keeper is reaped once the tree is gone.
class ProcChild {
 public:
  ProcChild(ProcChild&& other) noexcept;
  ProcChild& operator=(ProcChild&& other) noexcept;
  ProcChild(const ProcChild&) = delete;
  ProcChild& operator=(const ProcChild&) = delete;
  ~ProcChild();

  // Waits up to seconds*1000 + nanos/1e6 ms; the count saturates, and
  // 4,294,967,295 ms or more waits without limit.
  WaitResult wait_timeout(std::uint64_t seconds, std::uint32_t nanos);
  WaitResult try_wait() { return wait_timeout(0, 0); }
  std::expected<int, std::string> wait();

  // What to poll for the end, and for which events: ready once `take_end`
  // has news; -1 for a moved-from child.
  int end_fd() const;
  short end_events() const;
  // Reads the news behind a readable `end_fd`; true once the end is known
  // (then `try_wait` gives it), false while it is still to come.
  bool take_end();
  // Whether the end is known already.
  bool ended() const { return exit_code_.has_value(); }

  const JobHandle& job() const { return job_; }
  pid_t pid() const { return pid_; }
  std::uint64_t key() const { return key_; }

 private:
  friend class Spawner;
  ProcChild() = default;
  WaitResult wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  void kill_tree();

  pid_t keeper_ = -1;
  pid_t pid_ = -1;
  common::UniqueFd reports_;     // until the keeper's last report
  bool keeper_ended_ = false;    // then its pidfd, until it has ended
  common::UniqueFd group_events_;  // then, with a group, until it is empty
  std::optional<int> exit_code_;
  JobHandle job_;
  ProcRegistry* registry_ = nullptr;
  std::uint64_t key_ = 0;
};

// Calls `on_end(child)` once `child` has exited, on the one thread that
// watches every such child; `on_end` must hand any lasting work elsewhere.
// Where the end cannot be watched, an error, and `child` stays the caller's.
std::expected<void, std::string> watch_end(ProcChild& child, std::move_only_function<void(ProcChild)> on_end);

// How a tree is held: by a control group too where the program can make
// one, or by its keeper alone (tests of that case).
enum class Grouping { WherePossible, KeeperOnly };

// Starts `command` in a tree of its own and registers the tree. The
// command's standard handles are closed in every outcome, so the caller's
// pipes see end-of-file once the tree is gone. Errors are display texts;
// a text holding a NUL byte is one.
std::expected<ProcChild, std::string> spawn_in_job(Command command,
                                                   ProcRegistry& registry = proctree::registry(),
                                                   Grouping grouping = Grouping::WherePossible);

// Terminates every registered tree (exit path).
void kill_all(ProcRegistry& registry = proctree::registry());

// seconds*1000 + nanos/1e6, saturating at 0xFFFFFFFF (= without limit).
std::uint32_t wait_millis(std::uint64_t seconds, std::uint32_t nanos);
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// The result of a captured run.
struct RunOutput {
  std::uint64_t duration_ms = 0;
  std::string output;  // standard output (and error, when merged), lossy UTF-8
  std::int32_t exit_code = 0;
};

inline constexpr std::chrono::milliseconds kDrainLimit{2000};

// Runs `command` to its end in a tree of its own, collecting standard output
// (and standard error when `merge`) through one pipe, and waiting up to the
// time-out. The whole tree is ended before this returns. After the command
// exits, its output is drained for at most `drain`.
std::expected<RunOutput, std::string> run_captured(Command command, std::uint64_t seconds,
                                                   std::uint32_t nanos, bool merge,
                                                   std::chrono::milliseconds drain = kDrainLimit);

}  // namespace proctree
