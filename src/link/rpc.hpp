#pragma once
// Remote-procedure calls of the platform link: the dispatcher and its method
// table. Every method except "tunnel.open" (served by the link) is a row of
// the table in rpc.cpp, keyed by its exact name.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/rpc_result.hpp"

namespace host {
struct Host;
}

namespace rpc {

// What a handler is given for one call.
struct Call {
  const json& params;                           // null when the request had none
  const std::filesystem::path& workspace_root;  // the link's root at its start
  const std::shared_ptr<host::Host>& host;
};
using Handler = std::function<RpcResult(const Call&)>;

// Methods by exact name that a link serves in place of the built-in ones:
// added, or standing in for one of the same name.
using Methods = std::map<std::string, Handler, std::less<>>;

// Serves one call on a blocking-pool thread: marks the last-RPC clock, passes
// the workspace gate ("WORKSPACE_MOVING" while a move runs), runs the handler
// of the exact name from `extra` (may be null) or else the built-in table
// ("unknown method <name>" otherwise) and leaves the gate on every way out.
// A handler's exception passes through to the caller.
RpcResult dispatch_rpc(std::string_view method, const json& params,
                       const std::filesystem::path& workspace_root,
                       const std::shared_ptr<host::Host>& host, const Methods* extra = nullptr);

// True for a built-in method that never blocks ("info"), while `extra` does
// not stand in for it: the link may serve it on its own thread instead of a
// blocking-pool thread. dispatch_rpc serves it the same way.
bool answers_at_once(std::string_view method, const Methods* extra);

// True for a built-in method that only reads or writes a little of this
// computer's own files (no child process, no network, no wait on anything
// else), while `extra` does not stand in for it. A file system may still
// hang, so such a call must not run where the link's own work waits on it.
bool is_quick(std::string_view method, const Methods* extra);

// "info": {"arch", "os", "workspace_root"}.
RpcResult info(const Call& call);

// "preview.capture" needs the shell's windows, which this library does not
// link: start-up hands its handler over here. Until then the method answers
// that the desktop is not ready yet.
void set_preview_capture(Handler handler);

}  // namespace rpc
