#include "jobs/idle_reaper.hpp"

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/tasks.hpp"
#include "common/text.hpp"

namespace reaper {

namespace asio = boost::asio;
using Clock = host::LastRpc::Clock;

namespace {

constexpr std::chrono::milliseconds kLongest{std::chrono::hours(24 * 365 * 30)};

}  // namespace

std::uint64_t env_secs(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  if (common::lossy_utf8(raw) != raw) return fallback;
  std::string_view text = common::trim(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!common::ascii::is_digit(c)) return fallback;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value == 0 ? fallback : value;
}

ReaperSettings settings_from_env() {
  return {clamp_secs(env_secs("ZORBU_JOBS_IDLE_TTL_SEC", 3600)),
          clamp_secs(env_secs("ZORBU_JOBS_REAP_INTERVAL_SEC", 60)),
          clamp_secs(env_secs("ZORBU_JOBS_REAP_GRACE_SEC", 5))};
}

std::chrono::milliseconds clamp_secs(std::uint64_t secs) {
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongest).count();
  return secs >= static_cast<std::uint64_t>(longest) ? kLongest
                                                      : std::chrono::seconds(static_cast<std::int64_t>(secs));
}

void touch(host::LastRpc& last_rpc) { last_rpc.touch(); }

bool is_idle(const host::LastRpc& last_rpc, Clock::time_point now, std::chrono::milliseconds idle_ttl) {
  const Clock::time_point at = last_rpc.get();
  const Clock::duration elapsed = now > at ? now - at : Clock::duration::zero();
  return elapsed >= std::min(idle_ttl, kLongest);
}

namespace {

class Task final : public Reaper, public std::enable_shared_from_this<Task> {
 public:
  Task(asio::io_context& io, std::shared_ptr<host::Host> host, std::shared_ptr<state::Hub> hub, ReaperSettings s)
      : strand_(asio::make_strand(io)), timer_(strand_), host_(std::move(host)), hub_(std::move(hub)), settings_(s) {}

  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  void stop() override {
    std::lock_guard lock(calls_mu_);
    stopped_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Task> self) { co_await self->loop(); }

  asio::awaitable<void> loop() {
    const auto interval = std::min(settings_.reap_interval, kLongest);
    while (!stopped_) {
      timer_.expires_after(interval);
      boost::system::error_code ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (stopped_) break;
      if (!is_idle(host_->last_rpc, settings_.now(), settings_.idle_ttl)) continue;
      // The reap sleeps through the grace time: it runs on the pool while
      // this loop waits, so two reaps never overlap.
      auto finished = std::make_shared<asio::steady_timer>(strand_, Clock::time_point::max());
      auto count = std::make_shared<std::size_t>(0);
      tasks::spawn_blocking([self = shared_from_this(), finished, count, strand = strand_] {
        try {
          *count = jobs::stop_running_jobs(*self->host_->jobs, self->settings_.reap_grace).size();
        } catch (...) {
        }
        asio::post(strand, [finished] { finished->cancel(); });
      });
      co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (*count == 0) continue;
      std::lock_guard lock(calls_mu_);
      if (stopped_) break;
      state::push_activity(*hub_, "info", "jobs_reaped", "空闲太久, 停掉 " + std::to_string(*count) + " 个后台任务");
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<state::Hub> hub_;
  ReaperSettings settings_;
  std::mutex calls_mu_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<Reaper> run_reaper(asio::io_context& io, std::shared_ptr<host::Host> host,
                                   std::shared_ptr<state::Hub> hub, ReaperSettings settings) {
  auto task = std::make_shared<Task>(io, std::move(host), std::move(hub), settings);
  task->start();
  return task;
}

}  // namespace reaper

namespace jobs {

namespace {

}  // namespace

std::vector<std::string> stop_running_jobs(JobTable& table, std::chrono::milliseconds grace) {
  const auto got = table.mark_stopping(true);
  if (got.empty()) return {};
  for (const auto& [dir, handle] : got) handle.terminate();
  std::this_thread::sleep_for(grace);
  for (const auto& [dir, handle] : got) handle.terminate();
  std::vector<std::string> ids;
  for (const auto& [dir, handle] : got) {
    fs::path name = dir.filename();
    if (name.empty()) name = dir.parent_path().filename();  // a trailing separator
    if (!name.empty()) ids.push_back(common::lossy_utf8(name.native()));
  }
  return ids;
}

void stop_all_jobs(JobTable& table) {
  for (const auto& [dir, handle] : table.mark_stopping(false)) handle.terminate();
}

}  // namespace jobs
