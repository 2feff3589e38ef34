#pragma once
// Workspace services: named long-running commands that the platform declares
// and that can be started again on demand, on a host port chosen here and
// remembered. The services of a base directory are <base>/.zorbu/services.json,
// a pretty-printed array of records:
//
//   {"name", "command", "cwd", "env", "callback"?, "current"?, "port"?, "host_port"?}
//
// `cwd` is relative to the base directory ("." for itself) or a whole path;
// the callback token is stored as "protected:<base64 of sealed bytes>".
// Nothing here locks: a caller that loads, changes and saves holds the job
// table's mutex from the load to the end of the save.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "jobs/callbacks.hpp"
#include "jobs/job_spec.hpp"

namespace jobs {

namespace fs = std::filesystem;

struct Service {
  std::string name;
  std::string command;
  std::string cwd;  // stored form
  json env = json::object();
  std::optional<Callback> callback;
  std::optional<std::string> current;  // the job that last ran it
  std::optional<std::uint16_t> port;   // declared
  std::optional<std::uint16_t> host_port;
  bool operator==(const Service&) const = default;
};

fs::path services_file(const fs::path& base);
// The stored list with tokens as stored; empty when the file is missing or
// does not read as a list.
std::vector<Service> stored_services(const fs::path& base);

// The records of a whole JSON text (a file) or of a parsed value (a call's
// "services"), with the JSON reader's error texts.
std::expected<std::vector<Service>, std::string> parse_services(std::string_view text);
std::expected<std::vector<Service>, std::string> services_from_json(const json& value);
// The file's text: records in list order, keys in field order, `env` keys
// sorted, absent optionals left out, no line break at the end. Tokens are
// written as they are held: protect them first.
std::string services_text(const std::vector<Service>& list);

// "protected:" and the base64 of the sealed token; a token that cannot be
// protected is an error (it is never written in the clear).
std::expected<std::string, std::string> protect_token(std::string_view token);
// The plain token of a protected one; any other text, or one that no key
// of this user opens, stands as it is.
std::string unprotect_token(const std::string& stored);

// The stored list, tokens in the clear; a missing or unreadable file is the
// empty list.
std::vector<Service> load_services(const fs::path& base);
// Writes the list through "services.json.tmp". A file there that does not
// read as a list is first kept as "services.json.bad" (with a warning), so
// what it held is not overwritten unseen. Errors are the system's texts.
std::expected<void, std::string> save_services(const fs::path& base, const std::vector<Service>& list);

// Removes the records of `service` whose current job is `job_id`, saving
// only when one went; a save error is ignored.
void drop_finished_service(const fs::path& base, std::string_view service, std::string_view job_id);

// `dir` relative to `base` with '/' ("." for base itself), else whole.
std::string stored_cwd(const fs::path& dir, const fs::path& base);

// Stores the job's service (one record of its name, at the end) with the job
// as current and a host port chosen for its declared port.
std::expected<void, std::string> register_service(const fs::path& base, const JobSpec& spec);

// Services of "services.json" that have a host port, in stored order.
std::vector<ServicePort> service_host_ports(const fs::path& base);
// (host port, declared port) of the stored services that have both, in
// stored order.
std::vector<std::pair<std::uint16_t, std::uint16_t>> declared_ports(const fs::path& base);

// Where the warning about a kept "services.json.bad" goes (start-up points it
// at the activity log); empty: nowhere.
void set_services_warning(std::function<void(const std::string& detail)> warn);

}  // namespace jobs
