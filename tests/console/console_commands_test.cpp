#include "console/console_commands.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/interactive_console.h"
#include "support/temp_home.h"
#include "utils/display_width.h"

namespace torvik::console {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(ConsoleCommandText, RelativeTimes) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "刚刚"},       {1, "1秒前"},        {59, "59秒前"},   {60, "1分钟前"},          {3599, "59分钟前"},
      {3600, "1小时前"}, {86399, "23小时前"}, {86400, "1天前"}, {86400 * 400, "400天前"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_relative_time(seconds), text) << seconds;
}

TEST(ConsoleCommandText, PaddingCountsTerminalColumns) {
  EXPECT_EQ(pad_right("ab", 4), "ab  ");
  EXPECT_EQ(pad_left("ab", 4), "  ab");
  EXPECT_EQ(pad_right("消息数", 8), "消息数  ");  // three wide characters: six columns
  EXPECT_EQ(pad_left("消息数", 6), "消息数");
  EXPECT_EQ(pad_left("toolong", 3), "toolong");
  EXPECT_EQ(pad_right("e\xCC\x81", 2), "e\xCC\x81 ");  // a combining accent takes no column
  EXPECT_EQ(text::display_width("👋"), 2u);
  EXPECT_EQ(text::display_width("a\xE2\x80\x8B"), 1u);  // zero-width space
}

TEST(ConsoleCommandText, TaskTextIsCutToFiftyColumns) {
  const std::string fifty(50, 'a');
  EXPECT_EQ(cut_task_text(fifty), fifty);
  EXPECT_EQ(cut_task_text(fifty + "b"), std::string(49, 'a') + "…");
  std::string wide25, wide26;
  for (int i = 0; i < 25; ++i) wide25 += "任";
  wide26 = wide25 + "务";
  EXPECT_EQ(cut_task_text(wide25), wide25);  // exactly 50 columns
  std::string wide24;
  for (int i = 0; i < 24; ++i) wide24 += "任";
  // 24 wide characters fill 48 columns; a 25th would pass 49.
  EXPECT_EQ(cut_task_text(wide26), wide24 + "…");
  EXPECT_EQ(cut_task_text(""), "");
}

TEST(ConsoleCommandText, AgentModeDescriptions) {
  EXPECT_EQ(agent_mode_description("simple"), "简单模式 - 适用于单次执行的简单任务");
  EXPECT_EQ(agent_mode_description("collaborative"), "协作模式 - 适用于多角度分析的任务");
  EXPECT_EQ(agent_mode_description("custom"), "自定义模式 - 使用用户自定义的Agent配置");
  EXPECT_EQ(agent_mode_description("custom:no-such-agent"), "自定义Agent: no-such-agent");
  EXPECT_EQ(agent_mode_description("Simple"), "未知模式");
}

TEST(ConsoleHint, FirstCommandStartingWithTheLine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/cl", "ear"},
      {"/c", "lear"},
      {"/co", "mpress"},
      {"!", "?"},
      {"e", "xit"},
      {"q", "uit"},
      {"/", "agents"},
      {"/r", "esume"},
      {"exit", std::nullopt},
      {"!?", std::nullopt},
      {"", std::nullopt},
      {"/x", std::nullopt},
      {"/sandbox", std::nullopt},
      {"exit ", std::nullopt},
  };
  for (const auto& [line, hint] : cases) EXPECT_EQ(complete_console_command(line), hint) << line;
}

class SessionPickerTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home_.work() / "sessions"; }
  void write(const std::string& name, const std::string& text, std::chrono::seconds age) {
    const auto path = folder() / name;
    testing::write_file(path, text);
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
  }

  testing::TempHome home_;
};

TEST_F(SessionPickerTest, ScansSessionFilesNewestFirst) {
  write("old.jsonl",
        "{\"role\":\"user\",\"content\":\"第一个任务\"}\n"
        "{\"role\":\"assistant_final\",\"content\":\"done\"}\n"
        "\n"
        "not json\n"
        "{\"role\":\"user\",\"content\":\"second task\"}\n"
        "{\"role\":\"assistant\",\"content\":\"x\"}\n",
        3600s);
  write("new.jsonl", "{\"role\":\"user\",\"content\":\"newest\"}\n", 10s);
  write("broken.jsonl", "garbage\n{oops\n", 100s);
  write("user-without-text.jsonl", "{\"role\":\"user\",\"content\":null}\n", 200s);
  write("notes.txt", "{\"role\":\"user\",\"content\":\"ignored\"}\n", 1s);
  write("nested/inner.jsonl", "{\"role\":\"user\",\"content\":\"ignored\"}\n", 1s);

  const auto rows = scan_session_files(folder());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].path.filename(), "new.jsonl");
  EXPECT_EQ(rows[0].message_count, 1u);
  EXPECT_EQ(rows[0].latest_task, "newest");
  EXPECT_EQ(rows[1].path.filename(), "broken.jsonl");
  EXPECT_EQ(rows[1].message_count, 0u);
  EXPECT_EQ(rows[1].latest_task, "");
  EXPECT_EQ(rows[2].path.filename(), "user-without-text.jsonl");
  EXPECT_EQ(rows[2].latest_task, "");
  EXPECT_EQ(rows[3].path.filename(), "old.jsonl");
  EXPECT_EQ(rows[3].message_count, 4u);
  EXPECT_EQ(rows[3].latest_task, "second task");
  EXPECT_LE(rows[3].created, Clock::now());

  EXPECT_TRUE(scan_session_files(folder() / "missing").empty());
}

TEST(SessionPickerTable, ColumnsLineUpInTerminalColumns) {
  const auto now = Clock::now();
  std::vector<SessionPickerRow> rows(2);
  rows[0].created = now - 90s;
  rows[0].modified = now + 5s;  // a time in the future reads as "刚刚"
  rows[0].message_count = 12;
  rows[0].latest_task = "整理桌面";
  rows[1].created = now - 3 * 86400s;
  rows[1].modified = now - 7200s;
  rows[1].message_count = 3;
  rows[1].latest_task = std::string(51, 'x');

  const auto lines = session_picker_lines(rows, now);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "   #. 创建时间  修改时间  消息数  最近任务");
  EXPECT_EQ(lines[1], "   1. 1分钟前   刚刚          12  整理桌面");
  EXPECT_EQ(lines[2], "   2. 3天前     2小时前        3  " + std::string(49, 'x') + "…");

  // Ten rows and more widen only the number column when it needs it.
  std::vector<SessionPickerRow> many(100, rows[1]);
  const auto wide = session_picker_lines(many, now);
  EXPECT_EQ(wide[0].substr(0, 7), "    #. ");
  EXPECT_EQ(wide[100].substr(0, 7), "  100. ");
}

}  // namespace
}  // namespace torvik::console
