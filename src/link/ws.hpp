#pragma once
// The platform link: one task per link start that connects to the platform,
// serves remote calls over the connection, and reconnects, stands by or
// unlinks as the platform answers. Outcomes reach the page through the Hub
// and the event "desktop://unlinked"; the task itself reports nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "hub/status_hub.hpp"
#include "link/credentials.hpp"
#include "link/link_slot.hpp"
#include "link/rpc.hpp"

namespace host {
struct Host;
}

namespace ws {

inline constexpr std::string_view kConnectSuffix = "/local-runtime/connect";
inline constexpr std::string_view kStandbyHeader = "x-zorbu-standby";
inline constexpr std::string_view kUnlinkedEvent = "desktop://unlinked";
inline constexpr uint16_t kReplacedCloseCode = 4409;
inline constexpr std::string_view kReplacedText =
    "这台电脑上还开着另一个佐尔布, 平台连接已交给它; 它关掉后这里自动接回";

// Every time constant of the link; tests shrink them.
struct Timings {
  // One back-off second: pauses are whole multiples of it, and so is the
  // elapsed time that decides between a short and a long attempt.
  std::chrono::milliseconds second{1000};
  std::chrono::milliseconds heartbeat{15000};
  std::chrono::milliseconds idle{45000};
  std::chrono::milliseconds standby{30000};
  std::chrono::milliseconds handshake{30000};
};

struct LinkParams {
  lib::AppState* app_state = nullptr;  // lives for the whole run
  state::Emitter emit;                 // events to the page
  std::string ws_base;                 // "wss://host/api/v1"
  std::string device_token;
  std::filesystem::path workspace_root;
  std::string api_origin;  // names the stored credential
  credentials::DeviceCredential credential;
  uint64_t user_id = 0;
  lib::ConnectToken token;
  std::shared_ptr<state::Hub> hub;
  std::shared_ptr<host::Host> host;
  // An unlink withdraws the token from new tunnel connections too.
  std::function<void()> clear_tunnel_connection;
  std::shared_ptr<credentials::CredentialStore> credentials;
  Timings timings;
  std::optional<std::filesystem::path> extra_ca_file;  // trusted beside the system's roots
  // Rows beside the built-in methods, or in place of those of the same
  // name: the shell's "tunnel.open" and "preview.capture"; null: none.
  std::shared_ptr<const rpc::Methods> methods;
};

// The handle of a started link task; nobody needs to keep it.
class LinkTask {
 public:
  explicit LinkTask(std::shared_future<void> done) : done_(std::move(done)) {}
  bool wait_ended(std::chrono::milliseconds timeout) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::shared_future<void> done_;
};

// Starts the link task on the async run time and returns at once.
LinkTask spawn_link(LinkParams params);

// ---- pieces with fixed forms ---------------------------------------------

// The next back-off pause in seconds: 1 after an attempt of more than 9 whole
// seconds, else double the previous one, at most 30.
uint64_t next_backoff(uint64_t delay, uint64_t elapsed_seconds);
// "45 秒没收到平台的消息, 断开重连" for the idle limit.
std::string idle_detail(std::chrono::milliseconds idle);
// {"error":…,"id":…,"ok":…,"result":…,"t":"reply"}, compact. A large text in
// the result is taken over, not copied: pass the outcome as an rvalue.
std::string reply_text(const json& id, rpc::RpcResult outcome);
// The text of a handler that failed unexpectedly: `task 7 panicked with
// message "boom"`, or `task 7 panicked` without a message.
std::string panic_text(uint64_t task, const std::optional<std::string>& message);

}  // namespace ws
