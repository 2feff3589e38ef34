#include "common/tasks.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/on_pool.hpp"

namespace tasks {
namespace {

// One I/O thread per core this process may run on, within bounds: tunnels
// carry bulk data and scale with them; more threads than cores only add
// hand-overs.
int io_thread_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 2, 8);
}

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

struct Runtime {
  std::mutex mu;
  // Kept for the life of the process and restarted after stop(): a blocking
  // call that ends after stop() still posts its completion here.
  boost::asio::io_context ctx;
  std::optional<WorkGuard> guard;
  std::vector<std::thread> threads;
  // The single-threaded loops, made on first use and kept likewise.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<WorkGuard> loop_guards;
  std::vector<std::thread> loop_threads;
  std::size_t next_loop = 0;
};

Runtime& runtime() {
  static Runtime* r = new Runtime;  // never destroyed: detached work may outlive main
  return *r;
}

// The blocking pool hands each call to an idle thread, or to a new one while
// fewer than the cap are busy; beyond the cap, calls queue in order and each
// thread takes the next one as it finishes. Calls that end others have a
// reserve of their own and are served first, so they never wait behind the
// calls they would end.
struct Worker {
  std::condition_variable wake;
  std::function<void()> task;  // set by whoever wakes this idle worker
  bool leave = false;          // set by stop(), which then owns `thread`
  std::uint64_t generation = 0;
  std::thread thread;
};

struct Pool {
  std::mutex mu;
  std::list<Worker> workers;  // every live worker; nodes stay put
  // Most recently idle last: work goes to the warmest thread, and the ones at
  // the front stay idle long enough to retire.
  std::vector<Worker*> idle;
  std::deque<std::function<void()>> queued[2];  // by Lane
  std::size_t busy = 0;           // workers running a call
  std::uint64_t generation = 0;  // bumped by stop(): busy workers of an older one end once the queue is empty
  std::chrono::milliseconds idle_time{std::chrono::seconds(10)};

  // The next queued call a thread that just finished may take.
  std::function<void()> next() {
    auto& ending = queued[static_cast<int>(Lane::ending)];
    auto& ordinary = queued[static_cast<int>(Lane::ordinary)];
    std::deque<std::function<void()>>* from = nullptr;
    if (!ending.empty()) from = &ending;
    else if (!ordinary.empty() && busy <= kMaxBlockingThreads) from = &ordinary;  // `busy` counts the asking thread
    if (!from) return nullptr;
    std::function<void()> task = std::move(from->front());
    from->pop_front();
    return task;
  }
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: calls in flight may outlive main
  return *p;
}

void work(Pool& p, std::list<Worker>::iterator self) {
  Worker& w = *self;
  std::unique_lock lock(p.mu);
  for (;;) {
    std::function<void()> task = std::move(w.task);
    w.task = nullptr;
    lock.unlock();
    task();
    task = nullptr;  // captures may spawn or post in their destructors: not under the lock
    lock.lock();
    if ((w.task = p.next())) continue;
    --p.busy;
    if (w.generation != p.generation) break;
    p.idle.push_back(&w);
    bool woken = w.wake.wait_for(lock, p.idle_time, [&] { return w.task || w.leave; });
    if (w.leave) {
      p.workers.erase(self);  // stop() joins this thread
      return;
    }
    if (!woken) {
      // Nobody took this worker off the idle list, or it would have a task.
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), &w));
      break;
    }
  }
  w.thread.detach();
  p.workers.erase(self);
}

}  // namespace

boost::asio::io_context& io() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (r.threads.empty()) {
    r.ctx.restart();
    r.guard.emplace(r.ctx.get_executor());
    for (int i = 0, n = io_thread_count(); i < n; ++i) r.threads.emplace_back([ctx = &r.ctx] { ctx->run(); });
  }
  return r.ctx;
}

boost::asio::io_context& loop() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mu);
  if (r.loop_threads.empty()) {
    if (r.loops.empty())
      for (int i = 0, n = io_thread_count(); i < n; ++i)
        r.loops.push_back(std::make_unique<boost::asio::io_context>(/*concurrency_hint=*/1));
    for (auto& l : r.loops) {
      l->restart();
      r.loop_guards.emplace_back(l->get_executor());
      r.loop_threads.emplace_back([l = l.get()] { l->run(); });
    }
  }
  return *r.loops[r.next_loop++ % r.loops.size()];
}

void spawn_blocking(std::function<void()> fn, Lane lane) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  const std::size_t cap = lane == Lane::ordinary ? kMaxBlockingThreads : kMaxBlockingThreads + kEndingReserve;
  auto& queue = p.queued[static_cast<int>(lane)];
  if (!queue.empty() || p.busy >= cap) {
    queue.push_back(std::move(fn));
    return;
  }
  ++p.busy;
  if (!p.idle.empty()) {
    Worker* w = p.idle.back();
    p.idle.pop_back();
    w->task = std::move(fn);
    w->wake.notify_one();  // under the lock: unlocked, the worker could retire first
    return;
  }
  auto self = p.workers.emplace(p.workers.end());
  self->task = std::move(fn);
  self->generation = p.generation;
  try {
    self->thread = std::thread(work, std::ref(p), self);
  } catch (...) {
    p.workers.erase(self);
    --p.busy;
    throw;
  }
}

void set_blocking_idle_time(std::chrono::milliseconds idle) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.idle_time = idle;
}

void stop() {
  std::vector<std::thread> ending;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    ++p.generation;
    for (Worker* w : p.idle) {
      w->leave = true;
      ending.push_back(std::move(w->thread));
      w->wake.notify_one();
    }
    p.idle.clear();
  }
  for (auto& t : ending) t.join();

  Runtime& r = runtime();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(r.mu);
    r.guard.reset();
    r.ctx.stop();
    threads.swap(r.threads);
    r.loop_guards.clear();
    for (auto& l : r.loops) l->stop();
    threads.insert(threads.end(), std::make_move_iterator(r.loop_threads.begin()),
                   std::make_move_iterator(r.loop_threads.end()));
    r.loop_threads.clear();
  }
  for (auto& t : threads)
    if (t.get_id() != std::this_thread::get_id()) t.join(); else t.detach();
}

boost::asio::awaitable<void> on_blocking_pool(std::function<void()> fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [fn = std::move(fn)](auto handler) mutable {
        // The pool takes copyable work; the handler is not.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        spawn_blocking([fn = std::move(fn), shared] {
          fn();
          asio::post(asio::get_associated_executor(*shared), [shared] { (*shared)(); });
        });
      },
      asio::use_awaitable);
}

}  // namespace tasks
