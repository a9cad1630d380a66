#pragma once

// Shared pieces of the MCP client tests: the test server program, quick
// connect timings and a wait on a condition with a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/stdio_transport.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::mcp::testing {

inline const std::string kServer = MCP_TEST_SERVER;

// `text` parsed strictly (a test failure and null when it is not JSON).
inline json::Json parse(const std::string& text) {
  auto value = json::parse_strict(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Json();
}

// No start and initialized pauses; the reply and stop limits stay generous.
inline StdioTimings quick_timings() {
  StdioTimings t;
  t.start_delay = std::chrono::milliseconds(0);
  t.initialized_delay = std::chrono::milliseconds(0);
  return t;
}

// Polls `condition` until it holds or `limit` passes; returns whether it
// held.
inline bool wait_for(const std::function<bool()>& condition,
                     std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether process `pid` has gone (or only its zombie is left).
inline bool process_gone(std::uint32_t pid) {
  const std::string stat = torvik::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// The lines of a file.
inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::string text = torvik::testing::read_file(path);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

}  // namespace torvik::mcp::testing
