// The e2e executable runs the tests, and, started with "--zorbu-app", the
// program itself as the child that the tests drive.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e/app_driver.hpp"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--zorbu-app") == 0) return e2e::child_main(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
