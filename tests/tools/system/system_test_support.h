#pragma once

// Fixtures for the system tool tests: a look at whether a process still
// runs, waiting for a condition, and reading a whole file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace torvik::tools::system::testing {

// The state letter of a process from /proc ('R', 'S', 'Z', ...), or 0 when
// there is no such process.
inline char process_state(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return 0;
  return content[close + 2];
}

// True while the process runs (exists and is not a zombie).
inline bool process_running(std::uint32_t pid) {
  char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// True while the process has ended but has not been reaped.
inline bool process_is_zombie(std::uint32_t pid) { return process_state(pid) == 'Z'; }

// Waits (up to `limit`) until `condition` holds; returns whether it did.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Reads a whole file ("" when missing).
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace torvik::tools::system::testing
