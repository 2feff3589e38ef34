#pragma once
// What one job is started with, and a service's host port: shared by the job
// table (jobs.hpp) and the store of service records (services.hpp).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "jobs/callbacks.hpp"

namespace jobs {

struct JobSpec {
  std::filesystem::path workspace;  // the base directory
  std::string job_id;
  std::string command;
  std::filesystem::path cwd;
  std::optional<std::string> service;  // never empty
  std::optional<Callback> callback;
  json env;                            // the call's "env" as given
  std::optional<std::uint16_t> port;   // only with a service
};

struct ServicePort {
  std::string name;
  std::uint16_t host_port = 0;
};

}  // namespace jobs
