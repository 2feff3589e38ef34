// Owns one process tree and waits to be killed: tree_owner SCRIPT runs
// /bin/bash -c SCRIPT in a tree, prints "started" and sleeps. Tests SIGKILL it
// to show that a tree ends with the program that owns it.
#include <unistd.h>

#include <cstdio>

#include "jobs/proctree.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  proctree::init_process();
  proctree::Command command{.program = "/bin/bash", .args = {"-c", argv[1]}, .env = userenv::process_env()};
  auto child = proctree::spawn_in_job(std::move(command));
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
