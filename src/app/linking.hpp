#pragma once
// Device linking and link start: the page commands device_resume,
// device_connect and device_disconnect, and lib::start_link, the one place
// that starts (or restarts) the platform link. Headless: the shell builds one
// LinkContext from its registry and calls these from its command handlers
// (device_resume and device_connect off the UI thread: they may block on the
// credential store).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "hub/status_hub.hpp"
#include "link/credentials.hpp"
#include "link/link_slot.hpp"
#include "link/ws.hpp"

namespace commands {
class Dispatcher;
}

namespace lib {

// What a link start takes from the shell's registry.
struct LinkContext {
  AppState* state = nullptr;
  std::string api_origin;  // serialised API origin; names the stored credential
  std::string ws_base;     // its WebSocket base (web::api_ws_origin)
  // The settings' workspace root at this moment (home-relative forms resolved).
  std::function<std::filesystem::path()> workspace_root;
  // tunnel::set_connection: where tunnel connections accepted from now on go.
  std::function<void(const std::string& ws_base, const std::string& device_token)> set_tunnel_connection;
  // tunnel::clear_connection: a disconnect or an unlink withdraws the token.
  std::function<void()> clear_tunnel_connection;
  // The shell's methods ("tunnel.open", "preview.capture"), handed to every link.
  std::shared_ptr<const rpc::Methods> methods;
  std::shared_ptr<state::Hub> hub;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<credentials::CredentialStore> credentials;
  state::Emitter emit;  // events to the page ("desktop://unlinked")
  // machine::device_name; when empty, the host name, else "我的电脑".
  std::function<std::string()> device_name;
  ws::Timings timings;
  std::optional<std::filesystem::path> extra_ca_file;
};

// Installs a fresh token and cancels the one it replaces.
ConnectToken begin_connect(AppState& state);
// Takes the token out of its slot and cancels it; nothing when the slot is empty.
void cancel_connect(AppState& state);

// Creates the workspace root, installs a new token (cancelling the old link),
// records the link, points the tunnels at it, clears standby and spawns the
// link task. A root that cannot be created returns its display text and
// changes nothing.
std::expected<void, std::string> start_link(const credentials::DeviceCredential& credential, uint64_t user_id,
                                            LinkContext& context);

// Command device_resume: {"device_id"} when a credential is stored for the
// user (the link starts unless that same link is held already), else
// {"device_name", "platform"}.
std::expected<ojson, std::string> device_resume(uint64_t user_id, LinkContext& context);
// Command device_connect: stores the credential, then always (re)starts the link.
std::expected<void, std::string> device_connect(uint64_t user_id, const std::string& device_id,
                                                const std::string& device_token, LinkContext& context);
// Command device_disconnect: cancels the link, empties the link slot and
// withdraws the tunnels' token; the stored credential stays.
void device_disconnect(AppState& state, const std::function<void()>& clear_tunnel_connection = {});

// Adds device_resume and device_connect (asynchronous: they wait on the
// credential store) and device_disconnect (synchronous) to the page commands,
// with the page's argument keys userId, deviceId and deviceToken. `context`
// is filled once by start-up and lives for the run.
void add_device_commands(commands::Dispatcher& dispatcher, std::shared_ptr<LinkContext> context);

}  // namespace lib
