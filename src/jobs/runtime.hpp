#pragma once
// The private runtime (a git and a Python of the program's own, and the
// "zorbu" command-line script), the command shim, and the two synchronous
// command methods: "run" (an argument vector) and "exec" (a bash script).
//
// Runtime layout: runtime/git/bin/git, runtime/python/bin/python3,
// runtime/zorbu/zorbu.py. The shim is bin/zorbu in the data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/rpc_result.hpp"
#include "jobs/proctree.hpp"
#include "jobs/userenv.hpp"

namespace runtime {

std::filesystem::path private_git(const std::filesystem::path& runtime_dir);
std::filesystem::path private_python(const std::filesystem::path& runtime_dir);
std::filesystem::path cli_script(const std::filesystem::path& runtime_dir);

// The private tools' folders (git first, then Python; whether or not the
// programs exist) and the fixed variables every "run" child gets.
struct ToolEnv {
  std::vector<std::filesystem::path> dirs;
  std::vector<std::pair<std::string, std::string>> vars;
};
ToolEnv tool_env(const std::filesystem::path& runtime_dir);

// The environment of "run" and daemons: fresh_env, the call's "env", the
// tool folders first on PATH, then the fixed variables (which win).
userenv::EnvList run_env(const std::filesystem::path& runtime_dir, const json& env);
userenv::EnvList run_env(userenv::EnvList fresh, const std::filesystem::path& runtime_dir,
                         const json& env);

// Executable lookup: an absolute name as it is, a name with '/' against
// `cwd`, any other name along `path_value` (':'-separated). Empty and
// relative PATH entries are skipped, so nothing planted in the working
// folder runs by accident. Only regular files that may be executed count.
std::optional<std::filesystem::path> find_program(std::string_view name, const std::string* path_value,
                                                  const std::filesystem::path& cwd);

// "git" and "python3" mean the private ones ("bundled {} missing at {}" when
// absent); any other argv[0] is looked up on the run environment's PATH.
// A ready command, std::nullopt when not found, or an error text.
using Resolved = std::expected<std::optional<proctree::Command>, std::string>;
Resolved resolve_program(const std::filesystem::path& runtime_dir, const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd, const json& env);
Resolved resolve_program(userenv::EnvList fresh, const std::filesystem::path& runtime_dir,
                         const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                         const json& env);

// Text in single quotes for /bin/sh, any quote inside written as '\''.
std::string shell_quote(std::string_view text);

// The text of bin/zorbu, and writing it (mode 0755, replacing any earlier
// one that differs in text or mode). Start-up records a failure as a "warn"
// entry "install_cli".
std::string shim_text(const std::filesystem::path& runtime_dir);
std::expected<void, std::string> write_cmd_shim(const std::filesystem::path& runtime_dir,
                                                const std::filesystem::path& bin_dir);

// Params of "run", "exec" and "daemon.ensure".
std::expected<std::vector<std::string>, std::string> argv_param(const json& params);
inline constexpr std::uint64_t kDefaultTimeoutSec = 300;
std::uint64_t timeout_param(const json& params);

// The private folder (0700, owned by this user) for "exec" scripts, and a new
// script path in it: "zorbu-{pid}-{ns}.sh". The folder is "zorbu-{uid}" in
// the temporary folder, unless another user holds that name or it is not
// private; then a fresh folder of random name.
std::expected<std::filesystem::path, std::string> make_private_dir(const std::filesystem::path& base);
std::expected<std::filesystem::path, std::string> exec_script_dir();
std::expected<std::filesystem::path, std::string> exec_script_path();

// Writes `command_text` as a bash script at `script` and returns the command
// that runs it: /bin/bash --noprofile --norc SCRIPT, in `cwd`, with `env`
// minus BASH_ENV. Exclusive: the file must not exist yet (O_EXCL), for
// scripts in a shared place; Replace: any earlier file is replaced (a job's
// "cmd.sh"). Error: "cannot write script {}: {}".
enum class ScriptWrite { Replace, Exclusive };
std::expected<proctree::Command, std::string> script_command(std::string_view command_text,
                                                             const std::filesystem::path& script,
                                                             const std::filesystem::path& cwd,
                                                             userenv::EnvList env,
                                                             ScriptWrite mode = ScriptWrite::Replace);

// {"duration_ms", "exit_code", "stdout"}.
json run_output_json(const proctree::RunOutput& out);

// "run": params "argv", "env", "timeout_sec", "cwd" (default: the workspace
// root). A program that is not found answers exit code 127.
rpc::RpcResult run(const std::filesystem::path& runtime_dir, const json& params,
                   const std::filesystem::path& workspace_root);

// "exec": params "command" (bash text), "env", "timeout_sec", "cwd". The
// script is deleted after the run in every case.
rpc::RpcResult exec(const json& params, const std::filesystem::path& workspace_root,
                    const std::filesystem::path& bin_dir);

}  // namespace runtime
