#include "rpc.hpp"

#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "common/identity.hpp"
#include "common/text.hpp"
#include "host.hpp"

namespace rpc {
namespace {

// The dispatcher's whole vocabulary. A method joins with one row here.
const std::unordered_map<std::string_view, Handler>& method_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"info", info},
  };
  return table;
}

struct Extra {
  std::shared_mutex mu;
  std::map<std::string, Handler, std::less<>> methods;
};
Extra& extra() {
  static Extra e;
  return e;
}

const Handler* find_extra(std::string_view method, Handler& copy) {
  Extra& e = extra();
  std::shared_lock lock(e.mu);
  if (e.methods.empty()) return nullptr;
  auto it = e.methods.find(method);
  if (it == e.methods.end()) return nullptr;
  copy = it->second;
  return &copy;
}

}  // namespace

RpcResult info(const Call& call) {
  // Linux paths already use '/': the root is shown as given (made valid text).
  return json{{"arch", identity::arch()},
              {"os", identity::os()},
              {"workspace_root", common::lossy_utf8(call.workspace_root.native())}};
}

RpcResult dispatch_rpc(std::string_view method, const json& params,
                       const std::filesystem::path& workspace_root,
                       const std::shared_ptr<host::Host>& host) {
  host->last_rpc.touch();
  auto pass = gate::enter(*host->gate);
  if (!pass) return std::unexpected(pass.error());
  Call call{params, workspace_root, host};
  Handler extra_handler;
  if (const Handler* h = find_extra(method, extra_handler)) return (*h)(call);
  const auto& table = method_table();
  if (auto it = table.find(method); it != table.end()) return it->second(call);
  return std::unexpected("unknown method " + std::string(method));
}

ScopedMethod::ScopedMethod(std::string name, Handler handler) : name_(std::move(name)) {
  std::unique_lock lock(extra().mu);
  extra().methods[name_] = std::move(handler);
}

ScopedMethod::~ScopedMethod() {
  std::unique_lock lock(extra().mu);
  extra().methods.erase(name_);
}

}  // namespace rpc
