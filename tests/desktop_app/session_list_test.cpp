#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "desktop_app/session_commands.h"
#include "support/temp_home.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::write_file;

// A session file in a project folder with the given lines, modified
// `age_secs` before `now`.
fs::path session_file(const std::string& folder, const std::string& id, const std::string& text,
                      Clock::time_point now, std::int64_t age_secs) {
  const fs::path path = config::projects_dir() / folder / (id + ".jsonl");
  write_file(path, text);
  const auto when = now - std::chrono::seconds(age_secs);
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  return path;
}

std::string user_line(const std::string& content) {
  return R"({"role":"user","content":")" + content + "\"}\n";
}

TEST(RelativeTime, FollowsTheTable) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "刚刚"},      {0, "刚刚"},         {59, "刚刚"},       {60, "1分钟前"},    {3599, "59分钟前"},
      {3600, "1小时前"}, {86399, "23小时前"}, {86400, "昨天"},    {172799, "昨天"},   {172800, "2天前"},
      {604799, "6天前"}, {604800, "1周前"},   {2591999, "4周前"}, {2592000, "1月前"}, {31104000, "12月前"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(relative_time_text(secs), text) << secs;
}

TEST(HistoryList, TitlesCountsAndOrder) {
  testing::TempHome home;
  const auto now = Clock::now();
  const std::string thirty(30, 'a');
  const std::string chinese31 = [] {
    std::string s;
    for (int i = 0; i < 31; ++i) s += "字";
    return s;
  }();
  session_file("p1", "exact", user_line(thirty), now, 10);
  session_file("p1", "long", user_line(chinese31), now, 70);
  session_file(
      "p2", "later-user",
      user_line("") + R"({"role":"assistant","content":"x"})" + "\r\n" + user_line("第三行") + "\n  \n", now,
      7200);
  session_file("p2", "no-json", "not json\n{broken\n", now, 90000);
  session_file("p2", "values", "42\n[1,2]\n\"text\"\n{\"role\":\"user\",\"content\":7}\n", now, 200000);
  write_file(config::projects_dir() / "p2" / "ignored.JSONL", user_line("upper-case extension"));
  write_file(config::projects_dir() / "stray.jsonl", user_line("not in a project folder"));

  const std::vector<HistorySession> rows = get_history_sessions(now);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].id, "exact");
  EXPECT_EQ(rows[0].title, thirty);
  EXPECT_EQ(rows[0].time, "刚刚");
  EXPECT_EQ(rows[1].id, "long");
  EXPECT_EQ(rows[1].title, chinese31.substr(0, 30 * 3) + "...");
  EXPECT_EQ(rows[1].time, "1分钟前");
  EXPECT_EQ(rows[2].id, "later-user");
  EXPECT_EQ(rows[2].title, "第三行");
  EXPECT_EQ(rows[2].message_count, 3u);
  EXPECT_EQ(rows[2].time, "2小时前");
  EXPECT_EQ(rows[3].id, "no-json");
  EXPECT_EQ(rows[3].title, "新对话");
  EXPECT_EQ(rows[3].message_count, 0u);
  EXPECT_EQ(rows[3].time, "昨天");
  EXPECT_EQ(rows[4].id, "values");
  EXPECT_EQ(rows[4].title, "新对话");  // a content that is not text gives no title
  EXPECT_EQ(rows[4].message_count, 4u);
  EXPECT_EQ(rows[4].modified_at,
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 200000);
  EXPECT_GT(rows[4].created_at, 0);

  const auto json = to_json(rows[0]);
  EXPECT_EQ(json.dump().substr(0, 7), R"({"id":")");
  EXPECT_EQ((std::vector<std::string>{json.items().begin().key()}), std::vector<std::string>{"id"});
}

TEST(HistoryList, AChangedFileIsReadAgain) {
  testing::TempHome home;
  const auto now = Clock::now();
  const fs::path file = session_file("p", "s", user_line("first"), now, 100);
  ASSERT_EQ(get_history_sessions(now).at(0).title, "first");
  // Same size, later modification time: read again.
  session_file("p", "s", user_line("other"), now, 50);
  EXPECT_EQ(get_history_sessions(now).at(0).title, "other");
  write_file(file, user_line("a longer title now"));
  EXPECT_EQ(get_history_sessions(now).at(0).title, "a longer title now");
  fs::remove(file);
  EXPECT_TRUE(get_history_sessions(now).empty());
}

