#include "mcp_package/progress_bar.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/terminal.h"

namespace torvik::mcp_package {

namespace {

constexpr int kCells = 40;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

std::string format_binary_bytes(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string progress_line(std::chrono::milliseconds elapsed, std::uint64_t position, std::uint64_t total,
                          bool colour) {
  std::uint64_t done = std::min(position, total);
  double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  int filled = std::clamp(static_cast<int>(fraction * kCells), 0, kCells);
  bool head = fraction > 0.0 && filled < kCells;
  std::string done_part(static_cast<std::size_t>(filled), '#');
  std::string rest;
  if (head) rest += '>';
  rest.append(static_cast<std::size_t>(kCells - filled - (head ? 1 : 0)), '-');

  long long seconds = elapsed.count() / 1000;
  std::uint64_t eta = 0;
  if (done > 0 && done < total && elapsed.count() > 0) {
    double per_ms = static_cast<double>(done) / static_cast<double>(elapsed.count());
    eta = static_cast<std::uint64_t>(static_cast<double>(total - done) / per_ms / 1000.0);
  }
  std::string bar = colour ? fmt::format("\x1b[36m{}\x1b[34m{}\x1b[0m", done_part, rest) : done_part + rest;
  return fmt::format("[{:02}:{:02}:{:02}] [{}] {}/{} ({}s)", seconds / 3600, seconds / 60 % 60, seconds % 60,
                     bar, format_binary_bytes(position), format_binary_bytes(total), eta);
}

ProgressBar::ProgressBar(std::uint64_t total, std::FILE* stream)
    : total_(total),
      stream_(stream),
      terminal_(stream != nullptr && platform::is_terminal(stream)),
      start_(std::chrono::steady_clock::now()) {}

void ProgressBar::set_position(std::uint64_t position) {
  position_ = position;
  if (!terminal_ || finished_) return;
  auto now = std::chrono::steady_clock::now();
  if (last_draw_ && now - *last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw(position);
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  if (!terminal_) return;
  draw(total_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

void ProgressBar::draw(std::uint64_t position) {
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  std::string line = progress_line(elapsed, position, total_, true);
  std::fprintf(stream_, "\r%s\x1b[K", line.c_str());
  std::fflush(stream_);
}

}  // namespace torvik::mcp_package
