#pragma once
// Jobs: bash commands that run in the background for a workspace, each in a
// process tree of its own, with a directory that records the command, the
// output and the exit code:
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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "jobs/callbacks.hpp"
#include "jobs/job_spec.hpp"
#include "common/json.hpp"
#include "jobs/proctree.hpp"
#include "common/rpc_result.hpp"
#include "hub/status_hub.hpp"
#include "jobs/userenv.hpp"

namespace jobs {

namespace fs = std::filesystem;

// --- the job table -----------------------------------------------------------

enum class EntryState : std::uint8_t { Killed = 0, Stopping = 1, Running = 2 };

struct JobEntry {
  proctree::JobHandle handle;  // keeps the tree's job open while the entry exists
  EntryState state = EntryState::Running;
  bool reapable = false;  // "job.start" and "services.boot": true; "job.run": false
};

struct PathHash {
  std::size_t operator()(const fs::path& p) const { return fs::hash_value(p); }
};

// Known jobs by job directory (keys compare component by component). An
// entry exists from a successful start until the job's end is recorded.
struct JobTable {
  explicit JobTable(fs::path bin) : bin_dir(std::move(bin)) {}
  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;

  const fs::path bin_dir;  // first on every job's PATH
  // Also serialises every read-modify-write of "services.json", and is held
  // across the whole start of a job. Lock order: the gate's first.
  mutable std::mutex mu;
  std::unordered_map<fs::path, JobEntry, PathHash> jobs;  // under mu
};

std::uint64_t count_running(const JobTable& table);
bool table_is_empty(const JobTable& table);
bool job_present(const JobTable& table, const fs::path& job_dir);
// Sets the state of an existing entry and returns its handle; none (and
// nothing inserted) without an entry.
std::optional<proctree::JobHandle> mark_job(JobTable& table, const fs::path& job_dir, EntryState state);
// Whether a Running entry lies under folder/.zorbu/jobs.
bool has_running_jobs(const JobTable& table, const fs::path& folder);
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
fs::path job_dir(const fs::path& base, std::string_view job_id);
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
// existed; a started job gets a watcher thread.
std::expected<bool, std::string> launch_job(const std::shared_ptr<JobTable>& table, const JobSpec& spec);
void watch_job(proctree::ProcChild child, JobSpec spec, fs::path job_dir, std::shared_ptr<JobTable> table);
// Removes the entry and records the end by the state it had: Running (or no
// entry) writes `code`, Killed writes 137, Stopping writes nothing. True when
// the caller reports the end with a "done" callback.
bool record_job_exit(JobTable& table, const fs::path& job_dir, std::int32_t code, const JobSpec* spec);
// False when "exit" could not be written.
bool write_exit_code(const fs::path& job_dir, std::int32_t code);
// Appends one line to the job's log, creating it; failures are ignored.
void append_line(const fs::path& log, std::string_view line);

// --- queries, kill and job.run --------------------------------------------

std::optional<std::int32_t> read_exit_code(const fs::path& job_dir);
// The last `n` lines of a file, read backwards in chunks of at most 64 KiB
// until more than n line feeds are in hand, and never further back than
// kJobTextLimit bytes from the end. "\r\n" ends a line like "\n". A file
// that is no regular file has no lines (job_files.hpp).
std::vector<std::string> tail_lines(const fs::path& file, std::uint64_t n);
// Lines whose full lower-case form contains `needle` (already lower case).
std::vector<std::string> filter_lines(std::vector<std::string> lines, std::string_view needle);
// Full Unicode lower-casing.
std::string lower(std::string_view text);
// Names of the sub-directories of `folder` (links to directories count).
std::vector<std::string> job_dir_names(const fs::path& folder);
// One row of "job.list"; the caller holds the table lock.
json job_record(const fs::path& jobs_folder, const std::string& job_id, const JobTable& locked_table);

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
