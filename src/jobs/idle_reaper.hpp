#pragma once
// The idle-job reaper: background jobs ("job.start", "services.boot") are
// stopped once no remote call has come for the idle time. Exit stops every
// running job at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub/status_hub.hpp"
#include "jobs/host.hpp"
#include "jobs/job_table.hpp"

namespace boost::asio {
class io_context;
}

namespace reaper {

struct ReaperSettings {
  std::chrono::milliseconds idle_ttl = std::chrono::hours(1);
  std::chrono::milliseconds reap_interval = std::chrono::minutes(1);
  std::chrono::milliseconds reap_grace = std::chrono::seconds(5);
  // The clock each check reads (tests count the checks through it).
  std::function<host::LastRpc::Clock::time_point()> now = [] { return host::LastRpc::Clock::now(); };
};

// A whole decimal seconds count from the environment; unset, malformed or 0
// gives `fallback`.
std::uint64_t env_secs(const char* name, std::uint64_t fallback);
// The three settings from "ZORBU_JOBS_IDLE_TTL_SEC",
// "ZORBU_JOBS_REAP_INTERVAL_SEC" and "ZORBU_JOBS_REAP_GRACE_SEC" (seconds).
ReaperSettings settings_from_env();

// Seconds as a duration that a time point can carry: a huge count becomes
// 30 years instead of wrapping round to a negative time.
std::chrono::milliseconds clamp_secs(std::uint64_t secs);

void touch(host::LastRpc& last_rpc);
bool is_idle(const host::LastRpc& last_rpc, host::LastRpc::Clock::time_point now, std::chrono::milliseconds idle_ttl);

// The running reaper task. After stop() returns it logs nothing more.
class Reaper {
 public:
  virtual ~Reaper() = default;
  virtual void stop() = 0;
};

// Starts the reaper on `io`: the first check comes one interval after start.
std::shared_ptr<Reaper> run_reaper(boost::asio::io_context& io, std::shared_ptr<host::Host> host,
                                   std::shared_ptr<state::Hub> hub, ReaperSettings settings);

}  // namespace reaper

namespace jobs {

// Marks every running reapable job Stopping and ends its tree twice, `grace`
// apart. Returns the stopped job ids.
std::vector<std::string> stop_running_jobs(JobTable& table, std::chrono::milliseconds grace);
// Marks every running job Stopping and ends its tree at once (exit path).
void stop_all_jobs(JobTable& table);

}  // namespace jobs
