#include "jobs/services.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/path_components.hpp"
#include "common/paths.hpp"
#include "common/record.hpp"
#include "jobs/host_ports.hpp"
#include "jobs/job_files.hpp"
#include "platform/data_protection.hpp"

namespace jobs {

namespace {

constexpr std::string_view kProtectedPrefix = "protected:";

void read_callback(record::Cursor& in, std::optional<Callback>& out) {
  static const record::Schema<Callback> schema{
      "Callback", {record::required("base_url", &Callback::base_url), record::required("token", &Callback::token)}};
  if (in.read_null()) {
    out.reset();
    return;
  }
  Callback callback;
  schema.read(in, callback);
  out = std::move(callback);
}

const record::Schema<Service>& service_schema() {
  static const record::Schema<Service> schema{
      "Service",
      {record::required("name", &Service::name), record::required("command", &Service::command),
       record::required("cwd", &Service::cwd), record::optional("env", &Service::env, record::read_object_or_null),
       record::optional("callback", &Service::callback, read_callback),
       record::optional("current", &Service::current), record::optional("port", &Service::port),
       record::optional("host_port", &Service::host_port)}};
  return schema;
}

struct ServiceList {
  void read(record::Cursor& in, std::vector<Service>& out) const {
    out.clear();
    in.read_sequence("a sequence", [&] {
      Service s;
      service_schema().read(in, s);
      out.push_back(std::move(s));
    });
  }
};

std::mutex& warning_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& warning() {
  static std::function<void(const std::string&)> warn;
  return warn;
}

void warn(const std::string& detail) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(warning_mu());
    sink = warning();
  }
  if (sink) sink(detail);
}

// The stored list with tokens as stored; none when the file is missing or
// does not read as a list (the reason in `why`).
std::optional<std::vector<Service>> read_stored(const fs::path& base, std::string* why = nullptr,
                                                bool* missing = nullptr) {
  auto bytes = read_job_file(services_file(base), kJobTextLimit);
  if (!bytes) {
    if (missing) *missing = bytes.error().code == ENOENT;
    if (why) *why = bytes.error().text();
    return std::nullopt;
  }
  auto list = parse_services(*bytes);
  if (!list) {
    if (why) *why = list.error();
    return std::nullopt;
  }
  return std::move(*list);
}

// Keeps a "services.json" that does not read as a list aside, so a save does
// not silently replace what it held.
std::expected<void, std::string> keep_unreadable(const fs::path& base) {
  std::string why;
  bool missing = false;
  if (read_stored(base, &why, &missing) || missing) return {};
  const fs::path file = services_file(base);
  fs::path bad = file;
  bad += ".bad";
  if (::rename(file.c_str(), bad.c_str()) != 0) return std::unexpected(common::os_error_text(errno));
  warn("services.json 读不出来 (" + why + "), 已另存为 " + paths::to_forward_slashes(bad));
  return {};
}

}  // namespace

fs::path services_file(const fs::path& base) { return base / ".zorbu" / "services.json"; }

std::vector<Service> stored_services(const fs::path& base) {
  return read_stored(base).value_or(std::vector<Service>{});
}

std::expected<std::vector<Service>, std::string> parse_services(std::string_view text) {
  return record::parse<std::vector<Service>>(text, ServiceList{});
}

std::expected<std::vector<Service>, std::string> services_from_json(const json& value) {
  return record::from_json<std::vector<Service>>(value, ServiceList{});
}

std::string services_text(const std::vector<Service>& list) {
  ojson out = ojson::array();
  for (const auto& s : list) {
    ojson r = ojson::object();
    r["name"] = s.name;
    r["command"] = s.command;
    r["cwd"] = s.cwd;
    // `json` keeps its keys sorted; the record keeps that order.
    r["env"] = s.env.is_object() ? ojson::parse(common::dump(s.env)) : ojson::object();
    if (s.callback) {
      ojson cb = ojson::object();
      cb["base_url"] = s.callback->base_url;
      cb["token"] = s.callback->token;
      r["callback"] = std::move(cb);
    }
    if (s.current) r["current"] = *s.current;
    if (s.port) r["port"] = *s.port;
    if (s.host_port) r["host_port"] = *s.host_port;
    out.push_back(std::move(r));
  }
  return common::dump_pretty(out);
}

