// The blocking pool: calls run at once up to the cap and queue in order
// beyond it, idle threads are reused and retire, stop() leaves calls in
// flight and queued to end on their own. The event loops: one thread each.
#include "common/tasks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "peers/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// A gate that blocked calls wait at until it opens (or a watchdog passes).
class Gate {
 public:
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return opened_cv_.wait_for(lock, limit, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_cv_;
  bool open_ = false;
};

// The pool's threads as the kernel lists them: every call a test spawns
// notes the thread it runs on; /proc tells whether that thread still lives
// and whether it sleeps (idle, or blocked in a call).
class PoolThreads {
 public:
  void note() {
    std::lock_guard lock(mu_);
    tids_.insert(::gettid());
  }
  void forget() {
    std::lock_guard lock(mu_);
    tids_.clear();
  }
  std::size_t alive() { return count([](char state) { return state != 'Z' && state != 'X'; }); }
  std::size_t asleep() { return count([](char state) { return state == 'S'; }); }

 private:
  std::size_t count(bool (*wanted)(char)) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (pid_t tid : tids_) {
      // "tid (name) S ...": the state follows the last ')'.
      auto stat = common::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
      if (!stat) continue;
      auto close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && wanted((*stat)[close + 2])) ++n;
    }
    return n;
  }

  std::mutex mu_;
  std::set<pid_t> tids_;
};

PoolThreads& pool_threads() {
  static PoolThreads* p = new PoolThreads;  // calls may outlive a test
  return *p;
}

void spawn(std::function<void()> fn, tasks::Lane lane = tasks::Lane::ordinary) {
  tasks::spawn_blocking(
      [fn = std::move(fn)] {
        pool_threads().note();
        fn();
      },
      lane);
}

