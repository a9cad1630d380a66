#pragma once

// Fixtures for the system tool tests: a look at whether a process still
// runs, waiting for a condition, and reading a whole file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace torvik::tools::system::testing {

// The state letter of a process from /proc ('R', 'S', 'Z', ...), or 0 when
// there is no such process.
inline char process_state(std::uint32_t pid) {
  // Read with plain system calls: the process may be reaped while its file
  // is read, and the read then fails with ESRCH (a stream would throw).
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return 0;
  const std::string_view content(buffer, static_cast<std::size_t>(n));
  auto close_paren = content.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 2 >= content.size()) return 0;
  return content[close_paren + 2];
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
