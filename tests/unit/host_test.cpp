#include "host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

TEST(Host, BuiltEmptyWithItsFolders) {
  const auto before = host::LastRpc::Clock::now();
  host::Host h("/opt/zorbu/runtime", "/data/bin");
  EXPECT_EQ(h.runtime_dir, "/opt/zorbu/runtime");
  EXPECT_EQ(h.bin_dir, "/data/bin");
  EXPECT_EQ(h.jobs->bin_dir, "/data/bin");
  EXPECT_TRUE(jobs::table_is_empty(*h.jobs));
  auto counts = h.gate->counts();
  EXPECT_EQ(counts.in_flight, 0u);
  EXPECT_FALSE(counts.moving);
  EXPECT_TRUE(h.daemons.records.empty());
  EXPECT_FALSE(h.preview.window);
  EXPECT_GE(h.last_rpc.get(), before);
  EXPECT_LE(h.last_rpc.get(), host::LastRpc::Clock::now());
}

TEST(Host, ApplicationHandleIsSetOnce) {
  host::Host h("r", "b");
  EXPECT_EQ(h.app(), nullptr);
  auto* first = reinterpret_cast<shell::App*>(0x1000);
  auto* second = reinterpret_cast<shell::App*>(0x2000);
  EXPECT_TRUE(h.set_app(first));
  EXPECT_FALSE(h.set_app(second));
  EXPECT_EQ(h.app(), first);
}

TEST(Host, MoveWaitsForTheJobTableToEmpty) {
  TempDir tmp;
  host::Host h(tmp / "runtime", tmp / "bin");
  fs::create_directories(tmp / "proj" / "main");
  json params{{"workspace", (tmp / "proj" / "main").string()}, {"job_id", "m"}, {"command", "sleep 30"}};
  ASSERT_TRUE(jobs::job_start(params, h.jobs));
  EXPECT_FALSE(host::begin_move(h)) << "a running job blocks the move";
  // Killed but not yet recorded still blocks it.
  jobs::mark_job(*h.jobs, jobs::job_dir(tmp / "proj", "m"), jobs::EntryState::Killed);
  EXPECT_FALSE(host::begin_move(h));
  ASSERT_TRUE(jobs::job_kill(params, *h.jobs));
  EXPECT_TRUE(jobs::table_is_empty(*h.jobs));
  auto move = host::begin_move(h);
  ASSERT_TRUE(move);
  EXPECT_TRUE(h.gate->counts().moving);
  EXPECT_FALSE(gate::enter(*h.gate)) << "calls wait while the move runs";
}

}  // namespace
