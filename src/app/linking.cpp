#include "app/linking.hpp"

#include <unistd.h>

#include "app/commands.hpp"
#include "common/error.hpp"
#include "common/identity.hpp"

namespace lib {
namespace {

std::string fallback_device_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "我的电脑";
}

}  // namespace

ConnectToken begin_connect(AppState& state) {
  ConnectToken fresh;
  std::lock_guard lock(state.token_mu);
  if (state.token) state.token->cancel();
  state.token = fresh;
  return fresh;
}

void cancel_connect(AppState& state) {
  std::lock_guard lock(state.token_mu);
  if (state.token) state.token->cancel();
  state.token.reset();
}

std::expected<void, std::string> start_link(const credentials::DeviceCredential& credential, uint64_t user_id,
                                            LinkContext& context) {
  std::filesystem::path root = context.workspace_root ? context.workspace_root() : std::filesystem::path();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec || root.empty()) return std::unexpected(common::os_error_text(ec ? ec.value() : ENOENT));

  AppState& state = *context.state;
  ConnectToken token;
  {
    std::lock_guard change(state.change_mu);
    token = begin_connect(state);
    {
      std::lock_guard lock(state.link_mu);
      state.link = LinkInfo{credential.device_id, credential.device_token, user_id};
    }
    if (context.set_tunnel_connection) context.set_tunnel_connection(context.ws_base, credential.device_token);
  }
  state::set_standby(*context.hub, false);

  ws::spawn_link(ws::LinkParams{
      .app_state = &state,
      .emit = context.emit,
      .ws_base = context.ws_base,
      .device_token = credential.device_token,
      .workspace_root = root,
      .api_origin = context.api_origin,
      .credential = credential,
      .user_id = user_id,
      .token = token,
      .hub = context.hub,
      .host = context.host,
      .clear_tunnel_connection = context.clear_tunnel_connection,
      .credentials = context.credentials,
      .timings = context.timings,
      .extra_ca_file = context.extra_ca_file,
      .methods = context.methods,
  });
  return {};
}

std::expected<ojson, std::string> device_resume(uint64_t user_id, LinkContext& context) {
  auto stored = credentials::load_device_credential(*context.credentials, context.api_origin, user_id);
  if (!stored) {
    ojson reply;
    reply["device_name"] = context.device_name ? context.device_name() : fallback_device_name();
    reply["platform"] = identity::platform();
    return reply;
  }
  bool held;
  {
    std::lock_guard lock(context.state->link_mu);
    held = context.state->link == LinkInfo{stored->device_id, stored->device_token, user_id};
  }
  if (!held) {
    auto started = start_link(*stored, user_id, context);
    if (!started) return std::unexpected(started.error());
  }
  ojson reply;
  reply["device_id"] = stored->device_id;
  return reply;
}

std::expected<void, std::string> device_connect(uint64_t user_id, const std::string& device_id,
                                                const std::string& device_token, LinkContext& context) {
  credentials::DeviceCredential credential{device_id, device_token};
  auto saved = credentials::save_device_credential(*context.credentials, context.api_origin, user_id, credential);
  if (!saved) return std::unexpected(saved.error());
  return start_link(credential, user_id, context);
}

void device_disconnect(AppState& state, const std::function<void()>& clear_tunnel_connection) {
  std::lock_guard change(state.change_mu);
  cancel_connect(state);
  {
    std::lock_guard lock(state.link_mu);
    state.link.reset();
  }
  if (clear_tunnel_connection) clear_tunnel_connection();
}

void add_device_commands(commands::Dispatcher& dispatcher, std::shared_ptr<LinkContext> context) {
  dispatcher.add({"device_resume", commands::Kind::Async, [context](const json& raw) -> commands::Reply {
                    commands::Args args("device_resume", raw);
                    auto user = args.unsigned_integer("userId");
                    if (!user) return std::unexpected(user.error());
                    auto reply = device_resume(*user, *context);
                    if (!reply) return std::unexpected(reply.error());
                    return commands::reply(*reply);
                  }});
  dispatcher.add({"device_connect", commands::Kind::Async, [context](const json& raw) -> commands::Reply {
                    commands::Args args("device_connect", raw);
                    auto user = args.unsigned_integer("userId");
                    if (!user) return std::unexpected(user.error());
                    auto id = args.text("deviceId");
                    if (!id) return std::unexpected(id.error());
                    auto token = args.text("deviceToken");
                    if (!token) return std::unexpected(token.error());
                    auto done = device_connect(*user, *id, *token, *context);
                    if (!done) return std::unexpected(done.error());
                    return commands::reply_null();
                  }});
  dispatcher.add({"device_disconnect", commands::Kind::Sync, [context](const json&) -> commands::Reply {
                    device_disconnect(*context->state, context->clear_tunnel_connection);
                    return commands::reply_null();
                  }});
}

}  // namespace lib
