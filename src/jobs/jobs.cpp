#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "common/dirs.hpp"
#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/files.hpp"
#include "common/params.hpp"
#include "common/path_components.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/runtime.hpp"
#include "jobs/services.hpp"

namespace jobs {

namespace {

using common::UniqueFd;

// Creates or truncates `file`, for its owner only, and writes `data`.
common::SysResult<void> write_new_file(const fs::path& file, std::string_view data) {
  UniqueFd fd = open_private(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return common::sys_fail("open", errno);
  if (!common::write_all(fd.get(), data)) return common::sys_fail("write", errno);
  return {};
}

// Takes back a start's record of its service, under the table's lock: the
// list as it was when nothing else changed it since, else without the
// start's record and with the records of that name it had replaced. A
// record that a later start of the service made stays.
void unregister_service(const JobSpec& spec, const std::vector<Service>& before) {
  auto list = load_services(spec.workspace);
  const std::string& name = *spec.service;
  auto own = [&](const Service& s) { return s.name == name && s.current == spec.job_id; };
  if (std::ranges::none_of(list, own)) return;
  auto named = [&](const Service& s) { return s.name == name; };
  std::erase_if(list, named);
  std::vector<Service> others = before;
  std::erase_if(others, named);
  if (list == others) {
    (void)save_services(spec.workspace, before);
    return;
  }
  for (const auto& s : before)
    if (named(s)) list.push_back(s);
  (void)save_services(spec.workspace, list);
}

// A detached thread; failing to start one is fatal (it throws).
template <class F, class... Args>
void detach(F&& f, Args&&... args) {
  std::thread(std::forward<F>(f), std::forward<Args>(args)...).detach();
}

}  // namespace

// --- the status hub's workspace entries ------------------------------------

bool has_job_dirs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(jobs_folder(folder), ec);
  return !ec && it != fs::directory_iterator();
}

std::optional<state::WorkspaceEntry> workspace_entry(const fs::directory_entry& entry, const JobTable& table) {
  std::error_code ec;
  auto status = entry.symlink_status(ec);
  if (ec || !fs::is_directory(status)) return std::nullopt;
  const fs::path& path = entry.path();
  std::string job_state = table.has_running_under(path) ? "running" : has_job_dirs(path) ? "stopped" : "idle";
  return state::WorkspaceEntry{
      .subdir = common::lossy_utf8(path.filename().native()),
      .size = common::human_size(common::walk_dir_size(path)),
      .state = std::move(job_state),
  };
}

state::WorkspaceEntryFn workspace_entries(std::shared_ptr<const JobTable> table) {
  return [table = std::move(table)](const fs::directory_entry& entry) { return workspace_entry(entry, *table); };
}

// --- parameters ----------------------------------------------------------------

std::expected<fs::path, std::string> resolve_workspace(const json& params) {
  auto workspace = paths::path_param(params, "workspace");
  if (!workspace) return std::unexpected(workspace.error());
  if (auto ok = common::refuse_nul(workspace->native()); !ok) return std::unexpected(ok.error());
  auto c = common::path_components(workspace->native());
  if (c.parts.empty())
    return std::unexpected("workspace " + paths::to_forward_slashes(*workspace) + " has no parent");
  c.parts.pop_back();
  return fs::path(common::normal_path(c));
}

std::expected<void, std::string> validate_job_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || common::ascii::is_digit(c) || c == '-' || c == '_';
  });
  if (!ok) {
    // The id is not echoed when it holds a NUL: no error text carries one.
    if (auto no_nul = common::refuse_nul(std::string(id)); !no_nul) return std::unexpected(no_nul.error());
    return std::unexpected("invalid job_id " + std::string(id));
  }
  return {};
}

std::expected<std::string, std::string> job_id_param(const json& params) {
  auto id = common::text_param(params, "job_id");
  if (!id) return id;
  if (auto ok = validate_job_id(*id); !ok) return std::unexpected(ok.error());
  return id;
}

std::expected<fs::path, std::string> job_dir_param(const json& params) {
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  auto id = job_id_param(params);
  if (!id) return std::unexpected(id.error());
  return job_dir(*base, *id);
}

