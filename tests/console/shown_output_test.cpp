// What the real juvo shows its user: every agent kind's answer once, in both
// consoles and for a one-shot question; file times in UTC whatever the time
// zone; and the output of tools with its control characters made visible,
// so that a command cannot drive the user's terminal.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console/juvo_process.h"
#include "console/scripted_replies.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"

namespace torvik::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOneShot = {"--no-daemon", "-q", "问一下"};
const std::vector<std::string> kInteractive = {};
const std::vector<std::string> kPlain = {"--interface", "tui"};

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// A reply of the built-in agent kinds, which ask without streaming: a JSON
// action with the final answer.
FakeAnswer action_answer(std::string_view thought, std::string_view answer) {
  return FakeAnswer::chat_reply(
      json::dump(nlohmann::json{{"thought", thought}, {"needs_tool", false}, {"final_answer", answer}}));
}

class ShownOutput : public ::testing::Test {
 protected:
  void SetUp() override { juvo_.write_config(chat_.base_url()); }

  // A config.json in the working folder that makes `mode` the agent mode.
  void choose_agent_mode(std::string_view mode) const {
    write_file(juvo_.work() / "config.json",
               json::dump(nlohmann::json{{"llm",
                                          {{"provider", "openai"},
                                           {"api_key", "sk-test"},
                                           {"base_url", chat_.base_url()},
                                           {"model", "test-model"},
                                           {"temperature", 1},
                                           {"max_tokens", 1000},
                                           {"timeout", 60}}},
                                         {"tools",
                                          {{"execution_timeout", 60},
                                           {"enable_parallel_execution", false},
                                           {"max_parallel_tools", 1},
                                           {"blacklisted_tools", nlohmann::json::array()},
                                           {"tool_configs", nlohmann::json::object()}}},
                                         {"agents",
                                          {{"default_pattern", mode},
                                           {"max_iterations", 30},
                                           {"enable_context_compression", false},
                                           {"compression_mode", "local"},
                                           {"max_context_length", 100000},
                                           {"agent_timeout", 600}}},
                                         {"system",
                                          {{"working_dir", "."},
                                           {"log_level", "info"},
                                           {"debug_mode", false},
                                           {"temp_dir", "t"},
                                           {"backup_dir", "b"}}}}));
  }

  JuvoHome juvo_;
  FakeChatServer chat_;
};

TEST_F(ShownOutput, EveryAgentKindShowsItsAnswerOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* configured_mode;  // nullptr: the default agent, which streams
    bool streamed;
  };
  const Case cases[] = {
      {"interactive console, default agent", kInteractive, "问一下\nexit\n", nullptr, true},
      {"interactive console, /agents simple", kInteractive, "/agents simple\n问一下\nexit\n", nullptr, false},
      {"interactive console, memory agent", kInteractive, "/agents memory\n问一下\nexit\n", nullptr, false},
      {"plain console, default agent", kPlain, "问一下\nexit\n", nullptr, true},
      {"plain console, simple agent", kPlain, "问一下\nexit\n", "simple", false},
      {"one-shot question, default agent", kOneShot, "", nullptr, true},
      {"one-shot question, simple agent", kOneShot, "", "simple", false},
      {"one-shot question, collaborative agent", kOneShot, "", "collaborative", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = "答案-" + std::to_string(n++);
    fs::remove(juvo_.work() / "config.json");
    if (c.configured_mode != nullptr) choose_agent_mode(c.configured_mode);
    chat_.push_chat(c.streamed ? final_answer(answer) : action_answer("想一想", answer));
    const JuvoOutcome run = juvo_.run(c.args, {}, c.input);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_of(run.out, answer), 1U) << run.out;
    if (!c.streamed) {
      EXPECT_EQ(count_of(run.out, "想一想"), 1U) << run.out;
    }
  }
}

TEST_F(ShownOutput, FileTimesAreUtcInAnyTimeZone) {
  // 2026-12-15 10:35:35 UTC, which is 18:35:35 in Shanghai.
  using namespace std::chrono;
  const sys_seconds stamp = sys_days{year{2026} / 12 / 15} + hours{10} + minutes{35} + seconds{35};
  write_file(juvo_.work() / "stamp.txt", "x");
  fs::last_write_time(juvo_.work() / "stamp.txt", file_clock::from_sys(stamp));
  chat_.push_chat(tool_call("list_files", {{"path", "."}, {"show_timestamps", true}}));
  chat_.push_chat(final_answer("列好了"));

  const JuvoOutcome run = juvo_.run(kOneShot, {"TZ=Asia/Shanghai"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(chat_.wait_for_requests(2));
  const std::string listing = chat_.requests()[1].body;
  EXPECT_NE(listing.find("stamp.txt [2026-12-15 10:35:35]"), std::string::npos) << listing;
}

TEST_F(ShownOutput, ControlSequencesInToolOutputReachTheTerminalAsText) {
  // The clipboard (OSC 52), a cleared screen and a new window title.
  const std::string command = R"(printf '\033]52;c;SGVsbG8=\007\033[2J\033]0;title\007SEEN\n')";
  const std::string visible = "^[]52;c;SGVsbG8=^G^[[2J^[]0;title^GSEEN";
  write_file(juvo_.base() / "sandbox_policies.toml",
             "[policies.box]\nname = \"box\"\nsandboxed_tools = [\"shell\"]\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    bool streamed_command;
  };
  const Case cases[] = {
      {"one-shot question", kOneShot, "", false},
      {"one-shot question, streamed command output", kOneShot, "", true},
      {"interactive console", kInteractive, "问一下\nexit\n", false},
      {"plain console", kPlain, "问一下\nexit\n", false},
      {"interactive console, command in the sandbox", kInteractive, "/sandbox set box\n问一下\nexit\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json arguments = {{"command", command}};
    if (c.streamed_command) arguments["stream_output"] = true;
    chat_.push_chat(tool_call("shell", arguments));
    chat_.push_chat(final_answer("看完了"));
    const JuvoOutcome run = juvo_.run(c.args, {}, c.input);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(visible), std::string::npos) << run.out;
    for (std::string_view raw : {"\x1b]", "\x1b[2J", "\a"}) {
      EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace torvik::testing
