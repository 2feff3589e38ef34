#pragma once
// A running link to a fake platform in a folder of its own, for benches that
// drive the program's side from the platform's: the peer sends calls and reads
// their replies.
#include <chrono>
#include <memory>
#include <optional>

#include "jobs/host.hpp"
#include "link/ws.hpp"
#include "peers/fake_platform.hpp"
#include "peers/memory_credential_store.hpp"
#include "peers/support.hpp"

namespace bench {

class BenchLink {
 public:
  explicit BenchLink(std::shared_ptr<const rpc::Methods> methods = nullptr) {
    task_.emplace(ws::spawn_link({
        .app_state = &app_,
        .emit = {},
        .ws_base = platform_.ws_base(),
        .device_token = "bench",
        .workspace_root = dir_.path(),
        .api_origin = platform_.api_origin(),
        .credential = {"dev", "bench"},
        .user_id = 1,
        .token = token_,
        .hub = hub_,
        .host = std::make_shared<host::Host>(dir_ / "runtime", dir_ / "bin"),
        .credentials = std::make_shared<peers::MemoryCredentialStore>(),
        .timings = {},
        .extra_ca_file = {},
        .methods = std::move(methods),
    }));
    peer_ = platform_.wait_session();
  }
  ~BenchLink() {
    token_.cancel();
    if (peer_) peer_->close(1000);
    task_->wait_ended(std::chrono::seconds(10));
  }
  BenchLink(const BenchLink&) = delete;
  BenchLink& operator=(const BenchLink&) = delete;

  // The platform's end of the session; null when the link did not connect.
  testing_support::PeerSession* peer() const { return peer_.get(); }
  const testing_support::TempDir& dir() const { return dir_; }

 private:
  testing_support::FakePlatform platform_;
  testing_support::TempDir dir_;
  lib::AppState app_;
  lib::ConnectToken token_;
  std::shared_ptr<state::Hub> hub_ =
      state::make_hub([](const std::string&, const nlohmann::json&) {}, {}, dir_.path());
  std::optional<ws::LinkTask> task_;
  std::shared_ptr<testing_support::PeerSession> peer_;
};

}  // namespace bench
