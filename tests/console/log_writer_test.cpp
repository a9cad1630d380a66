#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "utils/log.h"

namespace torvik::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

TEST(LogFileWriter, OneUserOnlyFilePerUtcDayAllKept) {
  testing::TempHome home;
  fs::path folder = home.root() / "logs" / "nested";
  auto writer = start_file_writer({folder.string(), "juvo.log", 1000});
  ASSERT_TRUE(writer) << writer.error().to_string();
  const sys_days day = year{2026} / March / 27;
  EXPECT_TRUE(queue_line(**writer, day + hours(23) + minutes(59), "late on the 27th"));
  EXPECT_TRUE(queue_line(**writer, day + days(1), "midnight UTC starts the 28th"));
  EXPECT_TRUE(queue_line(**writer, day + hours(12), "back on the 27th"));
  ASSERT_TRUE(wait_written(**writer, seconds(10)));

  EXPECT_EQ(testing::read_file(folder / "juvo.log.2026-03-27"), "late on the 27th\nback on the 27th\n");
  EXPECT_EQ(testing::read_file(folder / "juvo.log.2026-03-28"), "midnight UTC starts the 28th\n");
  for (const char* name : {"juvo.log.2026-03-27", "juvo.log.2026-03-28"}) {
    EXPECT_EQ(fs::status(folder / name).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << name;
  }
}

TEST(LogFileWriter, AFullQueueDropsNewLinesInsteadOfWaiting) {
  testing::TempHome home;
  auto writer = start_file_writer({home.root().string(), "burst.log", 4});
  ASSERT_TRUE(writer) << writer.error().to_string();
  const auto now = system_clock::now();
  std::size_t accepted = 0;
  constexpr std::size_t kBurst = 100000;
  for (std::size_t i = 0; i < kBurst; ++i) accepted += queue_line(**writer, now, "line") ? 1 : 0;
  ASSERT_TRUE(wait_written(**writer, seconds(30)));
  EXPECT_GT(dropped_lines(**writer), 0u);
  EXPECT_EQ(accepted + dropped_lines(**writer), kBurst);
  std::string file = testing::read_file(
      home.root() / ("burst.log." + fmt::format("{:%Y-%m-%d}", fmt::gmtime(system_clock::to_time_t(now)))));
  EXPECT_EQ(count_lines(file), accepted);
}

TEST(LogFileWriter, AnUnopenableFileIsAnError) {
  testing::TempHome home;
  testing::write_file(home.root() / "not_a_folder", "x");
  EXPECT_FALSE(start_file_writer({(home.root() / "not_a_folder").string(), "juvo.log", 10}));
}

}  // namespace
}  // namespace torvik::log
