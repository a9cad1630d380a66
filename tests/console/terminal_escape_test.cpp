// The real juvo's interactive console on a pseudo terminal with no X display
// (as over SSH): Escape typed while a task runs stops it, nothing typed
// during the task reaches the next prompt, and Ctrl+C during a task ends
// juvo with the session file keeping what was written.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console_child.h"
#include "console/juvo_process.h"
#include "support/fake_chat_server.h"
#include "utils/json.h"

namespace torvik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStopped = "⚠️ 检测到用户中止信号，终止当前任务";
constexpr std::string_view kAbortText = "用户中止LLM请求";

std::string sse_delta(std::string_view content) {
  return json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
}

FakeAnswer final_answer(std::string_view text) { return FakeAnswer::sse({sse_delta(text), "[DONE]"}); }

// A streamed reply that calls the shell tool with `command`.
FakeAnswer shell_call(std::string_view command) {
  const nlohmann::json call = {
      {"index", 0},
      {"id", "call_1"},
      {"type", "function"},
      {"function", {{"name", "shell"}, {"arguments", json::dump(nlohmann::json{{"command", command}})}}}};
  return FakeAnswer::sse(
      {json::dump(nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
       json::dump(nlohmann::json{
           {"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}),
       "[DONE]"});
}

// The content of the last "user" message of a chat request's body.
std::string last_user_message(const RecordedRequest& request) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  std::string text;
  if (!body.is_object() || !body.contains("messages")) return text;
  for (const auto& message : body["messages"]) {
    if (message.value("role", "") == "user" && message["content"].is_string()) {
      text = message["content"].get<std::string>();
    }
  }
  return text;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class TerminalEscape : public ::testing::Test {
 protected:
  void SetUp() override { juvo_.write_config(chat_.base_url()); }

  // juvo's interactive console on a pseudo terminal, without DISPLAY, in
  // the working folder of juvo_.
  std::unique_ptr<ConsoleChild> start_console() {
    ChildEnvironment env(juvo_.environment({"TERM=xterm"}));
    env.unset("DISPLAY");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(juvo_.work());
    auto console = std::make_unique<ConsoleChild>(ConsoleChild::Stdio::Terminal, juvo_binary().string(),
                                                  std::vector<std::string>{});
    std::filesystem::current_path(cwd);
    return console;
  }

  // Sends `task` and waits until its shell command runs.
  void start_sleeping_task(ConsoleChild& console, std::string_view task) {
    ASSERT_TRUE(console.wait_for(">>> ")) << console.output();
    console.send(std::string(task) + "\r");
    ASSERT_TRUE(console.wait_for("思考中...")) << console.output();
    ASSERT_TRUE(chat_.wait_for_requests(1));
    ASSERT_TRUE(console.wait_for("sleep 60")) << console.output();
  }

  JuvoHome juvo_;
  FakeChatServer chat_;
};

TEST_F(TerminalEscape, EscapeStopsTheTaskAndNothingTypedReachesTheNextPrompt) {
  // The task waits for a service that does not answer.
  chat_.push_chat(FakeAnswer::stall());
  chat_.push_chat(final_answer("你好！"));
  auto console = start_console();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("等一分钟\r");
  ASSERT_TRUE(console->wait_for("思考中...")) << console->output();
  ASSERT_TRUE(chat_.wait_for_requests(1));

  // Typed while the task runs: neither shown nor read later. An arrow key
  // (which starts with the Escape byte) does not stop the task.
  console->send("abc");
  console->send("\x1b[A");
  console->send("\x1b");
  ASSERT_TRUE(console->wait_for("任务执行失败: ")) << console->output();
  ASSERT_TRUE(console->wait_for(std::string(kAbortText))) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();

  // The next question arrives whole.
  console->send("hello\r");
  ASSERT_TRUE(console->wait_for("你好！")) << console->output();
  ASSERT_TRUE(chat_.wait_for_requests(2));
  EXPECT_EQ(last_user_message(chat_.requests()[1]), "hello") << chat_.requests()[1].body;
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("exit\r");
  EXPECT_EQ(console->wait_exit(), 0) << console->output();
  EXPECT_THAT(console->output(), Not(HasSubstr("abc")));
  EXPECT_TRUE(console->terminal_echo_on());
}

TEST_F(TerminalEscape, EscapeStopsARunningCommandAndItsTask) {
  chat_.push_chat(shell_call("sleep 60"));
  // Should the loop ask the service again before it sees the stop, the
  // request waits until the stop ends it.
  chat_.push_chat(FakeAnswer::stall());
  auto console = start_console();
  start_sleeping_task(*console, "等一分钟");
  console->send("\x1b");
  ASSERT_TRUE(console->wait_for("🛑 正在终止命令...")) << console->output();
  // The task ends either between two steps or in its next request.
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  const std::string shown = console->output();
  EXPECT_TRUE(shown.find(kStopped) != std::string::npos || shown.find(kAbortText) != std::string::npos)
      << shown;
  console->send("exit\r");
  EXPECT_EQ(console->wait_exit(), 0) << console->output();
}

TEST_F(TerminalEscape, AQuestionAskedDuringATaskReadsItsAnswerFromTheTerminal) {
  // A redirection needs the user's consent.
  chat_.push_chat(shell_call("echo 新内容 > notes.txt"));
  chat_.push_chat(final_answer("写好了"));
  auto console = start_console();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("写文件\r");
  ASSERT_TRUE(console->wait_for("是否继续执行？[y/N/q]: ")) << console->output();
  console->send("y\r");
  ASSERT_TRUE(console->wait_for("✅ 用户确认，继续执行操作")) << console->output();
  ASSERT_TRUE(console->wait_for("写好了")) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("exit\r");
  EXPECT_EQ(console->wait_exit(), 0) << console->output();
  EXPECT_EQ(read_all(juvo_.work() / "notes.txt"), "新内容\n");
}

TEST_F(TerminalEscape, CtrlCDuringATaskEndsJuvoAndTheSessionKeepsItsMessages) {
  chat_.push_chat(shell_call("sleep 60"));
  auto console = start_console();
  start_sleeping_task(*console, "等一分钟再说");
  // The session as written so far: the task and the model's tool call.
  const auto session_text = [&] {
    const auto files = session_files(juvo_.base() / "projects");
    return files.size() == 1 ? read_all(files[0]) : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (session_text().find("sleep 60") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string written = session_text();
  ASSERT_THAT(written, HasSubstr("sleep 60")) << written;

  console->send("\x03");
  // The default action of SIGINT ends it: 128 + 2.
  EXPECT_EQ(console->wait_exit(), 130) << console->output();
  EXPECT_TRUE(console->terminal_echo_on());

  // Every message written before is kept, each on a line of its own.
  const std::string session = session_text();
  EXPECT_TRUE(session.starts_with(written)) << session;
  EXPECT_THAT(session, HasSubstr("等一分钟再说")) << session;
  EXPECT_EQ(session.back(), '\n') << session;
}

}  // namespace
}  // namespace torvik::testing
