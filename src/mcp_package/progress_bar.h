#pragma once

// The download progress bar: one line on standard error, redrawn in place,
// only when standard error is a terminal. The line reads
//   [00:01:02] [#########>------------------------------] 1.50 MiB/5.00 MiB (3s)
// with the elapsed time, 40 cells of '#' (done), '>' (head) and '-' (rest;
// the done part cyan, the rest blue on a terminal), bytes done and total in
// binary units and the estimated time left in seconds.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace torvik::mcp_package {

// "512 B", "1.50 KiB", "1.50 MiB", ... (two decimals from KiB up).
std::string format_binary_bytes(std::uint64_t bytes);

// The bar line for `position` of `total` bytes after `elapsed`, without
// colour codes unless `colour`. A total of 0 draws a full bar; a position
// beyond the total counts as the total.
std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t position, std::uint64_t total,
                          bool colour = false);

// One thread at a time.
class ProgressBar {
 public:
  // Nothing is drawn until the position is first set or the bar finished.
  explicit ProgressBar(std::uint64_t total, std::FILE* stream = stderr);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Moves to `position` bytes; redraws at most every 100 ms.
  void set_position(std::uint64_t position);
  // Draws the bar full one last time and ends its line.
  void finish();

 private:
  void draw(std::uint64_t position);

  std::uint64_t total_;
  std::FILE* stream_;
  bool terminal_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  std::uint64_t position_ = 0;
};

}  // namespace torvik::mcp_package
