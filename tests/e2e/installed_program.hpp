#pragma once
// Starting an installed copy of the program as a user would, with a home
// folder of its own and its output discarded.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peers/support.hpp"

extern char** environ;

namespace e2e {

// Starts `program` with a home of its own; its pid.
inline pid_t start_installed_program(const std::filesystem::path& program, const testing_support::TempDir& home) {
  for (const char* d : {"run", "data", "config", "cache"}) std::filesystem::create_directories(home / d);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!kv.starts_with("HOME=") && !kv.starts_with("XDG_")) env.push_back(kv);
  }
  for (auto kv : {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                  "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                  "XDG_CACHE_HOME=" + (home / "cache").string(), std::string("NO_AT_BRIDGE=1")})
    env.push_back(kv);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = program.string();
  std::vector<char*> argv = {exe.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&quiet);
  return pid;
}

}  // namespace e2e
