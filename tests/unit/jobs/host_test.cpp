#include "jobs/host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "jobs/job_methods.hpp"
#include "link/rpc.hpp"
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
  EXPECT_TRUE(h.jobs->empty());
  auto counts = h.gate->counts();
  EXPECT_EQ(counts.in_flight, 0u);
  EXPECT_FALSE(counts.moving);
  EXPECT_TRUE(h.daemons.empty());
  EXPECT_GE(h.last_rpc.get(), before);
  EXPECT_LE(h.last_rpc.get(), host::LastRpc::Clock::now());
}

TEST(Host, MoveWaitsForTheJobTableToEmpty) {
  TempDir tmp;
  host::Host h(tmp / "runtime", tmp / "bin");
  fs::create_directories(tmp / "proj" / "main");
  json params{{"workspace", (tmp / "proj" / "main").string()}, {"job_id", "m"}, {"command", "sleep 30"}};
  ASSERT_TRUE(jobs::job_start(params, h.jobs));
  EXPECT_FALSE(host::begin_move(h)) << "a running job blocks the move";
  // Killed but not yet recorded still blocks it.
  h.jobs->mark(jobs::job_dir(tmp / "proj", "m"), jobs::EntryState::Killed);
  EXPECT_FALSE(host::begin_move(h));
  ASSERT_TRUE(jobs::job_kill(params, *h.jobs));
  EXPECT_TRUE(h.jobs->empty());
  auto move = host::begin_move(h);
  ASSERT_TRUE(move);
  EXPECT_TRUE(h.gate->counts().moving);
  EXPECT_FALSE(gate::enter(*h.gate)) << "calls wait while the move runs";
}

TEST(Host, DispatcherServesTheJobMethods) {
  TempDir tmp;
  auto h = std::make_shared<host::Host>(tmp / "runtime", tmp / "bin");
  fs::create_directories(tmp / "proj" / "main");
  const json ws{{"workspace", (tmp / "proj" / "main").string()}};
  auto call = [&](std::string_view method, json extra) {
    json params = ws;
    params.update(extra);
    return rpc::dispatch_rpc(method, params, tmp.path(), h);
  };
  EXPECT_EQ(call("job.start", {{"job_id", "d1"}, {"command", "echo hello"}}).value(), (json{{"started", true}}));
  EXPECT_EQ(call("job.run", {{"job_id", "d2"}, {"command", "exit 3"}}).value(), (json{{"exit_code", 3}}));
  EXPECT_TRUE(testing_support::eventually([&] {
    return call("job.exit", {{"job_id", "d1"}}).value() != json{{"exit_code", nullptr}};
  }));
  EXPECT_EQ(call("job.exit", {{"job_id", "d1"}}).value(), (json{{"exit_code", 0}}));
  EXPECT_EQ(call("job.tail", {{"job_id", "d1"}}).value(), (json{{"text", "hello\n"}}));
  EXPECT_EQ(call("job.list", json::object()).value().at("jobs").size(), 2u);
  EXPECT_EQ(call("job.meta", {{"job_ids", {"d2"}}}).value().at("jobs")[0].at("cmd"), "exit 3");
  EXPECT_EQ(call("job.kill", {{"job_id", "d2"}}).value(), json::object());
  EXPECT_EQ(call("exec", {{"command", "printf hi"}}).value().at("stdout"), "hi");
  EXPECT_EQ(call("run", {{"argv", {"true"}}}).value().at("exit_code"), 0);
  EXPECT_EQ(h->gate->counts().in_flight, 0u);
}

}  // namespace
