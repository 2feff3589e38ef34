#include "jobs/daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/params.hpp"
#include "common/path_components.hpp"
#include "common/paths.hpp"
#include "common/unique_fd.hpp"
#include "jobs/job_files.hpp"
#include "jobs/runtime.hpp"

namespace daemons {

namespace fs = std::filesystem;

namespace {

std::expected<common::UniqueFd, std::string> open_append(const fs::path& path) {
  // Without blocking: a FIFO nobody reads would hold the daemon table for
  // good; it fails at once instead ("No such device or address").
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return std::unexpected(common::os_error_text(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(common::os_error_text(errno));
  return fd;
}

}  // namespace

rpc::RpcResult daemon_ensure(host::Host& host, const json& params) {
  if (auto ok = common::refuse_nul(params); !ok) return std::unexpected(ok.error());
  auto workspace = paths::path_param(params, "workspace");
  if (!workspace) return std::unexpected(workspace.error());
  auto name = common::text_param(params, "name");
  if (!name) return std::unexpected(name.error());
  auto argv = runtime::argv_param(params);
  if (!argv) return std::unexpected(argv.error());
  const fs::path cwd = paths::cwd_param(params, *workspace);
  auto log_path = paths::path_param(params, "log_path");
  if (!log_path) return std::unexpected(log_path.error());
  auto fingerprint = common::text_param(params, "fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const json env = common::member(params, "env");

  // Every spelling of the folder names the same daemon.
  const host::DaemonTable::Key key{common::normal_path(paths::to_forward_slashes(*workspace)), *name};
  return host.daemons.locked([&](host::DaemonTable::Records& records) -> rpc::RpcResult {
    if (auto it = records.find(key); it != records.end()) {
      if (it->second.fingerprint == *fingerprint) {
        auto status = it->second.child.try_wait();
        if (status && !status->has_value()) return json{{"restarted", false}};
      }
      // Dropping the record ends the old tree (137) without waiting here.
      records.erase(it);
    }

    auto resolved = runtime::resolve_program(host.runtime_dir, *argv, cwd, env);
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->has_value()) return std::unexpected(argv->front() + ": command not found");
    proctree::Command command = std::move(**resolved);

    if (fs::path parent = log_path->parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(common::os_error_text(ec.value()));
    }
    auto out = open_append(*log_path);
    if (!out) return std::unexpected(out.error());
    auto err = open_append(*log_path);
    if (!err) return std::unexpected(err.error());
    command.stdin_fd = common::UniqueFd();
    command.stdout_fd = std::move(*out);
    command.stderr_fd = std::move(*err);

    auto child = proctree::spawn_in_job(std::move(command));
    if (!child) return std::unexpected(child.error());
    auto waited = child->wait_timeout(static_cast<std::uint64_t>(kStartCheck.count()), 0);
    if (!waited) return std::unexpected(waited.error());
    if (!waited->has_value()) {
      records.emplace(key, host::DaemonRecord{std::move(*child), *fingerprint});
      return json{{"restarted", true}};
    }
    std::string text = "daemon " + *name + " exited right after start (exit code " + std::to_string(**waited) + "):\n";
    const auto lines = jobs::tail_lines(*log_path, 20);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += lines[i];
    }
    return std::unexpected(std::move(text));
  });
}

void stop_all_daemons(host::DaemonTable& table) {
  auto taken = table.take_all();
  for (auto& [key, record] : taken) record.child.job().terminate();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& [key, record] : taken) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    (void)record.child.wait_timeout(static_cast<std::uint64_t>(left.count() / 1000),
                                    static_cast<std::uint32_t>((left.count() % 1000) * 1000000));
  }
}

}  // namespace daemons