// Runs `fn` on the pool and waits for it, as a caller awaiting a reply would.
template <class T>
std::optional<T> call(std::function<T()> fn, std::chrono::milliseconds limit = 20s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  spawn([fn = std::move(fn), promise] { promise->set_value(fn()); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Spawns `n` calls that each block until all `n` have started; true when
// every one saw all the others running. A pool that made any call wait for a
// thread fails by the gate's watchdog.
bool run_all_at_once(size_t n) {
  std::atomic<size_t> started{0}, saw_all{0}, finished{0};
  Gate all_started;
  for (size_t i = 0; i < n; ++i) {
    spawn([&] {
      if (++started == n) all_started.open();
      if (all_started.wait()) ++saw_all;
      ++finished;
    });
  }
  // Longer than the gate's watchdog: no call is left holding our locals.
  bool ended = eventually([&] { return finished == n; }, 30s);
  return ended && saw_all == n;
}

thread_local int calls_on_this_thread = 0;

class BlockingPool : public testing::Test {
 protected:
  void SetUp() override {
    // Start from an empty pool whatever ran before in this process.
    tasks::stop();
    tasks::set_blocking_idle_time(10s);
    ASSERT_TRUE(eventually([] { return pool_threads().alive() == 0; }));
    pool_threads().forget();
  }
  void TearDown() override { tasks::set_blocking_idle_time(10s); }
};

TEST_F(BlockingPool, ManyLongCallsAllRunAtOnce) {
  constexpr size_t kCalls = 64;
  EXPECT_TRUE(run_all_at_once(kCalls));
  EXPECT_EQ(pool_threads().alive(), kCalls);
}

TEST_F(BlockingPool, CallsBeyondTheCapQueueAndAllRun) {
  constexpr size_t kCalls = tasks::kMaxBlockingThreads + 300;
  struct Shared {
    Gate release;
    std::atomic<size_t> running{0}, most{0}, finished{0};
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kCalls);
  };
  auto shared = std::make_shared<Shared>();
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{shared->release};
  for (size_t i = 0; i < kCalls; ++i) {
    spawn([shared, i] {
      size_t now = ++shared->running;
      for (size_t m = shared->most; now > m && !shared->most.compare_exchange_weak(m, now);) {
      }
      shared->release.wait();
      ++shared->runs[i];
      --shared->running;
      ++shared->finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return shared->running == tasks::kMaxBlockingThreads; }));
  // No thread beyond the cap: the other calls wait in the queue.
  EXPECT_EQ(pool_threads().alive(), tasks::kMaxBlockingThreads);
  EXPECT_EQ(shared->finished, 0u);

  // Queued calls survive a stop(): the busy threads take them as they finish.
  tasks::stop();
  shared->release.open();
  ASSERT_TRUE(eventually([&] { return shared->finished == kCalls; }, 30s));
  EXPECT_EQ(shared->most, tasks::kMaxBlockingThreads);
  for (size_t i = 0; i < kCalls; ++i) EXPECT_EQ(shared->runs[i], 1) << "call " << i;
  EXPECT_TRUE(eventually([] { return pool_threads().alive() == 0; }));
}

TEST_F(BlockingPool, QueuedCallsRunInTheirOrder) {
  struct Shared {
    std::counting_semaphore<> release{0};
    std::atomic<size_t> blocked{0};
    std::mutex mu;
    std::vector<int> order;
  };
  auto shared = std::make_shared<Shared>();
  struct ReleaseAtEnd {
    Shared& s;
    ~ReleaseAtEnd() { s.release.release(tasks::kMaxBlockingThreads); }
  } release_at_end{*shared};
  for (size_t i = 0; i < tasks::kMaxBlockingThreads; ++i) {
    spawn([shared] {
      ++shared->blocked;
      (void)shared->release.try_acquire_for(20s);
    });
  }
  ASSERT_TRUE(eventually([&] { return shared->blocked == tasks::kMaxBlockingThreads; }));
  for (int i = 0; i < 5; ++i) {
    spawn([shared, i] {
      std::lock_guard lock(shared->mu);
      shared->order.push_back(i);
    });
  }
  // Queued: no thread was started for them.
  EXPECT_EQ(pool_threads().alive(), tasks::kMaxBlockingThreads);
  // One thread comes free and takes the queued calls one after another.
  shared->release.release();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shared->mu);
    return shared->order.size() == 5;
  }));
  std::lock_guard lock(shared->mu);
  EXPECT_EQ(shared->order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(BlockingPool, EndingCallsDoNotQueueBehindTheCallsTheyEnd) {
  // A full pool and a queue of calls that wait for one flag, as job.run
  // calls wait for their jobs; only the kill sets it.
  constexpr size_t kWaiting = tasks::kMaxBlockingThreads + 20;
  struct Shared {
    Gate killed;
    std::atomic<size_t> ended{0};
  };
  auto shared = std::make_shared<Shared>();
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{shared->killed};
  for (size_t i = 0; i < kWaiting; ++i) {
    spawn([shared] {
      if (shared->killed.wait()) ++shared->ended;
    });
  }
  // Every thread up to the cap waits; the other 20 calls are queued.
  ASSERT_TRUE(eventually([] { return pool_threads().alive() == tasks::kMaxBlockingThreads; }));
  spawn([shared] { shared->killed.open(); }, tasks::Lane::ending);
  EXPECT_TRUE(eventually([&] { return shared->ended == kWaiting; }, 15s)) << shared->ended << " ended";
}

TEST_F(BlockingPool, CallsWaitingOnCallsTheySpawnedDoNotDeadlock) {
  // Well below the cap, a nested call starts at once.
  std::function<int(int)> nest = [&](int depth) -> int {
    if (depth == 0) return 0;
    auto inner = call<int>([&, depth] { return nest(depth - 1); }, 10s);
    return inner ? *inner + 1 : -1000;
  };
  auto got = call<int>([&] { return nest(12); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 12);
}

TEST_F(BlockingPool, IdleThreadsAreReused) {
  // One after another: the same thread takes every call.
  for (int i = 1; i <= 20; ++i) {
    // The previous call's thread is back waiting for work.
    ASSERT_TRUE(eventually([&] { return pool_threads().asleep() == (i == 1 ? 0u : 1u); }));
    auto runs = call<int>([] { return ++calls_on_this_thread; });
    ASSERT_TRUE(runs);
    EXPECT_EQ(*runs, i);
  }
  EXPECT_EQ(pool_threads().alive(), 1u);

  // A second burst as wide as the first starts no thread.
  constexpr size_t kWide = 16;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(eventually([] { return pool_threads().asleep() == pool_threads().alive(); }));
    ASSERT_TRUE(run_all_at_once(kWide));
    EXPECT_EQ(pool_threads().alive(), kWide) << "round " << round;
  }
}

TEST_F(BlockingPool, IdleThreadsRetire) {
  tasks::set_blocking_idle_time(100ms);
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) spawn([&] { ++finished; });
  ASSERT_TRUE(eventually([&] { return finished == 8; }));
  EXPECT_TRUE(eventually([] { return pool_threads().alive() == 0; }));
  // The pool starts again after its last thread left.
  EXPECT_EQ(call<int>([] { return 7; }), 7);
}

