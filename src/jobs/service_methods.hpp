#pragma once
// The remote methods over the service records: "services.sync",
// "services.boot" and "services.ports".
#include <memory>

#include "common/json.hpp"
#include "common/rpc_result.hpp"
#include "jobs/job_methods.hpp"

namespace jobs {

rpc::RpcResult services_sync(const json& params, JobTable& table);
rpc::RpcResult services_boot(const json& params, const std::shared_ptr<JobTable>& table);
rpc::RpcResult services_ports(const json& params);

}  // namespace jobs
