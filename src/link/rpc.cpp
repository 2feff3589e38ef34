#include "link/rpc.hpp"

#include <unordered_map>

#include "common/identity.hpp"
#include "common/text.hpp"
#include "jobs/daemon.hpp"
#include "jobs/host.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/ports.hpp"
#include "jobs/runtime.hpp"
#include "jobs/service_methods.hpp"
#include "jobs/services.hpp"
#include "ops/fsops.hpp"
#include "ops/machine.hpp"
#include "ops/window_capture.hpp"

namespace rpc {
namespace {

// The dispatcher's whole vocabulary: a method joins with one row here, or,
// when its handler needs what the shell builds, with one row handed to the
// link at its start.
const std::unordered_map<std::string_view, Method>& method_table() {
  static const std::unordered_map<std::string_view, Method> table = {
      {"info", {info, Lane::at_once}},
      {"fs.stat", {[](const Call& c) { return fsops::stat(c.params); }, Lane::quick}},
      {"fs.remove", {[](const Call& c) { return fsops::remove(c.params); }}},
      {"fs.make_dir", {[](const Call& c) { return fsops::make_dir(c.params); }, Lane::quick}},
      {"fs.dir_size", {[](const Call& c) { return fsops::dir_size(c.params); }}},
      {"os.open", {[](const Call& c) { return fsops::os_open(c.params); }}},
      {"list_files", {[](const Call& c) { return fsops::list_files(c.params); }}},
      {"find_files", {[](const Call& c) { return fsops::find_files(c.params); }}},
      {"upload_file", {[](const Call& c) { return fsops::upload_file(c.params); }}},
      {"download_file", {[](const Call& c) { return fsops::download_file(c.params); }}},
      {"sys.info", {[](const Call&) -> RpcResult { return machine::machine_info(); }}},
      {"run", {[](const Call& c) { return runtime::run(c.host->runtime_dir, c.params, c.workspace_root); }}},
      {"exec", {[](const Call& c) { return runtime::exec(c.params, c.workspace_root, c.host->bin_dir); }}},
      {"job.start", {[](const Call& c) { return jobs::job_start(c.params, c.host->jobs); }}},
      {"job.run", {[](const Call& c) { return jobs::job_run(c.params, *c.host->jobs); }}},
      {"job.list", {[](const Call& c) { return jobs::job_list(c.params, *c.host->jobs); }}},
      // Not quick: asked for enough lines, it reads a whole log.
      {"job.tail", {[](const Call& c) { return jobs::job_tail(c.params); }}},
      {"job.exit", {[](const Call& c) { return jobs::job_exit(c.params); }, Lane::quick}},
      // A kill ends the job that a job.run call may be waiting for.
      {"job.kill", {[](const Call& c) { return jobs::job_kill(c.params, *c.host->jobs); }, Lane::ending}},
      {"job.meta", {[](const Call& c) { return jobs::job_meta(c.params); }, Lane::quick}},
      {"services.sync", {[](const Call& c) { return jobs::services_sync(c.params, *c.host->jobs); }}},
      {"services.boot", {[](const Call& c) { return jobs::services_boot(c.params, c.host->jobs); }}},
      {"services.ports", {[](const Call& c) { return jobs::services_ports(c.params); }, Lane::quick}},
      {"ports.list", {[](const Call& c) { return ports::ports_list(*c.host->jobs, c.params); }}},
      {"daemon.ensure", {[](const Call& c) { return daemons::daemon_ensure(*c.host, c.params); }}},
      {"window.capture", {[](const Call& c) { return wincapture::capture_window(c.params); }}},
      // Needs the shell's windows, which this library does not link: the
      // shell's row stands in for this one.
      {"preview.capture",
       {[](const Call&) -> RpcResult { return std::unexpected(std::string("桌面端还没启动好, 过一会儿再拍")); }}},
  };
  return table;
}

}  // namespace

RpcResult info(const Call& call) {
  // Linux paths already use '/': the root is shown as given (made valid text).
  return json{{"arch", identity::arch()},
              {"os", identity::os()},
              {"workspace_root", common::lossy_utf8(call.workspace_root.native())}};
}

const Method* find_method(std::string_view method, const Methods* extra) {
  if (extra) {
    if (auto it = extra->find(method); it != extra->end()) return &it->second;
  }
  const auto& table = method_table();
  auto it = table.find(method);
  return it != table.end() ? &it->second : nullptr;
}

RpcResult serve(const Method* row, std::string_view method, const Call& call) {
  if (row && row->lane == Lane::ungated) return row->handler(call);
  call.host->last_rpc.touch();
  auto pass = gate::enter(*call.host->gate);
  if (!pass) return std::unexpected(pass.error());
  if (!row) return std::unexpected("unknown method " + std::string(method));
  return row->handler(call);
}

RpcResult dispatch_rpc(std::string_view method, const json& params,
                       const std::filesystem::path& workspace_root,
                       const std::shared_ptr<host::Host>& host, const Methods* extra) {
  return serve(find_method(method, extra), method, Call{params, workspace_root, host});
}

}  // namespace rpc
