#pragma once
// Host: the shared state of the execution engine, built once at start-up and
// handed to every remote-procedure handler: the runtime and bin folders, the
// job table, the workspace gate, the daemon table and the last-RPC clock.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "jobs/gate.hpp"
#include "jobs/job_table.hpp"
#include "jobs/proctree.hpp"

namespace host {

// The time of the most recent remote call, for the idle-job reaper.
class LastRpc {
 public:
  using Clock = std::chrono::steady_clock;
  void touch() {
    std::lock_guard lock(mu_);
    at_ = Clock::now();
  }
  Clock::time_point get() const {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point at_ = Clock::now();  // idle time counts from start-up
};

// A daemon kept alive by "daemon.ensure": its tree and the fingerprint of
// what it was started with.
struct DaemonRecord {
  proctree::ProcChild child;
  std::string fingerprint;
};

// The daemons by (workspace with '/' separators, daemon name).
class DaemonTable {
 public:
  using Key = std::pair<std::string, std::string>;
  using Records = std::map<Key, DaemonRecord>;

  // Runs `f(records)` under the table's lock, which a "daemon.ensure" holds
  // from its look-up to its new record.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(records_);
  }
  // Every record, leaving the table empty.
  Records take_all();
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  Records records_;  // under mu_
};

struct Host {
  Host(std::filesystem::path runtime, std::filesystem::path bin);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::filesystem::path runtime_dir;
  const std::filesystem::path bin_dir;
  const std::shared_ptr<jobs::JobTable> jobs;
  const std::shared_ptr<gate::Gate> gate = gate::make_gate();
  DaemonTable daemons;
  LastRpc last_rpc;
};

// Begins a workspace move when no call is in flight and the job table holds
// no job in any state.
std::optional<gate::MoveGuard> begin_move(Host& host);

}  // namespace host