TEST(ScheduledList, ReadsTheScheduledFolderWithItsFallback) {
  testing::TempHome home;
  auto folder = config::scheduled_sessions_dir();
  ASSERT_TRUE(folder);
  write_file(*folder / "task-1-20250101.jsonl", "{}\n");
  auto rows = get_scheduled_sessions();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).id, "task-1-20250101");
  EXPECT_EQ(rows->at(0).title, "计划任务对话");
  EXPECT_EQ(rows->at(0).message_count, 1u);
}

TEST(SessionFiles, IdsThatNameNoFileAreRefused) {
  testing::TempHome home;
  write_file(config::projects_dir() / "p" / "ok.jsonl", "{}\n");
  write_file(config::projects_dir() / "x.jsonl", "{}\n");  // reachable only through "../x"
  EXPECT_TRUE(find_session_file("ok"));
  for (std::string id :
       {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("p/ok"),
        std::string("a\\b"), std::string("a\0b", 3), std::string(256, 'a')}) {
    EXPECT_FALSE(is_session_file_id(id)) << id;
    EXPECT_FALSE(find_session_file(id)) << id;
  }
  EXPECT_TRUE(is_session_file_id(std::string(255, 'a')));
}

TEST(SessionFiles, ProjectFoldersComeBeforeTheScheduledFolder) {
  testing::TempHome home;
  auto scheduled = config::scheduled_sessions_dir();
  ASSERT_TRUE(scheduled);
  write_file(*scheduled / "only-scheduled.jsonl", "{}\n");
  write_file(*scheduled / "both.jsonl", "{}\n");
  write_file(config::projects_dir() / "p" / "both.jsonl", "{}\n");
  EXPECT_EQ(find_session_file("only-scheduled"), *scheduled / "only-scheduled.jsonl");
  EXPECT_EQ(find_session_file("both"), config::projects_dir() / "p" / "both.jsonl");
  EXPECT_FALSE(find_session_file("none"));
}

TEST(ChatLines, ConvertsToolCallsAndSkipsBridges) {
  using session::HistoryMessage;
  using session::HistoryToolCall;
  const auto t = session::timestamp_from_ms(1700000000123);
  auto call = [](std::string name, json::Json args) {
    return HistoryToolCall{"c", "function", {name, args}};
  };

  auto message = [&](std::string role, std::string content,
                     std::optional<std::string> display = std::nullopt) {
    HistoryMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    m.display_content = std::move(display);
    m.timestamp = t;
    return m;
  };
  HistoryMessage bridge = message("bridge", "summary");
  HistoryMessage assistant = message("assistant", "thinking");
  assistant.tool_calls = std::vector<HistoryToolCall>{
      call("shell", {{"command", "ls -la"}}), call("read_file", {{"path", "/a"}}), call("shell", {{"x", 1}})};
  HistoryMessage blank = message("tool", "raw", "   ");
  blank.success = true;
  HistoryMessage shown = message("tool", "raw", " shown ");
  HistoryMessage memory = message("memory", "m");

  const auto lines = convert_messages({bridge, assistant, blank, shown, memory});
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].id, "1700000000123_1_thought");
  EXPECT_EQ(lines[0].role, "assistant_thought");
  EXPECT_EQ(lines[0].content, "thinking");
  EXPECT_EQ(lines[1].id, "1700000000123_1_shell_0");
  EXPECT_EQ(lines[1].content, "执行指令: ls -la");
  EXPECT_EQ(lines[2].id, "1700000000123_1_shell_2");
  EXPECT_EQ(lines[2].content, "执行指令: (参数缺失)");
  EXPECT_EQ(lines[3].id, "1700000000123_1_tools");
  EXPECT_EQ(lines[3].role, "tool_plan");
  EXPECT_EQ(lines[3].content, "调用工具: read_file\n详情: read_file: {\"path\":\"/a\"}");
  EXPECT_FALSE(lines[3].success);
  EXPECT_EQ(lines[4].id, "1700000000123_2");
  EXPECT_EQ(lines[4].content, "raw");
  EXPECT_EQ(lines[4].success, true);
  EXPECT_EQ(to_json(lines[4]).dump().find("\"success\":true") != std::string::npos, true);
  EXPECT_EQ(lines[5].content, " shown ");
  EXPECT_EQ(to_json(lines[5]).contains("success"), false);
  EXPECT_EQ(lines[5].timestamp.size(), 5u);
}

}  // namespace
}  // namespace torvik::desktop_app
