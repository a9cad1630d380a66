// The sandbox tests' program is also the worker its tests start: started
// with TORVIK_SANDBOX_WORKER=1 it serves requests instead of running tests.
// Started with --escape-probe, it is a small program the escape tests run
// inside a worker (see escape_probe.h).

#include <gtest/gtest.h>

#include <string_view>

#include "escape_probe.h"
#include "sandbox/worker.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == torvik::sandbox::kEscapeProbeFlag) {
    return torvik::sandbox::run_escape_probe(argc - 2, argv + 2);
  }
  if (torvik::sandbox::is_sandbox_worker_start()) return torvik::sandbox::run_sandbox_worker_main();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
