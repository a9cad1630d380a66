// What the real juvo shows its user: every agent kind's answer once, in both
// consoles and for a one-shot question; file times in UTC whatever the time
// zone; the output of tools and the model's own text with their control
// characters made visible, so that neither can drive the user's terminal;
// and a streamed reply that broke off and was asked again, marked on a
// terminal and left out of output that a script reads.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "console/console_child.h"
#include "console/juvo_process.h"
#include "console/scripted_replies.h"
#include "llm/stream_echo.h"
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

// The model quotes what a command wrote: a clipboard write (OSC 52), a
// cleared screen and a C1 control sequence introducer.
const std::string kRawModelText =
    "A\x1b]52;c;SGVsbG8=\x07"
    "B\x1b[2JC\xC2\x9B"
    "31mD";
const std::string kVisibleModelText = "A^[]52;c;SGVsbG8=^GB^[[2JCM-^[31mD";

// Runs juvo with `args` on a pseudo terminal in the working folder: waits
// for `prompt` (when given) before each line of `lines`, then for its end.
// The terminal's whole text, or "<still running>" when it did not end.
std::string on_terminal(const JuvoHome& juvo, const std::vector<std::string>& args, std::string_view prompt,
                        const std::vector<std::string>& lines, bool colours = false) {
  ChildEnvironment env(juvo.environment({"TERM=xterm"}));
  if (colours) env.unset("NO_COLOR");
  const auto cwd = fs::current_path();
  fs::current_path(juvo.work());
  ConsoleChild console(ConsoleChild::Stdio::Terminal, juvo_binary().string(), args);
  fs::current_path(cwd);
  for (const auto& line : lines) {
    if (!prompt.empty() && !console.wait_for(prompt)) return console.output();
    console.send(line + "\r");
  }
  if (!console.wait_exit(std::chrono::seconds(90))) return "<still running>" + console.output();
  return console.output();
}

TEST_F(ShownOutput, ControlSequencesInTheModelsTextReachTheTerminalAsText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* prompt;
    std::vector<std::string> lines;
    const char* configured_mode;  // nullptr: the default agent, which streams
    bool colours;
  };
  const Case cases[] = {
      {"one-shot question, streamed", kOneShot, "", {}, nullptr, false},
      {"one-shot question, not streamed", kOneShot, "", {}, "simple", false},
      {"interactive console, streamed, in colour", kInteractive, ">>> ", {"问一下", "exit"}, nullptr, true},
      {"plain console, streamed", kPlain, "You: ", {"问一下", "exit"}, nullptr, false},
      {"plain console, not streamed", kPlain, "You: ", {"问一下", "exit"}, "simple", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(juvo_.work() / "config.json");
    if (c.configured_mode != nullptr) choose_agent_mode(c.configured_mode);
    chat_.push_chat(c.configured_mode != nullptr ? action_answer("想" + kRawModelText, kRawModelText)
                                                 : final_answer(kRawModelText));
    const std::string shown = on_terminal(juvo_, c.args, c.prompt, c.lines, c.colours);
    // The answer, and the thought of an agent that shows one.
    EXPECT_EQ(count_of(shown, kVisibleModelText), c.configured_mode != nullptr ? 2U : 1U) << shown;
    for (std::string_view raw : {"\x1b]", "\x1b[2J", "\a", "\xC2\x9B"}) {
      EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
    }
    if (c.colours) {  // juvo's own colours stay (the banner's rule in bright blue)
      EXPECT_NE(shown.find("\x1b[94m"), std::string::npos) << shown;
    }
  }
}

TEST_F(ShownOutput, TheDaemonsAnswerToAOneShotQuestionReachesTheTerminalAsText) {
  chat_.push_chat(final_answer("先问"));
  chat_.push_chat(final_answer(kRawModelText));
  StartedJuvo daemon(juvo_, {"-q", "先问一下"});
  ASSERT_TRUE(daemon.out().wait_for("先问")) << daemon.out().text();
  const std::string shown = on_terminal(juvo_, {"-q", "问一下"}, "", {});
  EXPECT_NE(shown.find(kVisibleModelText), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
}

// The service sends the start of its answer, stalls until juvo's time limit
// gives up on it, and answers in full when asked again.
TEST_F(ShownOutput, AStreamAskedAgainShowsItsAnswerOnce) {
  const std::string answer = "STALLONCE-ANSWER complete text";
  const std::string abandoned(llm::kAbandonedReplyLine);
  // juvo gives up on a request after 2 s.
  write_file(juvo_.base() / "config.toml", read_file(juvo_.base() / "config.toml") + "timeout = 2\n");
  const auto stall_then_answer = [&] {
    FakeAnswer start = FakeAnswer::sse({sse_delta("STAL")});
    start.ending = FakeAnswer::Ending::StallAfterBody;
    chat_.push_chat(start);
    chat_.push_chat(final_answer(answer));
  };
  {
    SCOPED_TRACE("one-shot question, output read by a script");
    stall_then_answer();
    const JuvoOutcome run = juvo_.run(kOneShot);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // Only the answer: nothing of the attempt that broke off.
    EXPECT_EQ(count_of(run.out, "STAL"), 1U) << run.out;
    EXPECT_NE(run.out.find("\n" + answer + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(abandoned), std::string::npos) << run.out;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* prompt;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one-shot question on a terminal", kOneShot, "", {}},
      {"interactive console", kInteractive, ">>> ", {"问一下", "exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stall_then_answer();
    const std::string shown = on_terminal(juvo_, c.args, c.prompt, c.lines);
    // What was shown of the attempt stays, marked on a line of its own;
    // the answer follows on its own line.
    EXPECT_NE(shown.find("STAL\r\n" + abandoned + "\r\n" + answer + "\r\n"), std::string::npos) << shown;
    EXPECT_EQ(count_of(shown, answer), 1U) << shown;
  }
}

}  // namespace
}  // namespace torvik::testing
