#include <cstdio>

#include "sandbox/worker.h"

// A process started as a sandbox worker serves its parent and nothing else.
// The front ends and mode dispatch are not assembled yet; until they are, the
// program only says so.
int main() {
  if (torvik::sandbox::is_sandbox_worker_start()) return torvik::sandbox::run_sandbox_worker_main();
  std::fputs("juvo: the program is not assembled yet\n", stderr);
  return 1;
}
