#pragma once
// Remote-procedure calls of the platform link: the method table and the
// dispatcher. A method is one row, keyed by its exact name: its handler and
// its lane. The built-in rows are the table in rpc.cpp; the rows that need
// what the shell builds ("tunnel.open", "preview.capture") reach the link as
// LinkParams::methods at its start.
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

// Where the link serves a call.
enum class Lane {
  // On the link's own thread, before it reads on: for a method that never
  // blocks, where the trip to a pool thread and back would cost more.
  at_once,
  // A method that only reads or writes a little of this computer's own files
  // (no child process, no network, no wait on anything else): on an I/O
  // thread beside the link's, one call at a time, else on the blocking pool.
  // A file system may still hang, so it never runs on the link's own thread.
  quick,
  // The blocking pool: a handler that may block for minutes.
  ordinary,
  // The blocking pool's own lane for a call that ends other calls (a kill,
  // while a job.run waits for that job): it never waits behind them.
  ending,
  // On an I/O thread, and neither through the workspace gate nor on the
  // reaper's clock: for a method that touches no workspace.
  ungated,
};

struct Method {
  Handler handler;
  Lane lane = Lane::ordinary;
};

// Rows by exact name that a link serves in place of the built-in ones:
// added, or standing in for one of the same name (its lane with it).
using Methods = std::map<std::string, Method, std::less<>>;

// The row of `method`: the one in `extra` (may be null), else the built-in
// one; null for a name that matches none.
const Method* find_method(std::string_view method, const Methods* extra);

// Serves one call of `row` (from find_method; null: "unknown method <name>").
// Unless the row is ungated it marks the last-RPC clock and passes the
// workspace gate ("WORKSPACE_MOVING" while a move runs), which it leaves on
// every way out. A handler's exception passes through to the caller.
RpcResult serve(const Method* row, std::string_view method, const Call& call);

// find_method and serve in one.
RpcResult dispatch_rpc(std::string_view method, const json& params,
                       const std::filesystem::path& workspace_root,
                       const std::shared_ptr<host::Host>& host, const Methods* extra = nullptr);

// "info": {"arch", "os", "workspace_root"}.
RpcResult info(const Call& call);

}  // namespace rpc
