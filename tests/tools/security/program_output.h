#pragma once

// Running a real program from a guard's test, for its output.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace torvik::tools::security {

// What a program writes to its standard output, run with HOME at `home`,
// under a time-out (`limit`).
inline std::optional<std::string> output_of(const std::string& program, std::vector<std::string> args,
                                     const std::string& home,
                                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/timeout";
  options.args = {std::to_string(limit.count()), program};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.cwd = home;
  options.environment =
      std::vector<std::string>{"HOME=" + home, "PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C"};
  options.stdin_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  std::string text;
  if (!out || !out->read_to_end(text)) return std::nullopt;
  auto waited = child->wait(std::chrono::steady_clock::now() + limit + std::chrono::seconds(10));
  if (!waited || waited->kind != platform::WaitResult::Kind::Exited) {
    (void)child->kill_tree();
    return std::nullopt;
  }
  return text;
}

}  // namespace torvik::tools::security
