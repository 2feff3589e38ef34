// Device linking: connect tokens, link starts and the device commands, with
// the link running against the fake platform.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/linking.hpp"
#include "jobs/host.hpp"
#include "peers/fake_platform.hpp"
#include "peers/memory_credential_store.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::FakePlatform;

TEST(ConnectToken, BeginReplacesAndCancelEmpties) {
  lib::AppState state;
  lib::cancel_connect(state);  // empty slot: nothing happens
  EXPECT_FALSE(state.token);
  auto first = lib::begin_connect(state);
  auto second = lib::begin_connect(state);
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(second.cancelled());
  EXPECT_TRUE(state.token->same_as(second));
  lib::cancel_connect(state);
  EXPECT_TRUE(second.cancelled());
  EXPECT_FALSE(state.token);
}

// A fresh AppState that is never freed, yet stays reachable (no leak report).
lib::AppState& lasting_app_state() {
  static auto* states = new std::vector<std::unique_ptr<lib::AppState>>;
  static std::mutex mu;
  std::lock_guard lock(mu);
  return *states->emplace_back(std::make_unique<lib::AppState>());
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.state = &app;
    context.api_origin = platform->api_origin();
    context.ws_base = platform->ws_base();
    context.workspace_root = [this] { return root; };
    context.set_tunnel_connection = [this](const std::string& base, const std::string& token) {
      std::lock_guard lock(tunnel_mu);
      tunnel = {base, token};
    };
    context.clear_tunnel_connection = [this] {
      std::lock_guard lock(tunnel_mu);
      tunnel = {};
    };
    context.hub = hub;
    context.host = std::make_shared<host::Host>(dir / "runtime", dir / "bin");
    context.credentials = store;
    context.device_name = [] { return std::string("build-box"); };
    context.timings = {.second = 50ms, .heartbeat = 10s, .idle = 3s, .standby = 100ms, .handshake = 2s};
  }

  void TearDown() override {
    lib::device_disconnect(app);
    platform.reset();
  }

  lib::ConnectToken current_token() {
    std::lock_guard lock(app.token_mu);
    return *app.token;
  }
  std::optional<lib::LinkInfo> current_link() {
    std::lock_guard lock(app.link_mu);
    return app.link;
  }

  std::unique_ptr<FakePlatform> platform = std::make_unique<FakePlatform>();
  testing_support::TempDir dir;
  std::filesystem::path root = dir / "home" / "zorbu-workspace";
  // Link tasks may outlive a test by a moment; the shell's AppState lives for
  // the whole run too.
  lib::AppState& app = lasting_app_state();
  std::shared_ptr<state::Hub> hub = state::make_hub([](const std::string&, const json&) {}, {}, root);
  std::shared_ptr<peers::MemoryCredentialStore> store = std::make_shared<peers::MemoryCredentialStore>();
  std::mutex tunnel_mu;
  std::pair<std::string, std::string> tunnel;
  lib::LinkContext context;
};

TEST_F(DeviceTest, ResumeWithoutACredentialAsksToPair) {
  auto reply = lib::device_resume(42, context);
  ASSERT_TRUE(reply);
  EXPECT_EQ(common::dump(*reply), R"({"device_name":"build-box","platform":"linux"})");
  EXPECT_FALSE(app.token);
  EXPECT_TRUE(platform->upgrades().empty());
}

TEST_F(DeviceTest, ResumeStartsOnceThenLeavesTheHeldLinkAlone) {
  ASSERT_TRUE(credentials::save_device_credential(*store, context.api_origin, 42, {"dev-1", "tok-1"}));
  auto first = lib::device_resume(42, context);
  ASSERT_TRUE(first);
  EXPECT_EQ(common::dump(*first), R"({"device_id":"dev-1"})");
  EXPECT_TRUE(std::filesystem::is_directory(root));
  auto session = platform->wait_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->upgrade().header("authorization"), "Bearer tok-1");
  EXPECT_EQ(current_link(), (lib::LinkInfo{"dev-1", "tok-1", 42}));
  EXPECT_EQ(tunnel, (std::pair<std::string, std::string>{context.ws_base, "tok-1"}));
  auto token = current_token();

  EXPECT_EQ(common::dump(*lib::device_resume(42, context)), R"({"device_id":"dev-1"})");
  EXPECT_TRUE(current_token().same_as(token));
  EXPECT_FALSE(token.cancelled());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(platform->upgrades().size(), 1u);

  // A user without a credential does not stop the running link.
  EXPECT_TRUE(lib::device_resume(7, context)->contains("device_name"));
  EXPECT_FALSE(token.cancelled());
}

