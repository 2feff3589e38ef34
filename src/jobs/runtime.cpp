#include "jobs/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/files.hpp"
#include "common/params.hpp"
#include "common/paths.hpp"

namespace runtime {

namespace fs = std::filesystem;

namespace {

std::string display_path(const fs::path& path) { return paths::to_forward_slashes(path); }

bool executable_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool private_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

fs::path private_git(const fs::path& runtime_dir) { return runtime_dir / "git" / "bin" / "git"; }
fs::path private_python(const fs::path& runtime_dir) { return runtime_dir / "python" / "bin" / "python3"; }
fs::path cli_script(const fs::path& runtime_dir) { return runtime_dir / "zorbu" / "zorbu.py"; }

ToolEnv tool_env(const fs::path& runtime_dir) {
  return {
      .dirs = {private_git(runtime_dir).parent_path(), private_python(runtime_dir).parent_path()},
      .vars = {{"GIT_CONFIG_NOSYSTEM", "1"},
               {"GIT_TERMINAL_PROMPT", "0"},
               {"GCM_INTERACTIVE", "never"},
               {"PYTHONUTF8", "1"},
               {"PYTHONDONTWRITEBYTECODE", "1"}},
  };
}

userenv::EnvList run_env(userenv::EnvList fresh, const fs::path& runtime_dir, const json& env) {
  ToolEnv tools = tool_env(runtime_dir);
  userenv::apply_env_param(fresh, env);
  userenv::prepend_path(fresh, tools.dirs);
  for (auto& [name, value] : tools.vars) userenv::set_var(fresh, name, value);
  return fresh;
}

userenv::EnvList run_env(const fs::path& runtime_dir, const json& env) {
  return run_env(userenv::fresh_env(), runtime_dir, env);
}

std::optional<fs::path> find_program(std::string_view name, const std::string* path_value,
                                     const fs::path& cwd) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path candidate(name);
    if (candidate.is_relative()) {
      std::error_code ec;
      candidate = fs::absolute(cwd / candidate, ec);
      if (ec) return std::nullopt;
    }
    if (executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  if (!path_value) return std::nullopt;
  std::string_view rest(*path_value);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / name;
      if (executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Resolved resolve_program(userenv::EnvList fresh, const fs::path& runtime_dir,
                         const std::vector<std::string>& argv, const fs::path& cwd, const json& env) {
  userenv::EnvList list = run_env(std::move(fresh), runtime_dir, env);
  const std::string& name = argv.at(0);
  fs::path program;
  if (name == "git" || name == "python3") {
    fs::path candidate = name == "git" ? private_git(runtime_dir) : private_python(runtime_dir);
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec))
      return std::unexpected("bundled " + name + " missing at " + display_path(candidate));
    program = candidate;
  } else {
    auto found = find_program(name, userenv::get_var(list, "PATH"), cwd);
    if (!found) return std::optional<proctree::Command>();
    program = *found;
  }
  return proctree::Command{
      .program = program,
      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
      .cwd = cwd,
      .env = std::move(list),
  };
}

Resolved resolve_program(const fs::path& runtime_dir, const std::vector<std::string>& argv,
                         const fs::path& cwd, const json& env) {
  return resolve_program(userenv::fresh_env(), runtime_dir, argv, cwd, env);
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string shim_text(const fs::path& runtime_dir) {
  ToolEnv tools = tool_env(runtime_dir);
  std::string dirs;
  for (const auto& dir : tools.dirs) {
    if (!dirs.empty()) dirs.push_back(':');
    dirs += dir.string();
  }
  std::string text = "#!/bin/sh\n";
  // An empty PATH would otherwise gain an empty entry: the working folder.
  text += "export PATH=" + shell_quote(dirs) + "\"${PATH:+:$PATH}\"\n";
  for (const auto& [name, value] : tools.vars) text += "export " + name + "=" + shell_quote(value) + "\n";
  text += "exec " + shell_quote(private_python(runtime_dir).string()) + " " +
          shell_quote(cli_script(runtime_dir).string()) + " \"$@\"\n";
  return text;
}

std::expected<void, std::string> write_cmd_shim(const fs::path& runtime_dir, const fs::path& bin_dir) {
  if (auto made = common::make_private_dir(bin_dir); !made) return std::unexpected(made.error().text());
  fs::path shim = bin_dir / "zorbu";
  std::string text = shim_text(runtime_dir);
  // Unchanged since the last start: a rewrite would only cost a sync.
  struct stat st {};
  if (::stat(shim.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755) {
    if (auto old = common::read_file(shim); old && *old == text) return {};
  }
  if (auto written = common::write_file_replacing(shim, text, 0755); !written)
    return std::unexpected(written.error().text());
  // The file was created under the umask; the command must stay runnable.
  if (::chmod(shim.c_str(), 0755) != 0) return std::unexpected(common::os_error_text(errno));
  return {};
}

std::expected<std::vector<std::string>, std::string> argv_param(const json& params) {
  const json& argv = common::member(params, "argv");
  if (!argv.is_array()) return std::unexpected(common::missing_param("argv"));
  std::vector<std::string> out;
  for (const auto& item : argv) {
    if (!item.is_string()) return std::unexpected("argv must be strings");
    out.push_back(item.get<std::string>());
  }
  if (out.empty()) return std::unexpected("empty argv");
  return out;
}

std::uint64_t timeout_param(const json& params) {
  return common::non_negative(common::member(params, "timeout_sec")).value_or(kDefaultTimeoutSec);
}

std::expected<fs::path, std::string> make_private_dir(const fs::path& base) {
  // One folder per user; if someone else holds that name, a fresh one.
  fs::path mine = base / ("zorbu-" + std::to_string(::geteuid()));
  if ((::mkdir(mine.c_str(), 0700) == 0 || errno == EEXIST) && private_dir(mine)) return mine;
  std::string pattern = (base / "zorbu-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected("cannot write script " + display_path(mine) + ": " + common::os_error_text(errno));
  return fs::path(pattern);
}

std::expected<fs::path, std::string> exec_script_dir() {
  static std::mutex mutex;
  static fs::path chosen;
  std::lock_guard lock(mutex);
  if (!chosen.empty() && private_dir(chosen)) return chosen;
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  auto made = make_private_dir(ec ? fs::path("/tmp") : base);
  if (made) chosen = *made;
  return made;
}

std::expected<fs::path, std::string> exec_script_path() {
  auto dir = exec_script_dir();
  if (!dir) return std::unexpected(dir.error());
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return *dir / ("zorbu-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + ".sh");
}

std::expected<proctree::Command, std::string> script_command(std::string_view command_text,
                                                             const fs::path& script, const fs::path& cwd,
                                                             userenv::EnvList env, ScriptWrite mode) {
  auto fail = [&](int code) {
    return std::unexpected("cannot write script " + display_path(script) + ": " + common::os_error_text(code));
  };
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mode == ScriptWrite::Exclusive ? O_EXCL : O_TRUNC);
  common::UniqueFd fd(::open(script.c_str(), flags, 0600));
  if (!fd) return fail(errno);
  // The command is the user's: for the owner only, whatever the umask.
  if (::fchmod(fd.get(), 0600) != 0 || !common::write_all(fd.get(), command_text) || ::close(fd.release()) != 0)
    return fail(errno);

  // bash would run BASH_ENV's file before the script.
  std::erase_if(env, [](const auto& pair) { return pair.first == "BASH_ENV"; });
  return proctree::Command{
      .program = "/bin/bash",
      .args = {"--noprofile", "--norc", script.string()},
      .cwd = cwd,
      .env = std::move(env),
  };
}

json run_output_json(const proctree::RunOutput& out) {
  return json{{"duration_ms", out.duration_ms}, {"exit_code", out.exit_code}, {"stdout", out.output}};
}

rpc::RpcResult run(const fs::path& runtime_dir, const json& params, const fs::path& workspace_root) {
  if (auto ok = common::refuse_nul(params); !ok) return std::unexpected(ok.error());
  auto argv = argv_param(params);
  if (!argv) return std::unexpected(argv.error());
  fs::path cwd = paths::cwd_param(params, workspace_root);
  auto command = resolve_program(runtime_dir, *argv, cwd, common::member(params, "env"));
  if (!command) return std::unexpected(command.error());
  if (!*command)
    return json{{"duration_ms", 0}, {"exit_code", 127}, {"stdout", (*argv)[0] + ": command not found"}};
  auto out = proctree::run_captured(std::move(**command), timeout_param(params), 0, true);
  if (!out) return std::unexpected(out.error());
  return run_output_json(*out);
}

rpc::RpcResult exec(const json& params, const fs::path& workspace_root, const fs::path& bin_dir) {
  if (auto ok = common::refuse_nul(params); !ok) return std::unexpected(ok.error());
  const std::string* text = common::text_member(params, "command");
  if (!text) return std::unexpected(common::missing_param("command"));
  userenv::EnvList env = userenv::child_env(common::member(params, "env"), bin_dir);
  auto script = exec_script_path();
  if (!script) return std::unexpected(script.error());
  fs::path cwd = paths::cwd_param(params, workspace_root);
  auto command = script_command(*text, *script, cwd, std::move(env),
                                ScriptWrite::Exclusive);
  rpc::RpcResult result = std::unexpected(command ? std::string() : command.error());
  if (command) {
    auto out = proctree::run_captured(std::move(*command), timeout_param(params), 0, true);
    result = out ? rpc::RpcResult(run_output_json(*out)) : std::unexpected(out.error());
  }
  std::error_code ignored;
  fs::remove(*script, ignored);
  return result;
}

}  // namespace runtime
