// The real juvo's interactive console on a pseudo terminal with no X display
// (as over SSH): Escape typed while a task or a "!" command runs stops it,
// nothing typed before it reaches the next prompt but what is typed right
// after it does, Ctrl+C during a task ends juvo with the session file
// keeping what was written and the session going on after /resume, and
// however juvo ends, the commands its tools started end with it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console_child.h"
#include "console/juvo_process.h"
#include "console/scripted_replies.h"
#include "console/terminal_console.h"
#include "session/conversation_state.h"
#include "support/fake_chat_server.h"

namespace torvik::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kStopped = "⚠️ 检测到用户中止信号，终止当前任务";
constexpr std::string_view kAbortText = "用户中止LLM请求";

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A running time for the sleep commands of one test, unique in this run, so
// that their processes are told apart from any other test's.
std::string unique_sleep_seconds() {
  static std::atomic<int> count{0};
  return "300." + std::to_string(::getpid()) + std::to_string(count++);
}

class TerminalEscape : public ::testing::Test {
 protected:
  void SetUp() override { juvo_.write_config(chat_.base_url()); }

  std::unique_ptr<ConsoleChild> start_console() { return start_terminal_console(juvo_); }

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

  // Typed while the task runs: neither shown nor read later. A key whose
  // sequence starts with the Escape byte does not stop the task, however
  // its bytes come apart (20 ms, as over a slow link), nor does a paste
  // holding ESC and a letter.
  console->send("abc");
  for (const std::vector<std::string>& key : std::vector<std::vector<std::string>>{
           {"\x1b", "[A"},                               // an arrow
           {"\x1b", "x"},                                // Alt+x
           {"\x1b", "OP"},                               // F1
           {"\x1b", "\x1b", "[A"},                       // Alt with an arrow
           {"\x1b[200~pasted \x1bx", " text\x1b[201~"},  // a marked paste
           {"unmarked \x1bx paste"},
       }) {
    for (const std::string& piece : key) {
      console->send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Had one of them stopped the task, the stop shows soon.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_THAT(console->output(), Not(HasSubstr("任务执行失败: "))) << console->output();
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
  EXPECT_THAT(console->output(), Not(HasSubstr("pasted")));
  EXPECT_EQ(console->output().find(std::string(kAbortText)),
            console->output().rfind(std::string(kAbortText)));
  EXPECT_TRUE(console->terminal_echo_on());
}

// The user presses Escape and goes on typing once it counts (nothing
// followed it for the 100 ms that tell it from the start of another key):
// the Escape stops what runs, and what was typed after it reaches the next
// prompt whole ("exit" leaves at once, a question is asked).
TEST_F(TerminalEscape, KeysTypedRightAfterEscapeReachTheNextPrompt) {
  struct Case {
    const char* name;
    bool shell_line;  // a "!" command, else a model task
    int gap_ms;
    std::string typed;
  };
  const Case cases[] = {
      {"model task, then exit", false, 250, "exit"},
      {"shell line, then exit", true, 250, "exit"},
      {"model task, then a question", false, 500, "SCN:next"},
      {"shell line, then a question", true, 500, "SCN:next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = chat_.requests().size();
    const std::string seconds = unique_sleep_seconds();
    // Each case's requests take the answers it queues.
    if (!c.shell_line) chat_.push_chat(FakeAnswer::stall());
    if (c.typed != "exit") chat_.push_chat(final_answer("收到下一个"));
    auto console = start_console();
    ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    if (c.shell_line) {
      console->send("!sleep " + seconds + "\r");
      ASSERT_TRUE(wait_for_processes(seconds, true)) << console->output();
    } else {
      console->send("等一分钟\r");
      ASSERT_TRUE(console->wait_for("思考中...")) << console->output();
      ASSERT_TRUE(chat_.wait_for_requests(asked + 1));
    }
    console->send("\x1b");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
    console->send(c.typed + "\r");
    if (c.typed == "exit") {
      EXPECT_EQ(console->wait_exit(), 0) << console->output();
    } else {
      ASSERT_TRUE(console->wait_for("收到下一个")) << console->output();
      const auto requests = chat_.requests();
      EXPECT_EQ(last_user_message(requests.back()), c.typed) << requests.back().body;
      ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
      console->send("exit\r");
      EXPECT_EQ(console->wait_exit(), 0) << console->output();
    }
    if (c.shell_line) {
      EXPECT_TRUE(wait_for_processes(seconds, false));
    } else {
      EXPECT_THAT(console->output(), HasSubstr(std::string(kAbortText)));
    }
    EXPECT_TRUE(console->terminal_echo_on());
  }
}

// What is typed or pasted at the prompt reaches the model whole: three
// lines in one write before any task runs are three questions, one after
// the other; a tab typed into a question stays in it; a marked paste of two
// lines holding a tab and ESC gives its lines as they are.
TEST_F(TerminalEscape, LinesTypedOrPastedAheadAndTabsReachTheModel) {
  const std::vector<std::string> questions = {"第一行", "second line", "third", "a\tb", "p\t1\x1bxq", "p2"};
  for (std::size_t i = 0; i < questions.size(); ++i) chat_.push_chat(final_answer("答" + std::to_string(i)));
  auto console = start_console();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("第一行\rsecond line\rthird\r");
  ASSERT_TRUE(console->wait_for("答2")) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("a\tb\r");
  ASSERT_TRUE(console->wait_for("答3")) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("\x1b[200~p\t1\x1bxq\rp2\x1b[201~\r");
  ASSERT_TRUE(console->wait_for("答5")) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("exit\r");
  EXPECT_EQ(console->wait_exit(), 0) << console->output();
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    EXPECT_EQ(last_user_message(requests[i]), questions[i]) << requests[i].body;
  }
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

// Ctrl+C in the middle of a shell tool leaves the session with a tool call
// that has no result; the session goes on after /resume, the call answered
// as interrupted (the chat service refuses a request with an unanswered
// call, as real services do).
TEST_F(TerminalEscape, ASessionCutInAToolCallGoesOnAfterResume) {
  const std::string seconds = unique_sleep_seconds();
  chat_.push_chat(shell_call("sleep " + seconds));
  {
    auto console = start_console();
    ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    console->send("睡一会儿\r");
    ASSERT_TRUE(wait_for_processes(seconds, true)) << console->output();
    console->send("\x03");
    EXPECT_EQ(console->wait_exit(), 130) << console->output();
  }
  chat_.push_chat(final_answer("接着来"));
  auto console = start_console();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("/resume\r");
  ASSERT_TRUE(console->wait_for("请输入要恢复的编号: ")) << console->output();
  console->send("1\r");
  ASSERT_TRUE(console->wait_for("✅ 已恢复到所选会话")) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("继续吧\r");
  ASSERT_TRUE(console->wait_for("接着来")) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("exit\r");
  EXPECT_EQ(console->wait_exit(), 0) << console->output();

  // The call, its answer, then the new question.
  const auto requests = chat_.requests();
  ASSERT_EQ(requests.size(), 2U);
  const auto body = nlohmann::json::parse(requests[1].body);
  std::vector<std::string> tail;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "assistant" && m.contains("tool_calls"))
      tail.push_back("call " + m["tool_calls"][0]["id"].get<std::string>());
    if (m["role"] == "tool")
      tail.push_back("answer " + m["tool_call_id"].get<std::string>() + ": " +
                     m["content"].get<std::string>());
    if (m["role"] == "user" && m["content"] == "继续吧") tail.push_back("question");
  }
  EXPECT_EQ(tail,
            (std::vector<std::string>{
                "call call_1", "answer call_1: " + std::string(session::kInterruptedCallText), "question"}))
      << requests[1].body;
}

TEST_F(TerminalEscape, EscapeStopsAShellCommandAndTheNextLineArrivesWhole) {
  chat_.push_chat(final_answer("收到"));
  const std::string seconds = unique_sleep_seconds();
  auto console = start_console();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("!sleep " + seconds + "\r");
  ASSERT_TRUE(wait_for_processes(seconds, true)) << console->output();
  console->send("\x1b");
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  EXPECT_TRUE(wait_for_processes(seconds, false));

  // The Escape was the command's key: the next line reaches the model whole.
  console->send("SCN:echo hi\r");
  ASSERT_TRUE(console->wait_for("收到")) << console->output();
  ASSERT_TRUE(chat_.wait_for_requests(1));
  EXPECT_EQ(last_user_message(chat_.requests()[0]), "SCN:echo hi") << chat_.requests()[0].body;
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  console->send("exit\r");
  EXPECT_EQ(console->wait_exit(), 0) << console->output();
  EXPECT_TRUE(console->terminal_echo_on());
}

// Escape stops the model's summary of the history as it stops a chat
// request, wherever the summary is set off (by the answer that ends a task,
// by the next task), and the session stays as it was without it; Ctrl+C
// during a summary ends juvo with nothing of it stored either.
TEST_F(TerminalEscape, EscapeAndCtrlCStopTheSummaryOfTheHistory) {
  constexpr std::string_view kSummaryPrompt = "你是一个上下文压缩专家";
  const auto is_summary_request = [&](const RecordedRequest& request) {
    return request.body.find(kSummaryPrompt) != std::string::npos;
  };
  // An answer long enough (50,000 estimated tokens) that storing it passes
  // the compression threshold; every later message passes it too.
  chat_.push_chat(final_answer("答一" + std::string(200000, 'x')));
  // Every summary is held back until the test ends.
  chat_.push_chat(std::move(FakeAnswer::chat_reply("历史摘要正文").hold()));
  auto console = start_console();
  const auto session_text = [&] {
    const auto files = session_files(juvo_.base() / "projects");
    return files.size() == 1 ? read_all(files[0]) : std::string();
  };

  struct Step {
    const char* name;
    const char* task;
    std::size_t requests;    // the requests the task sends up to its summary's
    std::string_view shown;  // shown once the summary was stopped
  };
  const Step steps[] = {
      {"the answer that ends a task", "问题一", 2, ""},
      {"the next task", "问题二", 1, "⚠️ 检测到用户中止信号，终止当前任务"},
  };
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t asked = chat_.requests().size();
    console->send(std::string(step.task) + "\r");
    ASSERT_TRUE(console->wait_for("🔍 生成历史上下文摘要…")) << console->output();
    ASSERT_TRUE(chat_.wait_for_requests(asked + step.requests));
    ASSERT_TRUE(is_summary_request(chat_.requests().back())) << chat_.requests().back().body;
    const std::string before = session_text();
    console->send("\x1b");
    if (!step.shown.empty()) {
      ASSERT_TRUE(console->wait_for(step.shown)) << console->output();
    }
    ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    EXPECT_THAT(console->output(), Not(HasSubstr("🔍 摘要完成")));
    EXPECT_THAT(console->output(), Not(HasSubstr("历史摘要正文")));
    const std::string after = session_text();
    EXPECT_TRUE(after.starts_with(before)) << after;
    EXPECT_THAT(after, Not(HasSubstr("bridge"))) << after;
    EXPECT_THAT(after, HasSubstr(step.task)) << after;
  }