TEST_F(DeviceTest, ResumeAfterDisconnectOrForAnotherUserRestarts) {
  ASSERT_TRUE(credentials::save_device_credential(*store, context.api_origin, 1, {"dev-1", "tok-1"}));
  ASSERT_TRUE(credentials::save_device_credential(*store, context.api_origin, 2, {"dev-2", "tok-2"}));
  ASSERT_TRUE(lib::device_resume(1, context));
  auto first = current_token();
  lib::device_disconnect(app);
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(current_link());
  EXPECT_TRUE(store->get(credentials::account_for(context.api_origin, 1)));  // the credential stays

  ASSERT_TRUE(lib::device_resume(1, context));
  auto second = current_token();
  EXPECT_FALSE(second.cancelled());
  ASSERT_TRUE(lib::device_resume(2, context));
  EXPECT_TRUE(second.cancelled());
  EXPECT_EQ(current_link(), (lib::LinkInfo{"dev-2", "tok-2", 2}));
  EXPECT_EQ(tunnel.second, "tok-2");
}

TEST_F(DeviceTest, ConnectStoresAndAlwaysRestarts) {
  ASSERT_TRUE(lib::device_connect(42, "dev-1", "tok-1", context));
  EXPECT_EQ(credentials::load_device_credential(*store, context.api_origin, 42),
            (credentials::DeviceCredential{"dev-1", "tok-1"}));
  auto first = current_token();
  ASSERT_TRUE(lib::device_connect(42, "dev-1", "tok-1", context));
  EXPECT_TRUE(first.cancelled());
  EXPECT_FALSE(current_token().cancelled());
}

TEST_F(DeviceTest, ConnectFailures) {
  // The store refuses: nothing starts.
  store->fail_set("Platform failure: locked");
  auto refused = lib::device_connect(42, "dev-1", "tok-1", context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Platform failure: locked");
  EXPECT_FALSE(app.token);
  store->fail_set(std::nullopt);

  // The root cannot be made: the credential is kept, the link is not touched.
  std::filesystem::create_directories(dir / "file-parent");
  std::ofstream(dir / "file-parent" / "plain") << "x";
  root = dir / "file-parent" / "plain" / "ws";
  auto failed = lib::device_connect(42, "dev-1", "tok-1", context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(app.token);
  EXPECT_FALSE(current_link());
  EXPECT_TRUE(credentials::load_device_credential(*store, context.api_origin, 42));

  root = dir / "ok";
  EXPECT_TRUE(lib::device_resume(42, context));
  EXPECT_TRUE(current_link());
}

TEST_F(DeviceTest, PageCommands) {
  commands::Dispatcher dispatcher;
  auto shared = std::make_shared<lib::LinkContext>(context);
  lib::add_device_commands(dispatcher, shared);
  auto invoke = [&](std::string name, json args) {
    auto done = std::make_shared<std::promise<commands::Reply>>();
    auto future = done->get_future();
    EXPECT_TRUE(dispatcher.dispatch(name, args, [done](commands::Reply r) { done->set_value(std::move(r)); }));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << name;
    return future.get();
  };
  // Arguments the page got wrong: nothing runs.
  for (json bad : {json{{"userId", -1}}, json{{"userId", 1.5}}, json::object(),
                   json{{"userId", 1}, {"deviceId", "d"}}, json{{"userId", 1}, {"deviceId", 2}, {"deviceToken", "t"}}}) {
    EXPECT_FALSE(invoke("device_connect", bad)) << bad;
  }
  EXPECT_FALSE(invoke("device_resume", json{{"userId", "42"}}));
  EXPECT_FALSE(app.token);

  EXPECT_EQ(invoke("device_resume", {{"userId", 42}}), R"({"device_name":"build-box","platform":"linux"})");
  EXPECT_EQ(invoke("device_connect", {{"userId", 42}, {"deviceId", "d"}, {"deviceToken", "t"}}), "null");
  EXPECT_EQ(invoke("device_resume", {{"userId", 42}}), R"({"device_id":"d"})");
  EXPECT_TRUE(current_link());
  EXPECT_EQ(tunnel.second, "t");
  EXPECT_EQ(invoke("device_disconnect", json::object()), "null");
  EXPECT_FALSE(current_link());
  EXPECT_FALSE(app.token);
  EXPECT_EQ(tunnel.second, "");  // new tunnel connections no longer carry the token
}

// A disconnect racing a start must never leave a link slot without a live
// link (device_resume would then believe the device linked while it stays
// offline), nor a live link without its slot.
TEST_F(DeviceTest, DisconnectRacingStartKeepsTokenAndSlotInStep) {
  context.ws_base = "ws://127.0.0.1:1/api/v1";  // refused: the tasks end at their first pause
  credentials::DeviceCredential credential{"dev-1", "tok-1"};
  for (int i = 0; i < 1500; ++i) {
    std::thread start([&] { ASSERT_TRUE(lib::start_link(credential, 42, context)); });
    std::thread stop([&] { lib::device_disconnect(app); });
    start.join();
    stop.join();
    std::scoped_lock lock(app.token_mu, app.link_mu);
    bool live = app.token && !app.token->cancelled();
    ASSERT_EQ(app.link.has_value(), live) << "iteration " << i;
  }
}

}  // namespace
