#include "mcp_package/progress_bar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace torvik::mcp_package {
namespace {

using std::chrono::milliseconds;

TEST(ProgressBar, BinaryByteUnits) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (auto [bytes, text] : std::vector<Case>{{0, "0 B"},
                                              {1023, "1023 B"},
                                              {1024, "1.00 KiB"},
                                              {1536, "1.50 KiB"},
                                              {1572864, "1.50 MiB"},
                                              {5368709120ULL, "5.00 GiB"},
                                              {UINT64_MAX, "16.00 EiB"}}) {
    EXPECT_EQ(format_binary_bytes(bytes), text) << bytes;
  }
}

TEST(ProgressBar, Lines) {
  const std::string dashes(40, '-');
  const std::string hashes(40, '#');
  struct Case {
    const char* label;
    milliseconds elapsed;
    std::uint64_t position;
    std::uint64_t total;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"start", milliseconds(0), 0, 1048576, "[00:00:00] [" + dashes + "] 0 B/1.00 MiB (0s)"},
      {"quarter after 62 s", milliseconds(62000), 262144, 1048576,
       "[00:01:02] [" + std::string(10, '#') + ">" + std::string(29, '-') + "] 256.00 KiB/1.00 MiB (186s)"},
      {"one byte", milliseconds(1000), 1, 1000,
       "[00:00:01] [>" + std::string(39, '-') + "] 1 B/1000 B (999s)"},
      {"done", milliseconds(3723000), 1048576, 1048576, "[01:02:03] [" + hashes + "] 1.00 MiB/1.00 MiB (0s)"},
      {"beyond the total", milliseconds(1000), 3000, 1000,
       "[00:00:01] [" + hashes + "] 2.93 KiB/1000 B (0s)"},
      {"total zero", milliseconds(0), 0, 0, "[00:00:00] [" + hashes + "] 0 B/0 B (0s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.elapsed, c.position, c.total), c.line) << c.label;
  EXPECT_EQ(progress_line(milliseconds(0), 0, 10, true),
            "[00:00:00] [\x1b[36m\x1b[34m" + dashes + "\x1b[0m] 0 B/10 B (0s)");
}

TEST(ProgressBar, NothingIsDrawnOnAStreamThatIsNoTerminal) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    ProgressBar bar(100, file);
    bar.set_position(50);
    bar.finish();
  }
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);
}

}  // namespace
}  // namespace torvik::mcp_package
