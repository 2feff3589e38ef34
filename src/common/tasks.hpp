#pragma once
// The async run time: one io_context served by a few threads for the
// long-lived tasks (link, tunnels, tickers, reaper, updater), and a growable
// blocking pool for work that may block for minutes (remote calls, probes).
#include <functional>

namespace boost::asio {
class io_context;
}

namespace tasks {

// The shared io_context; its threads start on first use and run until stop().
boost::asio::io_context& io();

// Runs `fn` on a blocking-pool thread. Never waits for it.
void spawn_blocking(std::function<void()> fn);

// Stops the io_context and joins its threads (exit path and tests).
void stop();

}  // namespace tasks
