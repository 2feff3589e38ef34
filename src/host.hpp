#pragma once
// Host: the shared state of the execution engine, built once at start-up and
// handed to every remote-procedure handler. This holds what the dispatcher
// needs (the workspace gate and the last-RPC clock); the job engine adds the
// runtime pieces (job table, daemons, application handle, preview slot).
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "gate.hpp"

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

struct Host {
  Host(std::filesystem::path runtime, std::filesystem::path bin)
      : runtime_dir(std::move(runtime)), bin_dir(std::move(bin)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const std::filesystem::path runtime_dir;
  const std::filesystem::path bin_dir;
  const std::shared_ptr<gate::Gate> gate = gate::make_gate();
  LastRpc last_rpc;
};

}  // namespace host
