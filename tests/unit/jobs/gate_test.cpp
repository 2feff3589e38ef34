#include "jobs/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

auto empty_table = [] { return true; };

TEST(Gate, CallsAndAMoveNeverOverlap) {
  auto g = gate::make_gate();
  {
    auto pass = gate::enter(*g);
    ASSERT_TRUE(pass);
    EXPECT_EQ(g->counts().in_flight, 1u);
    EXPECT_FALSE(gate::begin_move(*g, empty_table)) << "a call is in flight";
  }
  EXPECT_EQ(g->counts().in_flight, 0u);
  {
    auto guard = gate::begin_move(*g, empty_table);
    ASSERT_TRUE(guard);
    auto refused = gate::enter(*g);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "WORKSPACE_MOVING");
    EXPECT_FALSE(gate::begin_move(*g, empty_table)) << "a move runs";
    EXPECT_EQ(g->counts().in_flight, 0u);
  }
  EXPECT_FALSE(g->counts().moving);
  EXPECT_TRUE(gate::enter(*g));
}

TEST(Gate, JobTableMustBeEmpty) {
  auto g = gate::make_gate();
  bool has_job = true;
  EXPECT_FALSE(gate::begin_move(*g, [&] { return !has_job; }));
  EXPECT_FALSE(g->counts().moving);
  has_job = false;
  EXPECT_TRUE(gate::begin_move(*g, [&] { return !has_job; }));
}

TEST(Gate, ExplicitLeaveAndEndAreIdempotent) {
  auto g = gate::make_gate();
  auto a = gate::enter(*g);
  auto b = gate::enter(*g);
  gate::leave(*a);
  gate::leave(*a);
  EXPECT_EQ(g->counts().in_flight, 1u);
  gate::CallPass moved = std::move(*b);
  EXPECT_EQ(g->counts().in_flight, 1u);
  gate::leave(moved);
  EXPECT_EQ(g->counts().in_flight, 0u);

  auto guard = gate::begin_move(*g, empty_table);
  gate::end_move(*guard);
  EXPECT_FALSE(g->counts().moving);
  auto second = gate::begin_move(*g, empty_table);
  ASSERT_TRUE(second);
  gate::end_move(*guard);  // the first guard no longer ends anything
  EXPECT_TRUE(g->counts().moving);
}

TEST(Gate, GuardKeepsTheGateAlive) {
  auto g = gate::make_gate();
  auto guard = gate::begin_move(*g, empty_table);
  std::weak_ptr<gate::Gate> weak = g;
  g.reset();
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Gate, AFailingHandlerStillLeaves) {
  auto g = gate::make_gate();
  try {
    auto pass = gate::enter(*g);
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(g->counts().in_flight, 0u);
  try {
    auto guard = gate::begin_move(*g, empty_table);
    throw std::runtime_error("move failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(g->counts().moving);
}

TEST(Gate, ConcurrentCallsAndMoves) {
  auto g = gate::make_gate();
  std::atomic<int> inside_calls{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> admitted{0}, refused{0}, moves{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto pass = gate::enter(*g);
        if (!pass) {
          ++refused;
          continue;
        }
        ++admitted;
        ++inside_calls;
        if (g->counts().moving) overlap = true;
        --inside_calls;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      if (auto guard = gate::begin_move(*g, empty_table)) {
        ++moves;
        if (inside_calls.load() != 0) overlap = true;
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(admitted + refused, 12000);
  EXPECT_EQ(g->counts().in_flight, 0u);
  EXPECT_FALSE(g->counts().moving);
  EXPECT_TRUE(gate::begin_move(*g, empty_table));
}

}  // namespace