  // Ctrl+C during a summary ends juvo; nothing of the summary is stored.
  const std::string before = session_text();
  const std::size_t asked = chat_.requests().size();
  console->send("问题三\r");
  ASSERT_TRUE(console->wait_for("🔍 生成历史上下文摘要…")) << console->output();
  ASSERT_TRUE(chat_.wait_for_requests(asked + 1));
  ASSERT_TRUE(is_summary_request(chat_.requests().back())) << chat_.requests().back().body;
  console->send("\x03");
  EXPECT_EQ(console->wait_exit(), 130) << console->output();
  EXPECT_TRUE(console->terminal_echo_on());
  const std::string after = session_text();
  EXPECT_TRUE(after.starts_with(before)) << after;
  EXPECT_THAT(after, Not(HasSubstr("bridge"))) << after;
  // Only the first task's request and the summaries reached the service.
  for (std::size_t i = 1; i < chat_.requests().size(); ++i) {
    EXPECT_TRUE(is_summary_request(chat_.requests()[i])) << i << chat_.requests()[i].body;
  }
}

TEST_F(TerminalEscape, TheCommandsOfToolsEndWithJuvo) {
  struct Case {
    const char* name;
    bool background;                         // started with run_in_background
    std::function<void(ConsoleChild&)> end;  // how juvo is ended
    int exit_code;
  };
  const auto press_ctrl_c = [](ConsoleChild& console) { console.send("\x03"); };
  const auto terminate = [](ConsoleChild& console) { console.terminate(); };
  const auto type_exit = [](ConsoleChild& console) { console.send("exit\r"); };
  const Case cases[] = {
      {"Ctrl+C while a command runs", false, press_ctrl_c, 130},
      {"SIGTERM while a command runs", false, terminate, 143},
      {"exit with a background command", true, type_exit, 0},
      {"SIGTERM at the prompt with a background command", true, terminate, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string seconds = unique_sleep_seconds();
    const std::string command = "sleep " + seconds + "; echo SLEPT";
    if (c.background) {
      chat_.push_chat(tool_call("shell", {{"command", command}, {"run_in_background", true}}));
      chat_.push_chat(final_answer("后台命令已启动"));
    } else {
      chat_.push_chat(shell_call(command));
    }
    auto console = start_console();
    ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    console->send("睡一会儿\r");
    if (c.background) {
      ASSERT_TRUE(console->wait_for("后台命令已启动")) << console->output();
      ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
    }
    ASSERT_TRUE(wait_for_processes(seconds, true)) << console->output();
    c.end(*console);
    EXPECT_EQ(console->wait_exit(), c.exit_code) << console->output();
    EXPECT_TRUE(console->terminal_echo_on());
    // The shell and its sleep went with juvo.
    EXPECT_TRUE(wait_for_processes(seconds, false));
  }
}

}  // namespace
}  // namespace torvik::testing
