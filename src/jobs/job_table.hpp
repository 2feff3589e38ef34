#pragma once
// The table of the jobs this program runs, keyed by job directory:
//
//   <base>/.zorbu/jobs/<job id>/
//
// The base directory is the parent of a call's "workspace". An entry exists
// from the moment a start makes the job directory until the job's end is
// recorded; while the start spawns the tree, the entry has no handle yet.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jobs/proctree.hpp"

namespace jobs {

namespace fs = std::filesystem;

// The folder of the job directories under a base directory.
fs::path jobs_folder(const fs::path& base);
fs::path job_dir(const fs::path& base, std::string_view job_id);

enum class EntryState : std::uint8_t { Killed = 0, Stopping = 1, Running = 2 };

// What a start hands over once it is through: its tree, or an empty handle
// when it failed. Settled once.
class StartHandoff {
 public:
  void settle(proctree::JobHandle tree);
  // Waits for the outcome. Every start settles, also one that fails or
  // throws: its spawn ends with the keeper's first report.
  proctree::JobHandle wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable settled_;
  std::optional<proctree::JobHandle> tree_;  // under mu_
};

struct JobEntry {
  proctree::JobHandle handle;  // keeps the tree's job open while the entry exists
  EntryState state = EntryState::Running;
  bool reapable = false;  // "job.start" and "services.boot": true; "job.run": false
  // Set while the start spawns the tree (the handle is empty until then). A
  // state set meanwhile stays: the start ends its tree at once when the
  // state is no longer Running.
  std::shared_ptr<StartHandoff> start;
};

struct PathHash {
  std::size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

// Keys compare component by component. Every method takes the table's own
// lock for its length and waits for no job.
class JobTable {
  using Map = std::unordered_map<fs::path, JobEntry, PathHash>;

 public:
  explicit JobTable(fs::path bin) : bin_dir(std::move(bin)) {}
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  const fs::path bin_dir;  // first on every job's PATH

  // The entries while the lock is held; only `locked` hands one out.
  class Entries {
   public:
    bool contains(const fs::path& dir) const { return jobs_.contains(dir); }
    JobEntry* find(const fs::path& dir);
    // An entry left under the same key is replaced; its handle is released.
    void insert(const fs::path& dir, JobEntry entry) { jobs_.insert_or_assign(dir, std::move(entry)); }
    std::optional<JobEntry> take(const fs::path& dir);

   private:
    friend class JobTable;
    explicit Entries(Map& jobs) : jobs_(jobs) {}
    Map& jobs_;
  };

  // Runs `f(entries)` under the lock. The lock also serialises every
  // read-modify-write of "services.json". A start holds it to make the job
  // directory with its entry, to register its service and to hand over its
  // tree, never while it spawns. Lock order: the gate's first.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mu_);
    Entries entries(jobs_);
    return std::forward<F>(f)(entries);
  }
  template <class F>
  decltype(auto) locked(F&& f) const {
    std::lock_guard lock(mu_);
    const Entries entries(jobs_);
    return std::forward<F>(f)(entries);
  }

  bool empty() const;
  bool contains(const fs::path& dir) const;
  std::uint64_t count_running() const;
  // Sets the state of an existing entry and returns its handle (an empty one
  // while the entry is starting); none (and nothing inserted) without an entry.
  std::optional<proctree::JobHandle> mark(const fs::path& dir, EntryState state);
  // Marks every Running entry (only the reapable ones when asked) Stopping
  // and returns them; a starting entry comes with an empty handle.
  std::vector<std::pair<fs::path, proctree::JobHandle>> mark_stopping(bool only_reapable);
  // Whether a Running entry lies under a base directory's jobs folder.
  bool has_running_under(const fs::path& base) const;
  // The trees of the entries under a base directory's jobs folder (those
  // that have one yet).
  std::vector<proctree::JobHandle> trees_under(const fs::path& base) const;
  // Whether `pid` belongs to the tree of an entry under a base directory's
  // jobs folder.
  bool tree_under_holds(const fs::path& base, pid_t pid) const;

 private:
  mutable std::mutex mu_;
  mutable Map jobs_;  // under mu_
};

}  // namespace jobs
