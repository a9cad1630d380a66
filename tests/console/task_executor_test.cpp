#include "console/task_executor.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_fixtures.h"
#include "global_state/abort_flags.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;

TEST(YouLines, AreDroppedFromTheAnswer) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"You: the question\n   You: again\nthe answer", "the answer"},
      {"You: only\nYou: lines", ""},
      {"you: lower case passes\nYou:x", "you: lower case passes"},
      {"line one\r\nYou: dropped\r\nline two\r\n", "line one\nline two"},
      {"a\n\nb", "a\n\nb"},
      {"\tYou:tabbed\nkept You: in the middle", "kept You: in the middle"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_you_lines(c.answer), c.expected) << c.answer;

  LineCursor lines("  You: a\n  kept  \n");
  EXPECT_EQ(next_line_without_you_prefix(lines), "  kept  ");  // white space kept
  EXPECT_EQ(next_line_without_you_prefix(lines), std::nullopt);
}

std::string delta(std::string_view content) {
  return json::Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump();
}

// A session file line's role and content.
struct Entry {
  std::string role;
  std::string content;
};

class RunTask : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_usable_config(home.home(), fake.base_url());
    config = testing::usable_config(fake.base_url());
    auto built = build_app(cli, config);
    ASSERT_TRUE(built) << built.error().to_string();
    app = *built;
  }

  // The entries of the history files of this working directory.
  std::vector<Entry> session_entries() const {
    std::vector<Entry> out;
    fs::path projects = testing::base_folder(home.home()) / "projects";
    if (!fs::exists(projects)) return out;
    for (const auto& file : fs::recursive_directory_iterator(projects)) {
      if (file.path().extension() != ".jsonl") continue;
      std::string text = testing::read_file(file.path());
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = json::Json::parse(text.substr(start, end - start), nullptr, false);
        if (line.is_object() && line.contains("role")) {
          out.push_back({line.value("role", ""), line.value("content", "")});
        }
        start = end + 1;
      }
    }
    return out;
  }

  std::optional<Entry> final_entry() const {
    std::optional<Entry> last;
    for (auto& e : session_entries()) {
      if (e.role == "assistant_final") last = e;
    }
    return last;
  }

  testing::TempHome home;
  testing::FakeChatServer fake;
  config::Config config;
  Cli cli;
  std::shared_ptr<AgentApp> app;
};

TEST_F(RunTask, StoresTheFilteredAnswerAsTheFinalAnswer) {
  fake.push_chat(FakeAnswer::sse({delta("You: 你好\n  You: 再问\n"), delta("北京今天晴"), "[DONE]"}));
  testing::LogCapture logs;
  TaskExecutor executor(app);
  auto answer = executor.run_task("北京天气");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "北京今天晴");
  auto stored = final_entry();
  ASSERT_TRUE(stored) << "no assistant_final entry";
  EXPECT_EQ(stored->content, "北京今天晴");
  EXPECT_TRUE(logs.has_message(log::Level::Info, "🚀 执行任务: 北京天气"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "✅ 任务执行成功"));
  EXPECT_TRUE(logs.has_prefix(log::Level::Info, "✅ 智能LLM驱动任务执行成功，轮数: "));
  EXPECT_TRUE(logs.has_prefix(log::Level::Info, "📊 执行统计: LLM交互1次，使用工具[]"));
}

// In GUI mode (the floating-only window app) a stop clicked during an
// earlier task does not stop the next one; outside it the flag is left alone.
TEST_F(RunTask, InGuiModeEachTaskStartsWithTheStopFlagCleared) {
  fake.push_chat(FakeAnswer::sse({delta("第二个答案"), "[DONE]"}));
  global_state::set_gui_stop_requested(true);
  global_state::set_gui_mode();
  auto answer = TaskExecutor(app).run_task("下一个任务");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "第二个答案");
  EXPECT_FALSE(global_state::is_gui_stop_requested());
}

TEST_F(RunTask, AnAnswerOfOnlyYouLinesIsReportedAsEmpty) {
  fake.push_chat(FakeAnswer::sse({delta("You: 1\nYou: 2"), "[DONE]"}));
  auto answer = TaskExecutor(app).run_task("任务");
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, "任务已完成，但没有生成具体输出。");
  auto stored = final_entry();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "");
}

TEST_F(RunTask, AnAgentFailureIsLoggedStoredAndReturned) {
  fake.push_chat(FakeAnswer::json(400, R"({"error":{"message":"bad request"}})"));
  testing::LogCapture logs;
  auto answer = TaskExecutor(app).run_task("任务");
  ASSERT_FALSE(answer);
  const std::string message = answer.error().to_string();
  EXPECT_TRUE(message.starts_with("Agent执行失败: ")) << message;
  auto stored = final_entry();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, message);
  EXPECT_TRUE(logs.has_prefix(log::Level::Error, "🤖 Agent执行错误: "));
  EXPECT_FALSE(logs.has_message("✅ 任务执行成功"));
}

TEST_F(RunTask, RunWithAgentUsesTheNamedSession) {
  fake.push_chat(FakeAnswer::sse({delta("done"), "[DONE]"}));
  testing::LogCapture logs;
  auto result = TaskExecutor(app).run_task_with_agent("任务", "window-session-1");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->answer, "done");
  EXPECT_TRUE(logs.has_message(log::Level::Info, "🔄 开始Agent模式选择"));
  EXPECT_TRUE(logs.has_message("✅ 已设置会话ID: window-session-1"));
}

}  // namespace
}  // namespace torvik::console
