#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "desktop_app/session_commands.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "session/session_manager.h"
#include "utils/json.h"
#include "utils/uuid.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;
using torvik::testing::FakeAnswer;
using torvik::testing::read_file;

std::string delta(std::string_view content) {
  return json::Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump();
}

// A streamed reply that calls list_files on folder `n` of the working
// directory (each n a call of its own, so that no loop is seen).
FakeAnswer tool_call_reply(int n = 0, std::string tool = "list_files", json::Json args = json::Json()) {
  if (args.is_null()) args = {{"path", "d" + std::to_string(n)}};
  const json::Json call = {{"index", 0},
                           {"id", "c" + std::to_string(n)},
                           {"type", "function"},
                           {"function", {{"name", tool}, {"arguments", args.dump()}}}};
  const json::Json chunk = {
      {"choices", {{{"delta", {{"tool_calls", {call}}}}, {"finish_reason", "tool_calls"}}}}};
  return FakeAnswer::sse({chunk.dump(), "[DONE]"});
}

class TaskCommands : public testing::CommandFixture {
 protected:
  // The roles and contents of a session file's lines.
  static std::vector<std::pair<std::string, std::string>> file_entries(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string text = read_file(file);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = json::Json::parse(text.substr(start, end - start), nullptr, false);
      if (line.is_object()) out.emplace_back(line.value("role", ""), line.value("content", ""));
      start = end + 1;
    }
    return out;
  }

  // Waits (30 s at most) until `count` confirmation questions reached the
  // pages.
  bool wait_for_questions(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::size_t asked = 0;
      for (const auto& e : shell.emitted()) asked += e.event == "agent:confirm_request" ? 1 : 0;
      if (asked >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A reply whose shell call needs the user's confirmation.
  static FakeAnswer confirmed_call() {
    return tool_call_reply(0, "shell", {{"command", "echo hi > scratch.txt"}});
  }

  std::future<CommandAnswer> ask_async(std::string question, std::string session) {
    return std::async(std::launch::async, [this, question, session] {
      return call("execute_question", {{"question", question}, {"sessionId", session}});
    });
  }
};

TEST_F(TaskCommands, AnAnswerIsFilteredStoredAndItsRendererReleased) {
  ASSERT_TRUE(build_app());
  const std::string id = ok("create_new_session");
  chat.push_chat(FakeAnswer::sse({delta("You: the question\nHello\r\n  You: again\nBye\n"), "[DONE]"}));
  const nlohmann::json outcome = ok("execute_question", {{"question", "hi"}, {"sessionId", id}});
  EXPECT_EQ(outcome, (nlohmann::json{
                         {"content", "Hello\nBye"}, {"exit_reason", "Completed"}, {"can_continue", false}}));

  auto file = find_session_file(id);
  ASSERT_TRUE(file);
  const auto entries = file_entries(*file);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front(), (std::pair<std::string, std::string>{"user", "hi"}));
  EXPECT_EQ(entries.back(), (std::pair<std::string, std::string>{"assistant_final", "Hello\nBye"}));
  EXPECT_FALSE(display::lock_session_renderers()->contains(id));
  EXPECT_FALSE(global_state::lock_session_abort_flags()->contains(id));

  EXPECT_EQ(error_of("execute_question", {{"question", "hi"}, {"sessionId", nullptr}}),
            "GUI 模式下必须提供 session_id");
}

TEST_F(TaskCommands, TheIterationLimitCanBeContinued) {
  ASSERT_TRUE(build_app());
  for (int n = 0; n < 100; ++n) chat.push_chat(tool_call_reply(n));
  const nlohmann::json outcome = ok("execute_question", {{"question", "loop"}, {"sessionId", "limit"}});
  EXPECT_EQ(outcome["exit_reason"], "MaxIterationsReached") << outcome;
  EXPECT_EQ(outcome["can_continue"], true);
}

TEST_F(TaskCommands, AStopFromThePageEndsTheRunAsAborted) {
  ASSERT_TRUE(build_app());
  // The call waits for the user's confirmation; the page stops the task
  // instead of answering.
  chat.push_chat(confirmed_call());
  auto run = ask_async("stop me", "stopped");
  ASSERT_TRUE(wait_for_questions(1));
  ok("stop_current_task", {{"sessionId", "stopped"}});
  CommandAnswer answer = run.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)["exit_reason"], "AbortedByUser") << *answer;
  EXPECT_EQ((*answer)["can_continue"], false);
  EXPECT_FALSE(fs::exists(home.work() / "scratch.txt"));
}

TEST_F(TaskCommands, OneRunPerSessionWhileSessionsRunSideBySide) {
  ASSERT_TRUE(build_app());
  chat.push_chat(confirmed_call());
  auto first = ask_async("one", "s1");
  auto second = ask_async("two", "s2");
  ASSERT_TRUE(wait_for_questions(2));
  EXPECT_EQ(error_of("execute_question", {{"question", "again"}, {"sessionId", "s1"}}),
            "会话已有任务在执行: s1");
  // The refused call left the running task's renderer and stop flag alone.
  EXPECT_TRUE(display::lock_session_renderers()->contains("s1"));
  ok("stop_current_task", {{"sessionId", "s1"}});
  ok("stop_current_task", {{"sessionId", "s2"}});
  for (auto* run : {&first, &second}) {
    CommandAnswer answer = run->get();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ((*answer)["exit_reason"], "AbortedByUser");
  }
}

TEST_F(TaskCommands, AReadinessTimeOutThenARun) {
  EXPECT_EQ(error_of("execute_question", {{"question", "early"}, {"sessionId", "s"}}),
            "应用初始化超时，请稍后重试");
  ASSERT_TRUE(build_app());
  chat.push_chat(FakeAnswer::sse({delta("later"), "[DONE]"}));
  EXPECT_EQ(ok("execute_question", {{"question", "again"}, {"sessionId", "s"}})["content"], "later");
}

TEST_F(TaskCommands, StatisticsAndClearing) {
  EXPECT_EQ(error_of("get_conversation_stats", {{"sessionId", "x"}}), "应用尚未初始化");
  auto app = build_app();
  ASSERT_TRUE(app);
  EXPECT_EQ(ok("get_conversation_stats", {{"sessionId", "never-used"}}),
            (nlohmann::json{{"message_count", 0},
                            {"total_compressions", 0},
                            {"last_compression", nullptr},
                            {"total_tokens", 0}}));
  EXPECT_EQ(error_of("get_conversation_stats"), "GUI 模式下必须提供 session_id");

  // The session manager is process-wide: a session id of this run's own, so
  // that a repeated run starts from an empty session.
  const std::string window_id = "window-" + utils::random_uuid_v4();
  const auto window = app->session_manager->get_or_create_session(window_id);
  ASSERT_TRUE(window.add_message("user", "keep me", session::MessageImportance::Medium));
  const auto console = app->session_manager->get_or_create_session(session::kDefaultSessionId);
  ASSERT_TRUE(console.add_message("user", "drop me", session::MessageImportance::Medium));
  EXPECT_EQ(ok("get_conversation_stats", {{"sessionId", window_id}})["message_count"], 1);

  EXPECT_EQ(ok("clear_conversation"), nullptr);
  EXPECT_EQ(console.get_counters()->message_count, 0u);
  EXPECT_EQ(window.get_counters()->message_count, 1u);
}

}  // namespace
}  // namespace torvik::desktop_app
