// The window command tests' program is also the sandbox worker its tests
// start: started as a worker it serves requests instead of running tests.

#include <gtest/gtest.h>

#include "sandbox/worker.h"

int main(int argc, char** argv) {
  if (torvik::sandbox::is_sandbox_worker_start()) return torvik::sandbox::run_sandbox_worker_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
