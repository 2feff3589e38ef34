// "run", "exec", the private runtime and the command shim, with real
// children and a fixture runtime folder whose git and python3 are scripts.
#include "jobs/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/files.hpp"
#include "jobs/daemon.hpp"
#include "jobs/host.hpp"
#include "jobs/job_methods.hpp"
#include "link/rpc.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void write_executable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(common::write_file_replacing(path, text, 0755));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Scripts of this process left in the private folder.
std::vector<fs::path> my_scripts() {
  std::vector<fs::path> out;
  auto dir = runtime::exec_script_dir();
  if (!dir) return out;
  std::string prefix = "zorbu-" + std::to_string(::getpid()) + "-";
  for (const auto& entry : fs::directory_iterator(*dir))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    proctree::init_process();
    runtime_dir = dir / "runtime";
    // The private git and Python say who they are and what they were given.
    write_executable(runtime::private_git(runtime_dir), "#!/bin/sh\necho \"private git $*\"\n");
    write_executable(runtime::private_python(runtime_dir),
                     "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"; echo; echo \"$PATH\"; echo \"$PYTHONUTF8\"\n");
    fs::create_directories(dir / "ws");
  }

  rpc::RpcResult run(json params) { return runtime::run(runtime_dir, params, dir / "ws"); }
  rpc::RpcResult exec(json params) { return runtime::exec(params, dir / "ws", dir / "bin"); }

  TempDir dir;
  fs::path runtime_dir;
};

std::string out_of(const rpc::RpcResult& r) {
  if (!r) return "error: " + r.error();
  return std::to_string(r->at("exit_code").get<int>()) + ":" + r->at("stdout").get<std::string>();
}

TEST_F(Runtime, RunParamErrors) {
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {json::object(), "missing argv"},
      {nullptr, "missing argv"},
      {{{"argv", "ls"}}, "missing argv"},
      {{{"argv", {"ls", 1}}}, "argv must be strings"},
      {{{"argv", json::array()}}, "empty argv"},
  };
  for (const auto& c : cases) EXPECT_EQ(out_of(run(c.params)), "error: " + c.error) << c.params;
}

