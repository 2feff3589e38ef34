#include "host.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/tasks.hpp"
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

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// when it is done. A failure inside `fn` is dropped.
asio::awaitable<void> on_blocking_pool(std::function<void()> fn) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [fn = std::move(fn), ex](auto handler) mutable {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        tasks::spawn_blocking([fn = std::move(fn), ex, resume] {
          try {
            fn();
          } catch (...) {
          }
          asio::post(ex, [resume] { std::move(*resume)(); });
        });
      },
      asio::use_awaitable);
}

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
    stopped_ = true;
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
        state::set_jobs_running(*hub_, jobs::count_running(*table_));
        next_jobs += periods_.jobs;
      } else {
        co_await on_blocking_pool([hub = hub_, table = table_] { state::refresh(*hub, *table); });
        next_refresh += periods_.refresh;
      }
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<state::Hub> hub_;
  std::shared_ptr<jobs::JobTable> table_;
  TickPeriods periods_;
  std::mt19937 random_;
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
