#include "link/rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/identity.hpp"
#include "jobs/host.hpp"
#include "peers/support.hpp"

namespace {

using namespace std::chrono_literals;

struct Dispatch {
  std::shared_ptr<host::Host> host = std::make_shared<host::Host>("/opt/zorbu/runtime", "/tmp/bin");
  std::filesystem::path root = "/home/u/zorbu-workspace";
  rpc::Methods methods;  // the link's own, before the built-in ones
  rpc::RpcResult operator()(std::string_view method, const json& params = nullptr) {
    return rpc::dispatch_rpc(method, params, root, host, &methods);
  }
};

TEST(Dispatch, Info) {
  Dispatch dispatch;
  auto result = dispatch("info", {{"ignored", true}});
  ASSERT_TRUE(result);
  EXPECT_EQ(common::dump(*result), R"({"arch":")" + identity::arch() +
                                       R"(","os":"linux","workspace_root":"/home/u/zorbu-workspace"})");
}

TEST(Dispatch, NamesMatchExactly) {
  Dispatch dispatch;
  for (std::string name : {"Info", " info", "info ", "INFO", "", "tunnel.open"}) {
    auto result = dispatch(name);
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error(), "unknown method " + name);
  }
}

TEST(Dispatch, PreviewCaptureWaitsForTheShellsRow) {
  Dispatch dispatch;
  auto refused = dispatch("preview.capture", {{"port", 3000}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "桌面端还没启动好, 过一会儿再拍");
  dispatch.methods["preview.capture"] = {[](const rpc::Call& c) -> rpc::RpcResult {
    return json{{"port", c.params["port"]}};
  }};
  auto handed = dispatch("preview.capture", {{"port", 3000}});
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, (json{{"port", 3000}}));
}

TEST(Dispatch, RefusedWhileAMoveRunsButStillMarksTheClock) {
  Dispatch dispatch;
  {
    auto move = gate::begin_move(*dispatch.host->gate, [] { return true; });
    ASSERT_TRUE(move);
    for (std::string name : {"info", "nope"}) {
      auto before = dispatch.host->last_rpc.get();
      // The clock has moved on since `before`: the mark must be later still.
      ASSERT_TRUE(testing_support::eventually([&] { return std::chrono::steady_clock::now() > before; }));
      auto result = dispatch(name);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "WORKSPACE_MOVING");
      EXPECT_GT(dispatch.host->last_rpc.get(), before) << name;
    }
  }
  EXPECT_TRUE(dispatch("info"));
}

TEST(Dispatch, EveryWayOutLeavesTheGate) {
  Dispatch dispatch;
  dispatch.methods["test.fail"] = {[](const rpc::Call&) -> rpc::RpcResult { return std::unexpected("bad"); }};
  dispatch.methods["test.throw"] = {[](const rpc::Call&) -> rpc::RpcResult { throw std::runtime_error("boom"); }};
  EXPECT_EQ(dispatch("test.fail").error(), "bad");
  EXPECT_THROW(dispatch("test.throw"), std::runtime_error);
  EXPECT_FALSE(dispatch("missing"));
  EXPECT_TRUE(dispatch("info"));
  EXPECT_EQ(dispatch.host->gate->counts().in_flight, 0u);
}

TEST(Dispatch, CallsInFlightAreCounted) {
  Dispatch dispatch;
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  dispatch.methods["test.hold"] = {[&](const rpc::Call&) -> rpc::RpcResult {
    ++waiting;
    release.wait(false);
    return json(nullptr);
  }};
  std::vector<std::thread> calls;
  for (int i = 0; i < 10; ++i) calls.emplace_back([&] { dispatch("test.hold"); });
  ASSERT_TRUE(testing_support::eventually([&] { return waiting == 10; }));
  EXPECT_EQ(dispatch.host->gate->counts().in_flight, 10u);
  EXPECT_FALSE(gate::begin_move(*dispatch.host->gate, [] { return true; }));
  release = true;
  release.notify_all();
  for (auto& t : calls) t.join();
  EXPECT_EQ(dispatch.host->gate->counts().in_flight, 0u);
  EXPECT_TRUE(gate::begin_move(*dispatch.host->gate, [] { return true; }));
}

// Where the link serves each built-in method.
TEST(Dispatch, BuiltInLanes) {
  using rpc::Lane;
  struct Case {
    const char* method;
    Lane lane;
  } cases[] = {
      {"info", Lane::at_once},
      // only a little of this computer's own files
      {"fs.stat", Lane::quick},
      {"fs.make_dir", Lane::quick},
      {"job.exit", Lane::quick},
      {"job.meta", Lane::quick},
      {"services.ports", Lane::quick},
      // may read a whole log, or a whole tree
      {"job.tail", Lane::ordinary},
      {"fs.dir_size", Lane::ordinary},
      {"job.run", Lane::ordinary},
      {"preview.capture", Lane::ordinary},
      // ends the calls that wait for its job
      {"job.kill", Lane::ending},
  };
  for (const auto& c : cases) {
    const rpc::Method* row = rpc::find_method(c.method, nullptr);
    ASSERT_TRUE(row) << c.method;
    EXPECT_EQ(row->lane, c.lane) << c.method;
  }
  EXPECT_FALSE(rpc::find_method("tunnel.open", nullptr)) << "the shell's row";
  EXPECT_FALSE(rpc::find_method("nope", nullptr));
}

TEST(Dispatch, TheLinksOwnMethodsStandInForBuiltInOnes) {
  Dispatch dispatch;
  dispatch.methods["info"] = {[](const rpc::Call& call) -> rpc::RpcResult { return call.params; }};
  dispatch.methods["fs.stat"] = {[](const rpc::Call&) -> rpc::RpcResult { return json("slow"); }};
  EXPECT_EQ(*dispatch("info", 5), 5);
  EXPECT_EQ(*dispatch("fs.stat"), "slow");
  // A stand-in brings its own lane: by default the pool, as it may block.
  EXPECT_EQ(rpc::find_method("info", &dispatch.methods)->lane, rpc::Lane::ordinary);
  EXPECT_EQ(rpc::find_method("fs.stat", &dispatch.methods)->lane, rpc::Lane::ordinary);
  EXPECT_EQ(rpc::find_method("info", nullptr)->lane, rpc::Lane::at_once);
}

// An ungated row is served while a move holds the gate, off the reaper's clock.
TEST(Dispatch, UngatedRowPassesNeitherGateNorClock) {
  Dispatch dispatch;
  dispatch.methods["test.ungated"] = {[](const rpc::Call&) -> rpc::RpcResult { return json("served"); },
                                      rpc::Lane::ungated};
  auto move = gate::begin_move(*dispatch.host->gate, [] { return true; });
  ASSERT_TRUE(move);
  auto before = dispatch.host->last_rpc.get();
  EXPECT_EQ(dispatch("test.ungated"), json("served"));
  EXPECT_EQ(dispatch.host->last_rpc.get(), before);
  EXPECT_EQ(dispatch("info").error(), "WORKSPACE_MOVING");
}

}  // namespace
