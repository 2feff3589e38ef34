#include "jobs/service_methods.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/params.hpp"
#include "common/paths.hpp"
#include "jobs/services.hpp"

namespace jobs {

namespace {

std::string random_job_id() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}


}  // namespace

rpc::RpcResult services_sync(const json& params, JobTable& table) {
  if (auto ok = common::refuse_nul(params); !ok) return std::unexpected(ok.error());
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  auto list = services_from_json(common::member(params, "services"));
  if (!list) return std::unexpected(list.error());
  for (auto& s : *list) s.cwd = stored_cwd(fs::path(s.cwd), *base);

  return table.locked([&](auto&) -> rpc::RpcResult {
    const auto stored = load_services(*base);
    for (auto& n : *list) {
      auto o = std::ranges::find(stored, n.name, &Service::name);
      if (o == stored.end()) continue;
      if (!n.current) n.current = o->current;
      if (n.port && o->port && *n.port == *o->port) n.host_port = o->host_port;
    }
    if (auto saved = save_services(*base, *list); !saved) return std::unexpected(saved.error());
    return json::object();
  });
}

rpc::RpcResult services_boot(const json& params, const std::shared_ptr<JobTable>& table) {
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  const std::vector<Service> list = table->locked([&](auto&) { return load_services(*base); });
  json rows = json::array();
  for (const auto& s : list) {
    if (s.current && validate_job_id(*s.current) && table->contains(job_dir(*base, *s.current))) continue;
    std::string id = random_job_id();
    if (id.empty()) return std::unexpected("unexpected situation");
    JobSpec spec{
        .workspace = *base,
        .job_id = id,
        .command = s.command,
        .cwd = paths::join_relative(*base, s.cwd),
        .service = s.name,
        .callback = s.callback,
        .env = s.env,
        .port = s.port,
    };
    if (auto started = launch_job(table, spec); !started) return std::unexpected(started.error());
    rows.push_back(json{{"job_id", std::move(id)}, {"service", s.name}});
  }
  return json{{"started", std::move(rows)}};
}

rpc::RpcResult services_ports(const json& params) {
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  json rows = json::array();
  for (const auto& s : stored_services(*base))
    if (s.port && s.host_port) rows.push_back(json{{"host_port", *s.host_port}, {"name", s.name}, {"port", *s.port}});
  return json{{"services", std::move(rows)}};
}

}  // namespace jobs