std::expected<std::string, std::string> protect_token(std::string_view token) {
  auto sealed = data_protection::default_protector()->protect(token);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kProtectedPrefix) + common::base64_encode(*sealed);
}

std::string unprotect_token(const std::string& stored) {
  if (!stored.starts_with(kProtectedPrefix)) return stored;
  auto sealed = common::base64_decode(std::string_view(stored).substr(kProtectedPrefix.size()));
  if (!sealed) return stored;
  auto plain = data_protection::default_protector()->unprotect(*sealed);
  return plain ? std::move(*plain) : stored;
}

std::vector<Service> load_services(const fs::path& base) {
  auto list = read_stored(base);
  if (!list) return {};
  for (auto& s : *list)
    if (s.callback) s.callback->token = unprotect_token(s.callback->token);
  return std::move(*list);
}

std::expected<void, std::string> save_services(const fs::path& base, const std::vector<Service>& list) {
  const fs::path file = services_file(base);
  // Another user who could write here could replace the file.
  if (auto made = common::make_private_dir(file.parent_path()); !made) return std::unexpected(made.error().text());
  std::vector<Service> stored = list;
  for (auto& s : stored) {
    if (!s.callback) continue;
    auto token = protect_token(s.callback->token);
    if (!token) return std::unexpected(token.error());
    s.callback->token = std::move(*token);
  }
  if (auto kept = keep_unreadable(base); !kept) return kept;
  fs::path temp = file;
  temp.replace_extension("json.tmp");
  // It holds the services' environments and sealed tokens: for this user only.
  if (auto written = common::write_file_replacing(file, services_text(stored), temp, 0600); !written)
    return std::unexpected(written.error().text());
  return {};
}

void drop_finished_service(const fs::path& base, std::string_view service, std::string_view job_id) {
  auto list = load_services(base);
  const auto removed = std::erase_if(list, [&](const Service& s) { return s.name == service && s.current == job_id; });
  if (removed > 0) (void)save_services(base, list);
}

std::string stored_cwd(const fs::path& dir, const fs::path& base) {
  const auto d = common::path_components(dir.native()), b = common::path_components(base.native());
  if (!common::starts_with_components(d, b)) return paths::to_forward_slashes(dir);
  if (d.parts.size() == b.parts.size()) return ".";
  return paths::to_forward_slashes(fs::path(common::join_components(d, b.parts.size())));
}

std::expected<void, std::string> register_service(const fs::path& base, const JobSpec& spec) {
  const std::string& name = *spec.service;
  auto list = load_services(base);
  std::optional<std::uint16_t> previous;
  for (const auto& s : list) {
    if (s.name == name && s.port == spec.port) {
      previous = s.host_port;
      break;
    }
  }
  std::erase_if(list, [&](const Service& s) { return s.name == name; });
  std::set<std::uint16_t> reserved;
  for (const auto& s : list)
    if (s.host_port) reserved.insert(*s.host_port);
  Service record{
      .name = name,
      .command = spec.command,
      .cwd = stored_cwd(spec.cwd, base),
      .env = spec.env.is_object() ? spec.env : json::object(),
      .callback = spec.callback,
      .current = spec.job_id,
      .port = spec.port,
      .host_port = std::nullopt,
  };
  if (spec.port) record.host_port = ports::choose_host_port(*spec.port, previous, reserved);
  list.push_back(std::move(record));
  return save_services(base, list);
}

std::vector<ServicePort> service_host_ports(const fs::path& base) {
  std::vector<ServicePort> out;
  for (const auto& s : read_stored(base).value_or(std::vector<Service>{}))
    if (s.host_port) out.push_back({s.name, *s.host_port});
  return out;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> declared_ports(const fs::path& base) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  for (const auto& s : read_stored(base).value_or(std::vector<Service>{}))
    if (s.host_port && s.port) out.emplace_back(*s.host_port, *s.port);
  return out;
}

void set_services_warning(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(warning_mu());
  warning() = std::move(sink);
}

}  // namespace jobs
