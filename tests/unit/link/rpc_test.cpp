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

TEST(Dispatch, PreviewCaptureWaitsForTheShellsHandler) {
  Dispatch dispatch;
  auto refused = dispatch("preview.capture", {{"port", 3000}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "桌面端还没启动好, 过一会儿再拍");
  rpc::set_preview_capture([](const rpc::Call& c) -> rpc::RpcResult { return json{{"port", c.params["port"]}}; });
  auto handed = dispatch("preview.capture", {{"port", 3000}});
  rpc::set_preview_capture({});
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
  dispatch.methods["test.fail"] = [](const rpc::Call&) -> rpc::RpcResult { return std::unexpected("bad"); };
  dispatch.methods["test.throw"] = [](const rpc::Call&) -> rpc::RpcResult { throw std::runtime_error("boom"); };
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
  dispatch.methods["test.hold"] = [&](const rpc::Call&) -> rpc::RpcResult {
    ++waiting;
    release.wait(false);
    return json(nullptr);
  };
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

TEST(Dispatch, TheLinksOwnMethodsStandInForBuiltInOnes) {
  Dispatch dispatch;
  EXPECT_TRUE(rpc::answers_at_once("info", &dispatch.methods));
  EXPECT_TRUE(rpc::is_quick("fs.stat", &dispatch.methods));
  EXPECT_TRUE(rpc::is_quick("fs.stat", nullptr));
  dispatch.methods["info"] = [](const rpc::Call& call) -> rpc::RpcResult { return call.params; };
  dispatch.methods["fs.stat"] = [](const rpc::Call&) -> rpc::RpcResult { return json("slow"); };
  EXPECT_EQ(*dispatch("info", 5), 5);
  EXPECT_EQ(*dispatch("fs.stat"), "slow");
  // A stand-in may block: it leaves the link's own thread.
  EXPECT_FALSE(rpc::answers_at_once("info", &dispatch.methods));
  EXPECT_FALSE(rpc::is_quick("fs.stat", &dispatch.methods));
  EXPECT_TRUE(rpc::answers_at_once("info", nullptr));
}

}  // namespace