std::expected<JobSpec, std::string> parse_job_spec(const json& params) {
  if (auto ok = common::refuse_nul(params); !ok) return std::unexpected(ok.error());
  auto workspace = paths::path_param(params, "workspace");
  if (!workspace) return std::unexpected(workspace.error());
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  auto id = job_id_param(params);
  if (!id) return std::unexpected(id.error());
  auto command = common::text_param(params, "command");
  if (!command) return std::unexpected(command.error());

  JobSpec spec{
      .workspace = std::move(*base),
      .job_id = std::move(*id),
      .command = std::move(*command),
      .cwd = paths::cwd_param(params, *workspace),
      .service = std::nullopt,
      .callback = std::nullopt,
      .env = common::member(params, "env"),
      .port = std::nullopt,
  };
  if (const json& service = common::member(params, "service"); service.is_string() && !service.get_ref<const std::string&>().empty())
    spec.service = service.get<std::string>();
  auto callback = parse_callback(params);
  if (!callback) return std::unexpected(callback.error());
  spec.callback = std::move(*callback);
  if (auto port = common::non_negative(common::member(params, "port")); port && spec.service) {
    if (*port > 65535) return std::unexpected("invalid port " + std::to_string(*port));
    spec.port = static_cast<std::uint16_t>(*port);
  }
  return spec;
}

std::optional<std::string> port_env_name(std::string_view service) {
  std::string name;
  for (unsigned char c : service) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: same character
    if (c >= 'a' && c <= 'z')
      name += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || common::ascii::is_digit(c))
      name += static_cast<char>(c);
    else
      name += '_';
  }
  if (name.empty() || common::ascii::is_digit(name[0])) return std::nullopt;
  return name + "_PORT";
}

// --- services ----------------------------------------------------------------

void apply_port_vars(userenv::EnvList& env, const std::vector<ServicePort>& ports,
                     const std::optional<std::string>& own_service) {
  for (const auto& p : ports) {
    if (own_service && p.name == *own_service) userenv::set_var(env, "PORT", std::to_string(p.host_port));
    if (auto name = port_env_name(p.name)) userenv::set_var(env, *name, std::to_string(p.host_port));
  }
}

// --- start and lifecycle -----------------------------------------------------

std::expected<proctree::ProcChild, std::string> spawn_job_script(const JobSpec& spec, const fs::path& job_dir,
                                                                 userenv::EnvList env, UniqueFd log,
                                                                 UniqueFd log_err) {
  auto command = runtime::script_command(spec.command, job_dir / "cmd.sh", spec.cwd, std::move(env),
                                         runtime::ScriptWrite::Replace);
  if (!command) return std::unexpected(command.error());
  command->stdout_fd = std::move(log);
  command->stderr_fd = std::move(log_err);
  return proctree::spawn_in_job(std::move(*command));
}

