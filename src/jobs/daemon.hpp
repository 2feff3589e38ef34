#pragma once
// Daemons: long-running processes that the platform keeps alive per
// workspace by name with "daemon.ensure" (namespace `daemons`: glibc
// declares a global daemon()). A daemon runs until its fingerprint
// changes, it dies (noticed at the next call), or all are stopped at exit.
#include <chrono>

#include "common/json.hpp"
#include "common/rpc_result.hpp"
#include "jobs/host.hpp"

namespace daemons {

// How long a new daemon must live to count as started.
inline constexpr std::chrono::seconds kStartCheck{1};

// {"restarted": false} when a daemon with the same fingerprint runs in
// `host`'s daemon table, else starts a new one (ending the old) and answers
// {"restarted": true}.
rpc::RpcResult daemon_ensure(host::Host& host, const json& params);

// Ends every daemon (137), waits for them up to 2 s in all, and empties
// the table.
void stop_all_daemons(host::DaemonTable& table);

}  // namespace daemons
