// zorbu-desktop: the program's entry.
#include <unistd.h>

#include <cstdio>

#include "jobs/proctree.hpp"
#include "shell/lib.hpp"

int main(int argc, char** argv) {
  // Before any thread or descriptor exists: SIGPIPE ignored, 0-2 held open.
  proctree::init_process();
  int code = lib::run(argc, argv);
  // Background threads may still hold work at this point; the exit stops
  // have run, so end here without running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
