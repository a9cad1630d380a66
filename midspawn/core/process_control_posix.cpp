// The Linux stand-in for elevation and process termination.

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "process_control.h"

namespace torvik::midspawn {

bool is_elevated() { return ::geteuid() == 0; }

bool kill_process(std::uint32_t pid) {
  if (pid == 0 || pid > 2147483647U) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace torvik::midspawn
