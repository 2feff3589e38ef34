#include "host.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/tasks.hpp"
#include "machine.hpp"
#include "state.hpp"

namespace host {

namespace asio = boost::asio;

Host::Host(std::filesystem::path runtime, std::filesystem::path bin)
    : runtime_dir(std::move(runtime)), bin_dir(std::move(bin)), jobs(std::make_shared<jobs::JobTable>(bin_dir)) {}

bool Host::set_app(shell::App* app) {
  shell::App* none = nullptr;
  return app_.compare_exchange_strong(none, app, std::memory_order_acq_rel);
}

std::optional<gate::MoveGuard> begin_move(Host& host) {
  return gate::begin_move(*host.gate, [&host] { return jobs::table_is_empty(*host.jobs); });
}

namespace {

using Clock = std::chrono::steady_clock;

class Ticker final : public HubTicker, public std::enable_shared_from_this<Ticker> {
 public:
  Ticker(asio::io_context& io, std::shared_ptr<state::Hub> hub, std::shared_ptr<jobs::JobTable> table,
         TickPeriods periods)
      : strand_(asio::make_strand(io)),
        timer_(strand_),
        hub_(std::move(hub)),
        table_(std::move(table)),
        periods_(periods),
        random_(std::random_device{}()) {}

  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  void stop() override {
    {
      std::lock_guard lock(calls_mu_);
      stopped_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Ticker> self) { co_await self->loop(); }

  asio::awaitable<void> loop() {
    Clock::time_point next_jobs = Clock::now(), next_refresh = next_jobs;
    while (!stopped_) {
      const auto now = Clock::now();
      const bool jobs_due = now >= next_jobs, refresh_due = now >= next_refresh;
      if (!jobs_due && !refresh_due) {
        timer_.expires_at(std::min(next_jobs, next_refresh));
        boost::system::error_code ignored;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      // A tick not handled now stays due and comes on the next turn.
      const bool jobs_first = jobs_due && (!refresh_due || std::bernoulli_distribution(0.5)(random_));
      if (jobs_first) {
        const std::uint64_t running = jobs::count_running(*table_);
        if (std::lock_guard lock(calls_mu_); !stopped_) state::set_jobs_running(*hub_, running);
        next_jobs += periods_.jobs;
      } else {
        // The pool's thread wakes this loop by cancelling `finished` on the
        // strand, which can only run once the loop waits on it.
        auto finished = std::make_shared<asio::steady_timer>(strand_, Clock::time_point::max());
        tasks::spawn_blocking([self = shared_from_this(), finished, strand = strand_] {
          try {
            self->refresh();
          } catch (...) {
          }
          asio::post(strand, [finished] { finished->cancel(); });
        });
        boost::system::error_code ignored;
        co_await finished->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        next_refresh += periods_.refresh;
      }
    }
  }

  // state::refresh, with the result applied only while the ticker runs.
  void refresh() {
    const std::filesystem::path root = state::workspace_root(*hub_);
    const machine::DeviceFacts f = machine::device_facts(root);
    auto workspaces = state::list_workspaces(root, *table_);
    std::lock_guard lock(calls_mu_);
    if (stopped_) return;
    state::apply_refresh(*hub_, root, {f.name, f.os, f.chip, f.memory, f.disk_free}, std::move(workspaces));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<state::Hub> hub_;
  std::shared_ptr<jobs::JobTable> table_;
  TickPeriods periods_;
  std::mt19937 random_;
  // Held around every call into the hub: once stop() returns, the ticker
  // touches the hub no more (it may go away with the application).
  std::mutex calls_mu_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<HubTicker> start_hub_ticker(asio::io_context& io, std::shared_ptr<state::Hub> hub,
                                            std::shared_ptr<jobs::JobTable> table, TickPeriods periods) {
  auto ticker = std::make_shared<Ticker>(io, std::move(hub), std::move(table), periods);
  ticker->start();
  return ticker;
}

}  // namespace host
