#pragma once
// The async run time: one io_context served by a few threads for the
// long-lived tasks (link, tunnel listeners, tickers, reaper, updater), a few
// single-threaded loops for tunnel connections, and a capped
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

// The next of a few event loops of one thread each, in turn; they start on
// first use and run until stop(). A connection that carries bulk data lives
// on one for its whole life: no hand-over between threads and no locking
// within a loop.
boost::asio::io_context& loop();

// At most this many pool threads run ordinary calls; more calls wait in a
// queue, in the order they came, for the next thread to finish.
inline constexpr std::size_t kMaxBlockingThreads = 256;
// Threads beyond the cap for calls that end other calls.
inline constexpr std::size_t kEndingReserve = 32;

enum class Lane {
  ordinary,
  // A call that ends other calls (a job's kill, while job.run waits for that
  // job): served before queued ordinary calls and with a reserve of its own,
  // so it never waits behind the calls it would end.
  ending,
};

// Runs `fn` on a blocking-pool thread and returns at once: an idle thread
// takes it, or a new one while the lane's cap allows, else it queues. So a
// call must never wait for an ordinary call it spawned: with the pool full,
// that one would wait for it in turn. `fn` must not throw.
void spawn_blocking(std::function<void()> fn, Lane lane = Lane::ordinary);

// How long a blocking-pool thread stays idle before it ends (default 10 s).
void set_blocking_idle_time(std::chrono::milliseconds idle);

// Stops the io_context and joins its threads; idle blocking-pool threads end
// and are joined. Calls in flight are not waited for: they run to their end,
// their threads then run the queued calls and end. Either part starts afresh
// on its next use.
void stop();

}  // namespace tasks
