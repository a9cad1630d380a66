// The real juvo's interactive console on a pseudo terminal against a strict
// chat service (one that refuses, as OpenAI's does, a tool message that does
// not answer a call of the assistant message before it): sessions resumed
// with /resume, stored by earlier runs and by the previous release, are
// answered, a compression set off by a tool result leaves the session going,
// and a character whose UTF-16 halves come in two streamed pieces is shown
// whole.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "console/console_child.h"
#include "console/juvo_process.h"
#include "console/scripted_replies.h"
#include "console/terminal_console.h"
#include "support/fake_chat_server.h"

namespace torvik::testing {
namespace {

using ::testing::HasSubstr;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A session line as the file keeps it.
std::string line(std::string role, std::string content, std::string extra = "", int tokens = 1) {
  return R"({"content":")" + content + R"(","importance":"Low","role":")" + role +
         R"(","timestamp_ms":1,"token_count":)" + std::to_string(tokens) + extra + "}\n";
}

const std::string kCalls =
    R"({"content":"","importance":"High","role":"assistant","timestamp_ms":1,"token_count":9,"tool_calls":[)"
    R"({"function":{"arguments":{"command":"ls"},"name":"shell"},"id":"c1","type":"function"},)"
    R"({"function":{"arguments":{"command":"pwd"},"name":"shell"},"id":"c2","type":"function"}]})"
    "\n";

class StrictService : public ::testing::Test {
 protected:
  void SetUp() override {
    chat_.set_strict(true);
    juvo_.write_config(chat_.base_url());
  }

