// zorbu-desktop: the program's entry.
#include <cstdio>
#include <unistd.h>

#include "lib.hpp"

int main(int argc, char** argv) {
  int code = lib::run(argc, argv);
  // Background threads may still hold work at this point; the exit stops
  // have run, so end here without running static destructors under them.
  std::fflush(nullptr);
  _exit(code);
}
