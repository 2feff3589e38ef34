#pragma once
// The remote methods of jobs: bash commands that run in the background for a
// workspace, each in a process tree of its own, with a directory (its owner's
// only) that records the command, the output and the exit code:
//
//   <base>/.zorbu/jobs/<job id>/cmd       the command text as given
//                               service   the service name (service jobs)
//                               port      the declared port (service jobs)
//                               log       standard output and error, appended
//                               cmd.sh    the script that runs the command
//                               exit      the exit code, written via exit.tmp
//
// The base directory is the parent of a call's "workspace"; "workspace"
// itself is the job's default working directory. Job directories are never
// deleted, so a job id runs once per base directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/rpc_result.hpp"
#include "hub/status_hub.hpp"
#include "jobs/callbacks.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_spec.hpp"
#include "jobs/job_table.hpp"
#include "jobs/proctree.hpp"
#include "jobs/userenv.hpp"

namespace jobs {

namespace fs = std::filesystem;

// Whether folder/.zorbu/jobs lists at least one entry (the table is not asked).
bool has_job_dirs(const fs::path& folder);
// The status hub's entry for one item of the workspace root: directories
// only (not links to them), state running / stopped / idle, size of the tree.
std::optional<state::WorkspaceEntry> workspace_entry(const fs::directory_entry& entry, const JobTable& table);
// The same as the status hub's entry function (state::list_workspaces,
// state::refresh); it holds the table.
state::WorkspaceEntryFn workspace_entries(std::shared_ptr<const JobTable> table);

// --- parameters ----------------------------------------------------------------

// Parent of "workspace" as path components go ("/a/b/" and "/a/b/." give
// "/a"), in the one spelling of common::normal_path, so the spellings of a
// folder share one base directory and one set of job table keys;
// "workspace {} has no parent" for "/" and "". A NUL byte in "workspace" is
// refused (common::refuse_nul), as is any in the params of parse_job_spec.
std::expected<fs::path, std::string> resolve_workspace(const json& params);
std::expected<void, std::string> validate_job_id(std::string_view id);
std::expected<std::string, std::string> job_id_param(const json& params);
std::expected<fs::path, std::string> job_dir_param(const json& params);
std::expected<JobSpec, std::string> parse_job_spec(const json& params);

// "{NAME}_PORT" from a service name (each character one ASCII character:
// letters upper-cased, digits kept, the rest '_'); none when empty or when it
// would start with a digit.
std::optional<std::string> port_env_name(std::string_view service);

// --- services ----------------------------------------------------------------
// The store of service records ("services.json") is services.hpp.

// "PORT" for the job's own service, then "{NAME}_PORT" for every service;
// later services win over earlier ones.
void apply_port_vars(userenv::EnvList& env, const std::vector<ServicePort>& ports,
                     const std::optional<std::string>& own_service);

// --- start and lifecycle -----------------------------------------------------

inline constexpr std::int32_t kNotStartedExitCode = 127;
inline constexpr std::int32_t kWaitFailedExitCode = -1;

struct Started {
  proctree::ProcChild child;
  fs::path job_dir;
};
struct AlreadyExists {};
struct SpawnFailed {
  std::int32_t exit_code = kNotStartedExitCode;
  fs::path job_dir;
};
using StartOutcome = std::expected<std::variant<Started, AlreadyExists, SpawnFailed>, std::string>;

StartOutcome start_job_process(JobTable& table, const JobSpec& spec, bool reapable);
// Writes cmd.sh and starts it in a tree of its own with the log as standard
// output and error.
std::expected<proctree::ProcChild, std::string> spawn_job_script(const JobSpec& spec, const fs::path& job_dir,
                                                                 userenv::EnvList env, common::UniqueFd log,
                                                                 common::UniqueFd log_err);
// The start of "job.start" and "services.boot": false when the job directory
// existed; a started job's end is watched (watch_job).
std::expected<bool, std::string> launch_job(const std::shared_ptr<JobTable>& table, const JobSpec& spec);
// Records the job's end once it comes and posts "done" (the blocking pool
// does that work; no thread waits for the job).
// Where the end cannot be watched, the job is ended with that failure.
std::expected<void, std::string> watch_job(proctree::ProcChild child, JobSpec spec, fs::path job_dir,
                                           std::shared_ptr<JobTable> table);
// Removes the entry and records the end by the state it had: Running (or no
// entry) writes `code`, Killed writes 137, Stopping writes nothing. True when
// the caller reports the end with a "done" callback.
bool record_job_exit(JobTable& table, const fs::path& job_dir, std::int32_t code, const JobSpec* spec);
// --- queries, kill and job.run --------------------------------------------

// One row of "job.list", from the entries of the locked table.
json job_record(const fs::path& jobs_folder, const std::string& job_id, const JobTable::Entries& entries);

struct KillTiming {
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds first_wait{5000};
  std::chrono::milliseconds second_wait{2000};
};

// The remote methods.
rpc::RpcResult job_start(const json& params, const std::shared_ptr<JobTable>& table);
rpc::RpcResult job_list(const json& params, const JobTable& table);
rpc::RpcResult job_tail(const json& params);
rpc::RpcResult job_exit(const json& params);
rpc::RpcResult job_meta(const json& params);
rpc::RpcResult job_kill(const json& params, JobTable& table, KillTiming timing = {});
rpc::RpcResult job_run(const json& params, JobTable& table);

}  // namespace jobs
