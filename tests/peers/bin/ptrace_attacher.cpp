// A hostile member's tracer: ptrace_attacher SECONDS PID... attaches to each
// PID (PTRACE_ATTACH, which stops it), prints how many it holds, and keeps
// them for SECONDS (the caller's token, so that it is found afterwards).
#include <sys/ptrace.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int held = 0;
  for (int i = 2; i < argc; ++i)
    if (::ptrace(PTRACE_ATTACH, static_cast<pid_t>(std::atol(argv[i])), nullptr, nullptr) == 0) ++held;
  std::printf("%d\n", held);
  std::fflush(stdout);
  ::sleep(static_cast<unsigned>(std::atol(argv[1])));
  return 0;
}