TEST_F(Runtime, RunNotFoundAnswers127WithoutStarting) {
  auto r = run({{"argv", {"zorbu-no-such-program-anywhere", "x"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(common::dump(*r),
            R"({"duration_ms":0,"exit_code":127,"stdout":"zorbu-no-such-program-anywhere: command not found"})");
}

TEST_F(Runtime, RunExitCodesAndMergedOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string result;
  } cases[] = {
      {{"sh", "-c", "echo a; echo b >&2; echo c"}, "0:a\nb\nc\n"},
      {{"sh", "-c", "exit 3"}, "3:"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "143:"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "137:"},
      {{"printf", "%s|", "two words", "it's", "$HOME"}, "0:two words|it's|$HOME|"},
      {{"pwd"}, "0:" + (dir / "ws").string() + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(out_of(run({{"argv", c.argv}})), c.result) << c.argv[0];
  EXPECT_EQ(out_of(run({{"argv", {"pwd"}}, {"cwd", "/"}})), "0:/\n");
}

TEST_F(Runtime, RunTimeOut) {
  EXPECT_EQ(out_of(run({{"argv", {"sleep", "5"}}, {"timeout_sec", 0}})), "error: command timed out after 0s");
  EXPECT_EQ(out_of(run({{"argv", {"sleep", "5"}}, {"timeout_sec", 1}})), "error: command timed out after 1s");
}

TEST(TimeoutParam, OnlyNonNegativeIntegersCount) {
  struct Case {
    json params;
    std::uint64_t seconds;
  } cases[] = {
      {json::object(), 300},
      {nullptr, 300},
      {{{"timeout_sec", 0}}, 0},
      {{{"timeout_sec", 12}}, 12},
      {{{"timeout_sec", 18446744073709551615ull}}, 18446744073709551615ull},
      {{{"timeout_sec", -5}}, 300},
      {{{"timeout_sec", 2.5}}, 300},
      {{{"timeout_sec", 10.0}}, 300},
      {{{"timeout_sec", "10"}}, 300},
      {{{"timeout_sec", nullptr}}, 300},
      {{{"timeout_sec", true}}, 300},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::timeout_param(c.params), c.seconds) << c.params;
}

TEST_F(Runtime, PrivateToolsWinAndTheirVariablesAreFixed) {
  // Another git first on the user's PATH loses to the private one.
  write_executable(dir / "other/git", "#!/bin/sh\necho other git\n");
  std::string other = (dir / "other").string();
  EXPECT_EQ(out_of(run({{"argv", {"git", "status"}}, {"env", {{"PATH", other}}}})), "0:private git status\n");
  // Any other spelling is an ordinary lookup, with the private folders first.
  write_executable(runtime::private_git(runtime_dir).parent_path() / "Git", "#!/bin/sh\necho Git in runtime\n");
  EXPECT_EQ(out_of(run({{"argv", {"Git"}}, {"env", {{"PATH", other}}}})), "0:Git in runtime\n");
  EXPECT_EQ(out_of(run({{"argv", {"git.exe"}}, {"env", {{"PATH", other}}}})), "127:git.exe: command not found");

  std::string tools = runtime::private_git(runtime_dir).parent_path().string() + ":" +
                      runtime::private_python(runtime_dir).parent_path().string();
  auto r = run({{"argv", {"/bin/sh", "-c", "echo $PATH; echo $PYTHONUTF8 $GIT_TERMINAL_PROMPT $MINE"}},
                {"env", {{"PATH", "X"}, {"PYTHONUTF8", "0"}, {"MINE", "m"}}}});
  EXPECT_EQ(out_of(r), "0:" + tools + ":X\n1 0 m\n");
}

TEST_F(Runtime, MissingPrivateProgramIsAnError) {
  fs::remove(runtime::private_python(runtime_dir));
  EXPECT_EQ(out_of(run({{"argv", {"python3", "-V"}}})),
            "error: bundled python3 missing at " + runtime::private_python(runtime_dir).string());
  // A folder of that name does not count either.
  fs::remove(runtime::private_git(runtime_dir));
  fs::create_directories(runtime::private_git(runtime_dir));
  EXPECT_EQ(out_of(run({{"argv", {"git"}}})),
            "error: bundled git missing at " + runtime::private_git(runtime_dir).string());
}

TEST_F(Runtime, ProgramLookup) {
  fs::path bin = dir / "lookup";
  write_executable(bin / "tool", "#!/bin/sh\n");
  write_executable(dir / "ws/planted", "#!/bin/sh\n");
  ASSERT_TRUE(common::write_file_replacing(bin / "plain", "not executable"));
  fs::create_directories(bin / "folder");
  std::string path = bin.string();
  std::string with_relative = ":.:ws:" + bin.string();
  struct Case {
    std::string name;
    const std::string* path;
    fs::path found;  // empty: not found
  } cases[] = {
      {"tool", &path, bin / "tool"},
      {(bin / "tool").string(), nullptr, bin / "tool"},   // absolute, no PATH needed
      {"ws/planted", nullptr, dir / "ws/planted"},        // with '/': against the working folder's parent
      {"./planted", nullptr, {}},
      {"tool", nullptr, {}},                              // no PATH
      {"plain", &path, {}},
      {"folder", &path, {}},
      {"planted", &with_relative, {}},                    // empty and relative entries are skipped
      {"", &path, {}},
  };
  for (const auto& c : cases) {
    fs::path cwd = c.name == "./planted" ? fs::path("does-not-matter") : dir.path();
    auto found = runtime::find_program(c.name, c.path, cwd);
    EXPECT_EQ(found.value_or(fs::path()), c.found) << c.name;
  }
  // The real cwd case: "./planted" inside the workspace.
  EXPECT_EQ(runtime::find_program("./planted", nullptr, dir / "ws").value_or(""), dir / "ws/./planted");
}

TEST_F(Runtime, ShimRunsThePrivatePythonWithQuotedPaths) {
  // Quotes, dollars and blanks in the runtime path must reach sh unchanged.
  fs::path odd = dir / "it's a $HOME `x` \"dir\"" / "runtime";
  write_executable(runtime::private_python(odd),
                   "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"; echo; echo \"$PATH\"; echo \"$PYTHONUTF8\"\n");
  fs::path bin = dir / "data/bin";
  ASSERT_TRUE(runtime::write_cmd_shim(odd, bin));
  // A later start puts back a shim that was changed or lost its mode.
  ASSERT_TRUE(common::write_file_replacing(bin / "zorbu", "changed", 0600));
  ASSERT_TRUE(runtime::write_cmd_shim(odd, bin));
  EXPECT_EQ(mode_of(bin / "zorbu"), 0755u);
  ASSERT_EQ(::chmod((bin / "zorbu").c_str(), 0644), 0);
  ASSERT_TRUE(runtime::write_cmd_shim(odd, bin));
  EXPECT_EQ(mode_of(bin / "zorbu"), 0755u);

  std::string git_dir = runtime::private_git(odd).parent_path().string();
  std::string py_dir = runtime::private_python(odd).parent_path().string();
  auto q = runtime::shell_quote;
  EXPECT_EQ(*common::read_file(bin / "zorbu"),
            "#!/bin/sh\n"
            "export PATH=" + q(git_dir + ":" + py_dir) + "\"${PATH:+:$PATH}\"\n"
            "export GIT_CONFIG_NOSYSTEM='1'\n"
            "export GIT_TERMINAL_PROMPT='0'\n"
            "export GCM_INTERACTIVE='never'\n"
            "export PYTHONUTF8='1'\n"
            "export PYTHONDONTWRITEBYTECODE='1'\n"
            "exec " + q(runtime::private_python(odd).string()) + " " + q(runtime::cli_script(odd).string()) +
            " \"$@\"\n");

  proctree::Command command{.program = bin / "zorbu", .args = {"a", "b c", "$d"}, .env = userenv::process_env()};
  userenv::set_var(command.env, "PATH", "/usr/bin:/bin");
  auto out = proctree::run_captured(std::move(command), 30, 0, true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output, runtime::private_python(odd).string() + "|" + runtime::cli_script(odd).string() +
                             "|a|b c|$d|\n" + git_dir + ":" + py_dir + ":/usr/bin:/bin\n1\n");
}

TEST(ShellQuote, Table) {
  struct Case {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it'\\''s'"},
      {"$HOME `x` \"y\" \\", "'$HOME `x` \"y\" \\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::shell_quote(c.text), c.quoted);
}

TEST_F(Runtime, ShimFolderThatCannotBeMadeIsAnError) {
  ASSERT_TRUE(common::write_file_replacing(dir / "file", "x"));
  auto written = runtime::write_cmd_shim(runtime_dir, dir / "file/bin");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
}

TEST_F(Runtime, ExecExitCodes) {
  struct Case {
    const char* command;
    int code;
  } cases[] = {
      {"", 0},
      {"exit 7", 7},
      {"echo hi; sh -c 'exit 3'", 3},  // the last native program
      {"cd /nonexistent-folder", 1},   // a failing built-in
      {"false; true", 0},
      {"kill -TERM $$", 143},
  };
  for (const auto& c : cases) {
    auto r = exec({{"command", c.command}});
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    EXPECT_EQ(r->at("exit_code"), c.code) << c.command;
  }
}

TEST_F(Runtime, ExecOutputEnvironmentAndFolder) {
  // BASH_ENV would run its file first; it must be dropped.
  write_executable(dir / "bash_env", "echo SOURCED\n");
  auto r = exec({{"command", "echo out; echo err >&2; echo \"${PATH%%:*}\"; pwd; echo \"$MINE\"\necho 你好"},
                 {"env", {{"MINE", "m"}, {"BASH_ENV", (dir / "bash_env").string()}, {"N", 5}}},
                 {"cwd", (dir / "ws").string()}});
  EXPECT_EQ(out_of(r), "0:out\nerr\n" + (dir / "bin").string() + "\n" + (dir / "ws").string() + "\nm\n你好\n");
}

TEST_F(Runtime, ExecScriptIsPrivateAndNeverLeftBehind) {
  auto r = exec({{"command", "stat -c '%a %U' \"$0\" \"$(dirname \"$0\")\"; basename \"$0\""}});
  ASSERT_TRUE(r) << r.error();
  std::string name = "zorbu-" + std::to_string(::getpid()) + "-";
  std::string out = r->at("stdout");
  EXPECT_TRUE(out.starts_with("600 ")) << out;
  EXPECT_NE(out.find("\n700 "), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + name), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(".sh\n")) << out;

  EXPECT_EQ(out_of(exec({{"command", "exit 9"}})), "9:");
  EXPECT_EQ(out_of(exec({{"command", "sleep 5"}, {"timeout_sec", 0}})), "error: command timed out after 0s");
  EXPECT_EQ(out_of(exec({{"command", "x"}, {"cwd", "/nonexistent-folder"}})),
            "error: No such file or directory (os error 2)");
  EXPECT_TRUE(my_scripts().empty());
}

TEST_F(Runtime, ExecParamErrors) {
  for (json params : {json::object(), json{{"command", 5}}, json{{"command", nullptr}}, json(nullptr)})
    EXPECT_EQ(out_of(exec(params)), "error: missing command") << params;
  EXPECT_TRUE(my_scripts().empty());
}

TEST_F(Runtime, ScriptWritingRefusesLinksAndPlantedFiles) {
  fs::path target = dir / "target";
  ASSERT_TRUE(common::write_file_replacing(target, "keep"));
  fs::create_symlink(target, dir / "link.sh");
  ASSERT_TRUE(common::write_file_replacing(dir / "planted.sh", "planted"));
  struct Case {
    fs::path script;
    runtime::ScriptWrite mode;
    std::string error;
  } cases[] = {
      {dir / "link.sh", runtime::ScriptWrite::Replace, "Too many levels of symbolic links (os error 40)"},
      {dir / "link.sh", runtime::ScriptWrite::Exclusive, "File exists (os error 17)"},
      {dir / "planted.sh", runtime::ScriptWrite::Exclusive, "File exists (os error 17)"},
      {dir / "missing/x.sh", runtime::ScriptWrite::Replace, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto command = runtime::script_command("echo", c.script, dir.path(), {}, c.mode);
    ASSERT_FALSE(command) << c.script;
    EXPECT_EQ(command.error(), "cannot write script " + c.script.string() + ": " + c.error);
  }
  EXPECT_EQ(*common::read_file(target), "keep");
  EXPECT_EQ(*common::read_file(dir / "planted.sh"), "planted");

  // Replace writes over an earlier script (a job's "cmd.sh"), without a BOM.
  auto command = runtime::script_command("echo new", dir / "planted.sh", dir.path(), {{"BASH_ENV", "x"}, {"A", "1"}});
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(*common::read_file(dir / "planted.sh"), "echo new");
  EXPECT_EQ(command->program, "/bin/bash");
  EXPECT_EQ(command->args, (std::vector<std::string>{"--noprofile", "--norc", (dir / "planted.sh").string()}));
  EXPECT_EQ(command->env, (userenv::EnvList{{"A", "1"}}));
}

TEST_F(Runtime, PrivateFolderIsNotTakenFromAnotherOwner) {
  fs::path base = dir / "tmp";
  fs::create_directories(base);
  fs::path mine = base / ("zorbu-" + std::to_string(::geteuid()));
  auto first = runtime::make_private_dir(base);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, mine);
  EXPECT_EQ(mode_of(mine), 0700u);
  EXPECT_EQ(runtime::make_private_dir(base).value_or(""), mine);  // reused

  // Opened up, or replaced by a link: a fresh folder instead.
  ::chmod(mine.c_str(), 0755);
  auto opened = runtime::make_private_dir(base);
  ASSERT_TRUE(opened);
  EXPECT_NE(*opened, mine);
  EXPECT_EQ(mode_of(*opened), 0700u);
  fs::remove(mine);
  fs::create_directory_symlink(*opened, mine);
  auto linked = runtime::make_private_dir(base);
  ASSERT_TRUE(linked);
  EXPECT_NE(*linked, mine);
}

TEST_F(Runtime, DispatcherServesRunAndExecWithTheHostsFolders) {
  auto host = std::make_shared<host::Host>(runtime_dir, dir / "bin");
  auto call = [&](std::string_view method, const json& params) {
    return out_of(rpc::dispatch_rpc(method, params, dir / "ws", host));
  };
  EXPECT_EQ(call("run", {{"argv", {"git", "log"}}}), "0:private git log\n");
  EXPECT_EQ(call("run", {{"argv", {"pwd"}}}), "0:" + (dir / "ws").string() + "\n");
  EXPECT_EQ(call("exec", {{"command", "echo \"${PATH%%:*}\"; pwd; exit 4"}}),
            "4:" + (dir / "bin").string() + "\n" + (dir / "ws").string() + "\n");
  EXPECT_EQ(call("exec", {{"command", 1}}), "error: missing command");
}

// A NUL byte would end a text early at the system call, or split it in two
// in the keeper's request: every method that starts a process, names a path
// or keeps records refuses such a text whole, and does nothing.
TEST_F(Runtime, EveryCommandMethodRefusesTextsWithANulByte) {
  auto host = std::make_shared<host::Host>(runtime_dir, dir / "bin");
  const std::string nul("\0", 1), ws = (dir / "ws").string(), marker = (dir / "marker").string();
  const std::string log = (dir / "logs" / "x.log").string();
  const json job{{"workspace", ws}, {"job_id", "j"}, {"command", "touch " + marker}};
  const json daemon{{"workspace", ws}, {"name", "d"}, {"argv", {"sh", "-c", "touch " + marker + "; sleep 60"}},
                    {"log_path", log}, {"fingerprint", "f"}};
  const json touch{{"argv", {"touch", marker}}};
  auto with = [](json p, const json& patch) {
    p.update(patch);
    return p;
  };
  const struct {
    std::string method;
    json params;
  } cases[] = {
      {"run", {{"argv", {"touch" + nul + "x", marker}}}},  // split, it would touch "x" and the marker
      {"run", {{"argv", {"touch", marker + nul + "x"}}}},
      {"run", with(touch, {{"env", {{"A", "1" + nul + "B=2"}}}})},
      {"run", with(touch, {{"env", {{"A" + nul + "B", "1"}}}})},
      {"run", with(touch, {{"cwd", ws + nul + "x"}})},
      {"exec", {{"command", "touch " + marker}, {"env", {{"A", nul}}}}},
      {"exec", {{"command", "touch " + marker}, {"cwd", ws + nul}}},
      {"job.start", with(job, {{"workspace", ws + nul + "x"}})},
      {"job.start", with(job, {{"job_id", "j" + nul}})},
      {"job.start", with(job, {{"cwd", ws + nul}})},
      {"job.start", with(job, {{"env", {{"A", "1" + nul + "B=2"}}}})},
      {"job.run", with(job, {{"env", {{"A" + nul, "1"}}}})},
      {"job.tail", {{"workspace", ws + nul}, {"job_id", "j"}}},
      {"job.exit", {{"workspace", ws}, {"job_id", "j" + nul}}},
      {"job.kill", {{"workspace", ws + nul + "x"}, {"job_id", "j"}}},
      {"job.meta", {{"workspace", ws}, {"job_ids", {"j" + nul}}}},
      {"daemon.ensure", with(daemon, {{"log_path", log + nul + ".txt"}})},
      {"daemon.ensure", with(daemon, {{"argv", {"sh" + nul, "-c", "touch " + marker}}})},
      {"daemon.ensure", with(daemon, {{"env", {{"A", nul}}}})},
      {"services.sync", {{"workspace", ws}, {"services", {{{"name", "s"}, {"command", "c"}, {"cwd", "." + nul}}}}}},
      {"services.sync", {{"workspace", ws}, {"services", {{{"name", "s"}, {"command", "c"}, {"cwd", "."}, {"env", {{"A", nul}}}}}}}},
  };
  for (const auto& c : cases) {
    auto r = rpc::dispatch_rpc(c.method, c.params, dir / "ws", host);
    EXPECT_EQ(r ? std::string("answered") : r.error(), "Invalid argument (os error 22)") << c.method << " " << c.params.dump();
  }
  // "run" and "exec" end before they answer; a job, service or daemon makes
  // its folder or log before its process starts, so none of them ran.
  EXPECT_TRUE(host->daemons.empty());
  daemons::stop_all_daemons(host->daemons);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "logs"));
  EXPECT_FALSE(fs::exists(dir / ".zorbu"));
  EXPECT_TRUE(host->jobs->empty());
}

}  // namespace
