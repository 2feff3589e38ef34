#include "common/tasks.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tasks {
namespace {

constexpr int kIoThreads = 2;

struct Runtime {
  std::mutex mu;
  std::optional<boost::asio::io_context> ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

Runtime& runtime() {
  static Runtime* r = new Runtime;  // never destroyed: detached work may outlive main
  return *r;
}

}  // namespace

boost::asio::io_context& io() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (!r.ctx) {
    r.ctx.emplace();
    r.guard.emplace(r.ctx->get_executor());
    for (int i = 0; i < kIoThreads; ++i) r.threads.emplace_back([ctx = &*r.ctx] { ctx->run(); });
  }
  return *r.ctx;
}

void spawn_blocking(std::function<void()> fn) {
  // A thread per call is the growable pool: handlers may hold a thread for
  // minutes, and calls are few.
  std::thread(std::move(fn)).detach();
}

void stop() {
  Runtime& r = runtime();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(r.mu);
    if (!r.ctx) return;
    r.guard.reset();
    r.ctx->stop();
    threads.swap(r.threads);
  }
  for (auto& t : threads)
    if (t.get_id() != std::this_thread::get_id()) t.join(); else t.detach();
  std::lock_guard lock(r.mu);
  r.ctx.reset();
}

}  // namespace tasks