StartOutcome start_job_process(JobTable& table, const JobSpec& spec, bool reapable) {
  userenv::EnvList env = userenv::child_env(spec.env, table.bin_dir);
  // Another user who could write here could plant job folders.
  const fs::path jobs = jobs_folder(spec.workspace);
  for (const fs::path& folder : {jobs.parent_path(), jobs})
    if (auto made = common::make_private_dir(folder); !made) return std::unexpected(made.error().text());

  const fs::path dir = job_dir(spec.workspace, spec.job_id);
  // The directory comes with its entry, so no reader sees the one without
  // the other, and the entry reads as a running job from here on. The rest
  // of the start leaves the table to other calls while it writes and spawns.
  const auto handoff = std::make_shared<StartHandoff>();
  // Settled on every way out (a later settle changes nothing), so that a
  // kill waiting for this start never waits for good.
  const std::unique_ptr<StartHandoff, void (*)(StartHandoff*)> settle_on_exit(handoff.get(),
                                                                             [](StartHandoff* h) { h->settle({}); });
  auto refused = table.locked([&](JobTable::Entries& entries) -> std::optional<StartOutcome> {
    if (::mkdir(dir.c_str(), 0700) != 0) {
      if (errno == EEXIST) return AlreadyExists{};
      return std::unexpected(common::os_error_text(errno));
    }
    entries.insert(dir, JobEntry{.handle = {}, .state = EntryState::Running, .reapable = reapable, .start = handoff});
    return std::nullopt;
  });
  if (refused) return std::move(*refused);

  // A start that fails (a full disk, say) leaves nothing behind: a job
  // directory left half-written would read as a dead job and keep its id
  // from ever starting, and a service record would name a job that never was.
  std::optional<std::vector<Service>> services_before;
  auto fail = [&](std::string error) -> StartOutcome {
    table.locked([&](JobTable::Entries& entries) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      if (services_before) unregister_service(spec, *services_before);
      entries.take(dir);
    });
    handoff->settle({});
    return std::unexpected(std::move(error));
  };
  // The umask may have taken bits the owner needs.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(common::os_error_text(errno));
  if (auto w = write_new_file(dir / "cmd", spec.command); !w) return fail(w.error().text());
  if (spec.service) {
    if (auto w = write_new_file(dir / "service", *spec.service); !w) return fail(w.error().text());
    if (spec.port)
      if (auto w = write_new_file(dir / "port", std::to_string(*spec.port)); !w) return fail(w.error().text());
  }
  auto ports = table.locked([&](auto&) -> std::expected<std::vector<ServicePort>, std::string> {
    if (spec.service) {
      auto before = load_services(spec.workspace);
      if (auto r = register_service(spec.workspace, spec); !r) return std::unexpected(r.error());
      services_before = std::move(before);
    }
    return service_host_ports(spec.workspace);
  });
  if (!ports) return fail(ports.error());
  apply_port_vars(env, *ports, spec.service);

  UniqueFd log = open_private(dir / "log", O_WRONLY | O_APPEND | O_CREAT);
  if (!log) return fail(common::os_error_text(errno));

  std::expected<proctree::ProcChild, std::string> child = std::unexpected(std::string());
  UniqueFd log_err(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
  if (!log_err)
    child = std::unexpected(common::os_error_text(errno));
  else
    child = spawn_job_script(spec, dir, std::move(env), std::move(log), std::move(log_err));

  if (!child) {
    append_line(dir / "log", "cannot start in " + paths::to_forward_slashes(spec.cwd) + ": " + child.error() + "\n");
    // Without its "exit" the job would read as dead for good.
    if (!write_exit_code(dir, kNotStartedExitCode)) return fail(child.error());
    table.locked([&](JobTable::Entries& entries) { entries.take(dir); });
    handoff->settle({});
    return SpawnFailed{kNotStartedExitCode, dir};
  }
  // A kill or a stop that came while the tree was being spawned left its
  // mark: the tree ends now, and its end is recorded by that mark.
  const EntryState state = table.locked([&](JobTable::Entries& entries) {
    JobEntry* entry = entries.find(dir);
    if (!entry) {
      entries.insert(dir, JobEntry{child->job(), EntryState::Running, reapable});
      return EntryState::Running;
    }
    entry->handle = child->job();
    entry->start.reset();
    return entry->state;
  });
  handoff->settle(child->job());
  if (state != EntryState::Running) child->job().terminate();
  return Started{std::move(*child), dir};
}

namespace {

// A job whose end is known, for the work that follows.
struct EndedJob {
  proctree::ProcChild child;
  JobSpec spec;
  fs::path dir;
  std::shared_ptr<JobTable> table;
};

void finish_job(EndedJob& job) {
  auto waited = job.child.try_wait();
  const std::int32_t code = waited && *waited ? **waited : kWaitFailedExitCode;
  { proctree::ProcChild ended = std::move(job.child); }  // ends whatever the job left running
  const bool report = record_job_exit(*job.table, job.dir, code, &job.spec);
  if (report && job.spec.callback) post_done(*job.spec.callback, job.spec.job_id, job.dir, code, false);
}

}  // namespace

std::expected<bool, std::string> launch_job(const std::shared_ptr<JobTable>& table, const JobSpec& spec) {
  auto outcome = start_job_process(*table, spec, true);
  if (!outcome) return std::unexpected(outcome.error());
  if (std::holds_alternative<AlreadyExists>(*outcome)) return false;
  if (auto* started = std::get_if<Started>(&*outcome)) {
    if (!spec.callback) {
      if (auto watched = watch_job(std::move(started->child), spec, std::move(started->job_dir), table); !watched)
        return std::unexpected(watched.error());
      return true;
    }
    // "started" is posted before the end is watched, so "done" follows it.
    auto job = std::make_shared<EndedJob>(std::move(started->child), spec, std::move(started->job_dir), table);
    tasks::spawn_blocking([job] {
      post_started(*job->spec.callback, job->spec.job_id, job->dir);
      (void)watch_job(std::move(job->child), std::move(job->spec), std::move(job->dir), std::move(job->table));
    });
    return true;
  }
  auto& failed = std::get<SpawnFailed>(*outcome);
  if (spec.callback) detach(report_spawn_failure, *spec.callback, spec.job_id, failed.job_dir, failed.exit_code);
  return true;
}

