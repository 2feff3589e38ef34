#include "link/rpc.hpp"

#include <algorithm>
#include <mutex>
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

struct PreviewCapture {
  std::mutex mu;
  Handler handler;
};
PreviewCapture& preview_hook() {
  static PreviewCapture p;
  return p;
}

RpcResult preview_capture(const Call& call) {
  Handler handler;
  {
    std::lock_guard lock(preview_hook().mu);
    handler = preview_hook().handler;
  }
  if (!handler) return std::unexpected(std::string("桌面端还没启动好, 过一会儿再拍"));
  return handler(call);
}

// The dispatcher's whole vocabulary. A method joins with one row here.
const std::unordered_map<std::string_view, Handler>& method_table() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"info", info},
      {"fs.stat", [](const Call& c) { return fsops::stat(c.params); }},
      {"fs.remove", [](const Call& c) { return fsops::remove(c.params); }},
      {"fs.make_dir", [](const Call& c) { return fsops::make_dir(c.params); }},
      {"fs.dir_size", [](const Call& c) { return fsops::dir_size(c.params); }},
      {"os.open", [](const Call& c) { return fsops::os_open(c.params); }},
      {"list_files", [](const Call& c) { return fsops::list_files(c.params); }},
      {"find_files", [](const Call& c) { return fsops::find_files(c.params); }},
      {"upload_file", [](const Call& c) { return fsops::upload_file(c.params); }},
      {"download_file", [](const Call& c) { return fsops::download_file(c.params); }},
      {"sys.info", [](const Call&) -> RpcResult { return machine::machine_info(); }},
      {"run", [](const Call& c) { return runtime::run(c.host->runtime_dir, c.params, c.workspace_root); }},
      {"exec", [](const Call& c) { return runtime::exec(c.params, c.workspace_root, c.host->bin_dir); }},
      {"job.start", [](const Call& c) { return jobs::job_start(c.params, c.host->jobs); }},
      {"job.run", [](const Call& c) { return jobs::job_run(c.params, *c.host->jobs); }},
      {"job.list", [](const Call& c) { return jobs::job_list(c.params, *c.host->jobs); }},
      {"job.tail", [](const Call& c) { return jobs::job_tail(c.params); }},
      {"job.exit", [](const Call& c) { return jobs::job_exit(c.params); }},
      {"job.kill", [](const Call& c) { return jobs::job_kill(c.params, *c.host->jobs); }},
      {"job.meta", [](const Call& c) { return jobs::job_meta(c.params); }},
      {"services.sync", [](const Call& c) { return jobs::services_sync(c.params, *c.host->jobs); }},
      {"services.boot", [](const Call& c) { return jobs::services_boot(c.params, c.host->jobs); }},
      {"services.ports", [](const Call& c) { return jobs::services_ports(c.params); }},
      {"ports.list", [](const Call& c) { return ports::ports_list(*c.host->jobs, c.params); }},
      {"daemon.ensure", [](const Call& c) { return daemons::daemon_ensure(c.host->daemons, *c.host, c.params); }},
      {"window.capture", [](const Call& c) { return wincapture::capture_window(c.params); }},
      {"preview.capture", [](const Call& c) { return preview_capture(c); }},
  };
  return table;
}

const Handler* find_extra(std::string_view method, const Methods* extra) {
  if (!extra) return nullptr;
  auto it = extra->find(method);
  return it != extra->end() ? &it->second : nullptr;
}

}  // namespace

RpcResult info(const Call& call) {
  // Linux paths already use '/': the root is shown as given (made valid text).
  return json{{"arch", identity::arch()},
              {"os", identity::os()},
              {"workspace_root", common::lossy_utf8(call.workspace_root.native())}};
}

bool answers_at_once(std::string_view method, const Methods* extra) {
  return method == "info" && !find_extra(method, extra);
}

bool is_quick(std::string_view method, const Methods* extra) {
  // Not "job.tail": asked for enough lines, it reads a whole log.
  static constexpr std::string_view kQuick[] = {"fs.stat", "fs.make_dir", "job.exit", "job.meta", "services.ports"};
  return std::find(std::begin(kQuick), std::end(kQuick), method) != std::end(kQuick) &&
         !find_extra(method, extra);
}

RpcResult dispatch_rpc(std::string_view method, const json& params,
                       const std::filesystem::path& workspace_root,
                       const std::shared_ptr<host::Host>& host, const Methods* extra) {
  host->last_rpc.touch();
  auto pass = gate::enter(*host->gate);
  if (!pass) return std::unexpected(pass.error());
  Call call{params, workspace_root, host};
  if (const Handler* h = find_extra(method, extra)) return (*h)(call);
  const auto& table = method_table();
  if (auto it = table.find(method); it != table.end()) return it->second(call);
  return std::unexpected("unknown method " + std::string(method));
}

void set_preview_capture(Handler handler) {
  std::lock_guard lock(preview_hook().mu);
  preview_hook().handler = std::move(handler);
}

}  // namespace rpc
