#pragma once
// The async run time: one io_context served by a few threads for the
// long-lived tasks (link, tunnels, tickers, reaper, updater), and a growable
// blocking pool for work that may block for minutes (remote calls, probes).
#include <chrono>
#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace tasks {

// The shared io_context; its threads start on first use and run until stop().
boost::asio::io_context& io();

// Runs `fn` on a blocking-pool thread. Never waits for it: an idle thread
// takes it at once, or a new thread starts, so a slow call never holds up
// another, and a call may wait for one it spawned itself. `fn` must not throw.
void spawn_blocking(std::function<void()> fn);

// How long a blocking-pool thread stays idle before it ends (default 10 s).
void set_blocking_idle_time(std::chrono::milliseconds idle);

struct BlockingPoolFigures {
  std::size_t threads = 0;  // alive, busy or idle
  std::size_t idle = 0;     // waiting for work
};
BlockingPoolFigures blocking_pool_figures();

// Stops the io_context and joins its threads; idle blocking-pool threads end
// and are joined. Calls in flight are not waited for: they run to their end
// and their threads then end. Either part starts afresh on its next use.
void stop();

}  // namespace tasks