TEST_F(BlockingPool, SteadyLightUseKeepsOneThreadAndRetiresTheRest) {
  // Four threads, then one call at a time: the warmest thread takes each
  // call, so the other three sit idle long enough to retire.
  tasks::set_blocking_idle_time(500ms);
  ASSERT_TRUE(run_all_at_once(4));
  ASSERT_TRUE(eventually([] { return pool_threads().alive() == 4 && pool_threads().asleep() == 4; }));
  bool served = true;
  const bool down_to_one = eventually(
      [&] {
        served = served && call<int>([] { return 0; });
        return !served || pool_threads().alive() == 1;
      },
      10s);
  ASSERT_TRUE(served);
  EXPECT_TRUE(down_to_one) << pool_threads().alive() << " threads";
}

TEST_F(BlockingPool, StopLeavesCallsInFlightToEnd) {
  // Shared with the calls, which may outlive a failed assertion.
  struct Shared {
    Gate release;
    std::atomic<int> finished{0};
    std::atomic<int> posted{0};
  };
  auto shared = std::make_shared<Shared>();
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{shared->release};

  // Three blocked calls and two idle threads.
  for (int i = 0; i < 3; ++i) {
    spawn([shared] {
      shared->release.wait();
      ++shared->finished;
      // The completion goes to the io_context, as the link's calls do.
      boost::asio::post(tasks::io(), [shared] { ++shared->posted; });
    });
  }
  ASSERT_TRUE(run_all_at_once(2));  // at once, or the second could reuse the first one's thread
  // Asleep: the three blocked ones and two idle ones.
  ASSERT_TRUE(eventually([] { return pool_threads().alive() == 5 && pool_threads().asleep() == 5; }));
  (void)tasks::io();

  tasks::stop();  // returns with the calls still blocked
  EXPECT_EQ(shared->finished, 0);
  // The idle threads were joined (their entries may linger for a moment).
  EXPECT_TRUE(eventually([] { return pool_threads().alive() == 3; }));

  // Work spawned after stop() runs on a thread of its own.
  EXPECT_EQ(call<int>([] { return 1; }), 1);

  shared->release.open();
  ASSERT_TRUE(eventually([&] { return shared->finished == 3; }));
  // The stopped threads end rather than wait for work; the new one stays.
  EXPECT_TRUE(eventually([] { return pool_threads().alive() == 1; }));
  // The io_context runs again on its next use, completions included.
  boost::asio::post(tasks::io(), [shared] { ++shared->posted; });
  EXPECT_TRUE(eventually([&] { return shared->posted == 4; }));
}

// Each loop runs all its work on one thread of its own, the loops take turns,
// and after stop() they run again on their next use.
TEST(Loops, EachRunsOnOneThreadAndRunsAgainAfterStop) {
  auto thread_of = [](boost::asio::io_context& loop) {
    auto id = std::make_shared<std::promise<std::thread::id>>();
    boost::asio::post(loop, [id] { id->set_value(std::this_thread::get_id()); });
    auto future = id->get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  };
  for (int round = 0; round < 2; ++round) {
    auto& first = tasks::loop();
    auto& second = tasks::loop();
    EXPECT_NE(&first, &second);
    auto id = thread_of(first);
    EXPECT_EQ(thread_of(first), id);
    EXPECT_NE(thread_of(second), id);
    EXPECT_NE(id, std::this_thread::get_id());
    tasks::stop();
  }
}

}  // namespace