  // Writes `text` as the one session of the working folder.
  std::filesystem::path seed_session(const std::string& text) {
    const auto folder = juvo_.base() / "projects" / config::session_folder_name(juvo_.work().string());
    std::filesystem::create_directories(folder);
    const auto path = folder / "0b9c7e52-5d1f-4c59-9a53-3f0e6f7b1a2c.jsonl";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::unique_ptr<ConsoleChild> start_console() { return start_terminal_console(juvo_); }

  void resume(ConsoleChild& console) {
    ASSERT_TRUE(console.wait_for(">>> ")) << console.output();
    console.send("/resume\r");
    ASSERT_TRUE(console.wait_for("请输入要恢复的编号: ")) << console.output();
    console.send("1\r");
    ASSERT_TRUE(console.wait_for("✅ 已恢复到所选会话")) << console.output();
  }

  void ask(ConsoleChild& console, const std::string& question, const std::string& answer) {
    ASSERT_TRUE(console.wait_for(">>> ")) << console.output();
    console.send(question + "\r");
    ASSERT_TRUE(console.wait_for(answer)) << console.output();
  }

  void quit(ConsoleChild& console) {
    ASSERT_TRUE(console.wait_for(">>> ")) << console.output();
    console.send("exit\r");
    EXPECT_EQ(console.wait_exit(), 0) << console.output();
  }

  void expect_all_taken() {
    EXPECT_EQ(torvik::testing::first_refused_request(chat_.requests()), std::nullopt);
  }

  JuvoHome juvo_;
  FakeChatServer chat_;
};

// Each stored session is answered after /resume, and so is the next
// question; the stored lines stay as they were.
TEST_F(StrictService, ResumedSessionsOfEarlierRunsAndReleasesAreAnswered) {
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"a summary stored between a call and its results",
       line("user", "q") + kCalls + line("tool_result", "a", R"(,"tool_call_id":"c1")") +
           line("bridge", "【历史摘要】\\ns") + line("tool_result", "b", R"(,"tool_call_id":"c2")")},
      {"results of the previous release without ids", line("user", "q") + kCalls + line("tool_result", "a") +
                                                          line("tool_result", "b") +
                                                          line("assistant_final", "done")},
      {"a cheat sheet's result with an empty id",
       line("user", "q") + line("tool_plan", "请求激活 Cheatsheet: git_basic") +
           line("tool_result", "Cheatsheet: ✅ 已激活: git_basic", R"(,"tool_call_id":"")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = seed_session(c.file);
    chat_.push_chat(final_answer("接着来"));
    chat_.push_chat(final_answer("还在"));
    auto console = start_console();
    resume(*console);
    ask(*console, "继续吧", "接着来");
    ask(*console, "还在吗", "还在");
    quit(*console);
    EXPECT_TRUE(read_all(path).starts_with(c.file));
    std::filesystem::remove(path);
  }
  EXPECT_EQ(chat_.requests().size(), 6u);
  expect_all_taken();
}

// A tool result that passes the compression threshold: the summary is
// stored after it, the model's summary request and every later request are
// taken, also after juvo is started again and the session resumed.
TEST_F(StrictService, ACompressionSetOffByAToolResultLeavesTheSessionGoing) {
  // 44000 tokens so far: the question and the call stay below 44160, the
  // file's 2000 bytes pass it.
  seed_session(line("user", "旧问题", "", 44000) + line("assistant_final", "旧答案"));
  const auto file = juvo_.work() / "big.txt";
  std::ofstream(file, std::ios::binary) << std::string(2000, 'x');
  chat_.push_chat(tool_call("read_file_by_lines", {{"path", file.string()}}));
  chat_.push_chat(FakeAnswer::chat_reply("模型写的摘要"));
  chat_.push_chat(final_answer("读完了"));
  chat_.push_chat(final_answer("没有了"));
  chat_.push_chat(final_answer("还记得"));
  {
    auto console = start_console();
    resume(*console);
    ask(*console, "读文件", "读完了");
    ask(*console, "还有吗", "没有了");
    quit(*console);
  }
  auto console = start_console();
  resume(*console);
  ask(*console, "你还记得吗", "还记得");
  quit(*console);

  const auto files = session_files(juvo_.base() / "projects");
  ASSERT_EQ(files.size(), 1u);
  const std::string session = read_all(files[0]);
  const auto result = session.find(R"("role":"tool_result")");
  const auto bridge = session.find(R"("role":"bridge")");
  ASSERT_NE(result, std::string::npos) << session;
  ASSERT_NE(bridge, std::string::npos) << session;
  EXPECT_LT(result, bridge) << session;
  EXPECT_THAT(session, HasSubstr("模型写的摘要"));
  EXPECT_EQ(chat_.requests().size(), 5u);
  expect_all_taken();
}

// The simple agent asks for a cheat sheet in its JSON reply: the request
// that follows is taken, so are later questions, also after juvo is started
// again and the session resumed.
TEST_F(StrictService, ACheatSheetAskedForInAJsonReplyLeavesTheSessionGoing) {
  const auto reply = [](const nlohmann::json& action) { return FakeAnswer::chat_reply(action.dump()); };
  const auto answer = [&](std::string_view text) {
    return reply({{"thought", "t"}, {"needs_tool", false}, {"final_answer", text}});
  };
  chat_.push_chat(reply({{"thought", "t"}, {"needs_tool", true}, {"cheatsheet_keys", {"git_basic"}}}));
  chat_.push_chat(answer("看过了"));
  chat_.push_chat(answer("还在"));
  chat_.push_chat(answer("接着来"));
  const auto use_simple_agent = [](ConsoleChild& console) {
    ASSERT_TRUE(console.wait_for(">>> ")) << console.output();
    console.send("/agents simple\r");
  };
  {
    auto console = start_console();
    use_simple_agent(*console);
    ask(*console, "看看速查表", "看过了");
    ask(*console, "还在吗", "还在");
    quit(*console);
  }
  auto console = start_console();
  use_simple_agent(*console);
  resume(*console);
  ask(*console, "继续吧", "接着来");
  quit(*console);
  EXPECT_EQ(chat_.requests().size(), 4u);
  expect_all_taken();
  // The activation is stored as a call of the cheatsheet pseudo-tool and
  // its result.
  const auto files = session_files(juvo_.base() / "projects");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(read_all(files[0]),
              HasSubstr(R"("function":{"arguments":{"keys":["git_basic"]},"name":"cheatsheet"})"));
}

// A service that cuts its text by UTF-16 units: the halves of a character
// come in two pieces and are shown joined.
TEST_F(StrictService, ACharacterSplitAcrossTwoStreamedPiecesIsShownWhole) {
  chat_.push_chat(FakeAnswer::sse({R"({"choices":[{"delta":{"content":"笑\ud83d"}}]})",
                                   R"({"choices":[{"delta":{"content":"\ude00了"}}]})", "[DONE]"}));
  auto console = start_console();
  ask(*console, "笑一个", "笑😀了");
  quit(*console);
}

}  // namespace
}  // namespace torvik::testing
