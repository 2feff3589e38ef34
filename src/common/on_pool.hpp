#pragma once
// Awaiting blocking work from a coroutine of the async run time.
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace tasks {

// Runs `fn` on a blocking-pool thread (it must not throw, as for
// spawn_blocking); the awaiting coroutine resumes on its own executor once
// `fn` has returned.
boost::asio::awaitable<void> on_blocking_pool(std::function<void()> fn);

}  // namespace tasks
