#pragma once

// The mark platform::current_process_mark gives a process, read here on its
// own from /proc, as the tests' oracle: the boot id, ":", the 22nd field of
// the process's stat line (its start time; the command name before it, in
// parentheses, may hold spaces and parentheses), ":" and the inode number of
// its process-id namespace.

#include <sys/stat.h>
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
  struct stat ns {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns) != 0) return {};
  return boot + ":" + field + ":" + std::to_string(ns.st_ino);
}

// `mark` with another start time: the mark of a later process given the
// same id.
inline std::string mark_of_another_start(const std::string& mark) {
  const auto second = mark.find(':', mark.find(':') + 1);
  return second == std::string::npos ? mark + "1" : mark.substr(0, second) + "1" + mark.substr(second);
}

// `mark` as taken in another process-id namespace.
inline std::string mark_in_another_namespace(const std::string& mark) { return mark + "1"; }

}  // namespace torvik::testing