std::expected<void, std::string> watch_job(proctree::ProcChild child, JobSpec spec, fs::path job_dir,
                                           std::shared_ptr<JobTable> table) {
  auto job = std::make_shared<EndedJob>(std::move(child), std::move(spec), std::move(job_dir), std::move(table));
  auto watched = proctree::watch_end(job->child, [job](proctree::ProcChild ended) {
    job->child = std::move(ended);
    // On the pool's lane for calls that end others: "job.kill" waits for it.
    tasks::spawn_blocking([job] { finish_job(*job); }, tasks::Lane::ending);
  });
  if (watched) return {};
  // A job whose end nobody would record is ended now, with its failure.
  append_line(job->dir / "log", "cannot watch the job's end: " + watched.error() + "\n");
  finish_job(*job);
  return std::unexpected(watched.error());
}

bool record_job_exit(JobTable& table, const fs::path& job_dir, std::int32_t code, const JobSpec* spec) {
  return table.locked([&](JobTable::Entries& entries) {
    const std::optional<JobEntry> removed = entries.take(job_dir);
    std::error_code ignored;
    fs::remove(job_dir / "group", ignored);
    const EntryState state = removed ? removed->state : EntryState::Running;
    switch (state) {
      case EntryState::Running:
        write_exit_code(job_dir, code);
        if (code == 0 && spec && spec->service) drop_finished_service(spec->workspace, *spec->service, spec->job_id);
        return true;
      case EntryState::Killed:
        write_exit_code(job_dir, proctree::kTerminatedExitCode);
        return false;
      case EntryState::Stopping:
        return false;
    }
    return false;
  });
}

// --- queries -------------------------------------------------------------------

