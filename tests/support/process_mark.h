#pragma once

// The mark platform::current_process_mark gives a process, read here on its
// own from /proc, as the tests' oracle: the boot id, ":", and the 22nd field
// of the process's stat line (its start time; the command name before it,
// in parentheses, may hold spaces and parentheses).

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace torvik::testing {

inline std::string proc_process_mark(pid_t pid) {
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(boot_file, boot);
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  const auto close = stat.rfind(')');
  if (boot.empty() || close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n) fields >> field;
  return boot + ":" + field;
}

}  // namespace torvik::testing