namespace {

// First line of "cmd", at most 200 characters. 200 characters never take
// more than 800 bytes, so the head of the file is enough.
std::string cmd_head(const fs::path& file) {
  auto opened = open_job_file(file);
  if (!opened) return {};
  const std::string head = read_range(*opened, 0, 1024);
  if (head.empty()) return {};
  const auto lines = common::split_lines(head);
  return unicode::first_chars(common::lossy_utf8(lines.front()), 200);
}

json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

json job_record(const fs::path& jobs_folder, const std::string& job_id, const JobTable::Entries& entries) {
  const fs::path dir = jobs_folder / job_id;
  auto code = read_exit_code(dir);
  const char* state = code ? "done" : entries.contains(dir) ? "running" : "dead";
  return json{{"job_id", job_id}, {"state", state}, {"exit_code", optional_json(code)}, {"cmd", cmd_head(dir / "cmd")}};
}

rpc::RpcResult job_list(const json& params, const JobTable& table) {
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  const fs::path folder = jobs_folder(*base);
  auto names = job_dir_names(folder);
  std::ranges::sort(names);  // bytes, as unsigned
  json rows = json::array();
  table.locked([&](const JobTable::Entries& entries) {
    for (const auto& name : names) rows.push_back(job_record(folder, name, entries));
  });
  return json{{"jobs", std::move(rows)}};
}

rpc::RpcResult job_tail(const json& params) {
  auto dir = job_dir_param(params);
  if (!dir) return std::unexpected(dir.error());
  const std::uint64_t n = common::non_negative(common::member(params, "lines")).value_or(100);
  std::optional<std::string> needle;
  if (const json& grep = common::member(params, "grep"); grep.is_string()) {
    auto text = common::trim(grep.get_ref<const std::string&>());
    if (!text.empty()) needle = lower(text);
  }
  std::string text;
  if (needle) {
    const std::uint64_t wide = n > std::numeric_limits<std::uint64_t>::max() / 4 ? n : 4 * n;
    auto lines = filter_lines(tail_lines(*dir / "log", wide), *needle);
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    for (const auto& line : lines) {
      text += line;
      text += '\n';
    }
  } else {
    text = tail_text(*dir / "log", n);
    bare_line_feeds(text);
  }
  return json{{"text", std::move(text)}};
}

rpc::RpcResult job_exit(const json& params) {
  auto dir = job_dir_param(params);
  if (!dir) return std::unexpected(dir.error());
  return json{{"exit_code", optional_json(read_exit_code(*dir))}};
}

rpc::RpcResult job_meta(const json& params) {
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  const json& ids = common::member(params, "job_ids");
  if (!ids.is_array()) return std::unexpected(common::missing_param("job_ids"));
  json rows = json::array();
  for (const json& id : ids) {
    if (!id.is_string()) return std::unexpected("job_ids must be strings");
    const auto& text = id.get_ref<const std::string&>();
    if (auto ok = validate_job_id(text); !ok) return std::unexpected(ok.error());
    const fs::path dir = job_dir(*base, text);
    std::optional<std::int64_t> port;
    if (auto p = read_utf8(dir / "port")) port = parse_decimal(common::trim(*p), false, 0, 65535);
    rows.push_back(json{{"job_id", text},
                        {"port", optional_json(port)},
                        {"service", optional_json(read_utf8(dir / "service"))},
                        {"cmd", optional_json(read_utf8(dir / "cmd"))}});
  }
  return json{{"jobs", std::move(rows)}};
}

// --- kill and job.run --------------------------------------------------------------

namespace {

// Polls until the job's entry is gone or `limit` passed; true when gone.
bool wait_gone(const JobTable& table, const fs::path& dir, const KillTiming& timing,
               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (table.contains(dir)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(timing.poll);
  }
  return true;
}

}  // namespace

rpc::RpcResult job_start(const json& params, const std::shared_ptr<JobTable>& table) {
  auto spec = parse_job_spec(params);
  if (!spec) return std::unexpected(spec.error());
  auto started = launch_job(table, *spec);
  if (!started) return std::unexpected(started.error());
  return json{{"started", *started}};
}

rpc::RpcResult job_kill(const json& params, JobTable& table, KillTiming timing) {
  auto base = resolve_workspace(params);
  if (!base) return std::unexpected(base.error());
  auto id = job_id_param(params);
  if (!id) return std::unexpected(id.error());
  const fs::path dir = job_dir(*base, *id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return json::object();

  std::shared_ptr<StartHandoff> starting;
  auto handle = table.locked([&](JobTable::Entries& entries) -> std::optional<proctree::JobHandle> {
    JobEntry* entry = entries.find(dir);
    if (!entry) return std::nullopt;
    entry->state = EntryState::Killed;
    starting = entry->start;
    return entry->handle;
  });
  if (starting) {
    // The start ends its tree as soon as it has one; this kill answers for
    // that tree, so it waits for it.
    auto tree = starting->wait();
    handle = tree ? std::optional(std::move(tree)) : std::nullopt;
    // A start that failed took its directory back, or recorded 127 and
    // reports that itself.
    if (!handle && !fs::is_directory(dir, ec)) return json::object();
  }
  const bool had_entry = static_cast<bool>(handle);
  if (handle) {
    handle->terminate();
    // 137 stands for a tree that is gone, not for one that was asked to go.
    if (!handle->wait_ended(timing.first_wait)) {
      handle->terminate();
      if (!handle->wait_ended(timing.second_wait)) return std::unexpected("job " + *id + " is still running");
    }
    wait_gone(table, dir, timing, timing.second_wait);
  }

  const bool had_exit = read_exit_code(dir).has_value();
  if (!had_exit) write_exit_code(dir, proctree::kTerminatedExitCode);
  if (auto service = read_utf8(dir / "service"))
    table.locked([&](auto&) { drop_finished_service(*base, *service, *id); });
  if (had_entry || !had_exit) {
    auto callback = parse_callback(params);
    if (!callback) return std::unexpected(callback.error());
    if (*callback) {
      const std::int32_t code = read_exit_code(dir).value_or(proctree::kTerminatedExitCode);
      detach(report_killed, **callback, *id, dir, code);
    }
  }
  return json::object();
}

rpc::RpcResult job_run(const json& params, JobTable& table) {
  auto spec = parse_job_spec(params);
  if (!spec) return std::unexpected(spec.error());
  const std::uint64_t timeout = common::non_negative(common::member(params, "timeout_sec")).value_or(runtime::kDefaultTimeoutSec);
  auto outcome = start_job_process(table, *spec, false);
  if (!outcome) return std::unexpected(outcome.error());
  if (std::holds_alternative<AlreadyExists>(*outcome))
    return std::unexpected("job " + spec->job_id + " already exists");
  if (auto* failed = std::get_if<SpawnFailed>(&*outcome)) return json{{"exit_code", failed->exit_code}};

  auto& started = std::get<Started>(*outcome);
  const fs::path dir = started.job_dir;
  auto waited = started.child.wait_timeout(timeout, 0);
  auto end_tree = [&] { proctree::ProcChild ended = std::move(started.child); };
  if (!waited) {
    end_tree();
    // Nothing else would ever record this end, and the entry would keep the
    // table from being empty for the rest of the run.
    record_job_exit(table, dir, kWaitFailedExitCode, nullptr);
    return std::unexpected(waited.error());
  }
  if (!waited->has_value()) {
    table.mark(dir, EntryState::Stopping);
    end_tree();
    record_job_exit(table, dir, proctree::kTerminatedExitCode, nullptr);
    return std::unexpected("command timed out after " + std::to_string(timeout) + "s");
  }
  end_tree();
  record_job_exit(table, dir, **waited, nullptr);
  return json{{"exit_code", optional_json(read_exit_code(dir))}};
}

}  // namespace jobs
