// The shell tool with real children: captured and streamed results, exit
// codes, standard error, undecodable output, time-outs that take the whole
// process group, a user's stop, directory fall-backs and the background
// start.

#include "tools/system/shell_tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/environment.h"
#include "platform/shell.h"
#include "support/log_capture.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"
#include "system_test_support.h"
#include "tools/system/process_spawn.h"

namespace torvik::tools::system {
namespace {

using json::Json;
using testing::eventually;
using testing::process_running;
using testing::slurp;
using torvik::testing::DisplayCapture;
using torvik::testing::LogCapture;

// The JSON facts after the facts header.
Json facts_of(const ToolResult& result) {
  auto at = result.content.find(kFactsHeader);
  EXPECT_NE(at, std::string::npos) << result.content;
  if (at == std::string::npos) return Json();
  return Json::parse(result.content.substr(at + kFactsHeader.size()));
}

class ShellToolTest : public ::testing::Test {
 protected:
  Result<ToolResult> run(Json params) const { return tool_.execute(params, {}); }

  torvik::testing::TempHome home_;
  ShellTool tool_{home_.work()};
};

TEST_F(ShellToolTest, DescriptionAndSchema) {
  EXPECT_EQ(tool_.name(), "shell");
  std::string indent = "\n                ";
  EXPECT_EQ(tool_.description(), indent + std::string(platform::shell_description_first_line()) + indent +
                                     "DO NOT add 'powershell -Command ' or 'cmd /c ' prefix to the command." +
                                     indent +
                                     "If you encounter errors caused by escaping issues multiple times, "
                                     "please create a temporary script "
                                     "file in the system's temporary directory to execute.");
  Json schema = tool_.parameters();
  EXPECT_EQ(schema["required"], Json::array({"command"}));
  EXPECT_EQ(schema["properties"]["timeout"],
            (Json{{"type", "number"},
                  {"default", 120},
                  {"description", "Command timeout in seconds (default: 120 seconds / 2 minutes)"}}));
  EXPECT_FALSE(schema["properties"]["cwd"].contains("default"));
  EXPECT_EQ(schema.dump().substr(0, 15), "{\"properties\":{");  // keys in ascending order

  EXPECT_TRUE(tool_.validate_params(Json{{"command", "ls"}}));
  auto invalid = tool_.validate_params(Json{{"command", 5}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Missing required field: command");
  auto missing = run(Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required 'command' parameter");
}

TEST_F(ShellToolTest, CapturedSuccessReportsOutputAndFacts) {
  DisplayCapture display;
  auto result = run(Json{{"command", "  printf 'a\\nb\\n'; echo warn >&2  "}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->display_content, "a\nb\n");
  EXPECT_TRUE(
      result->content.starts_with("a\nb\n\n\n" + std::string(kFactsHeader) + "{\n  \"_judgment_guide\""));
  Json facts = facts_of(*result);
  EXPECT_EQ(facts["command"], "  printf 'a\\nb\\n'; echo warn >&2  ");  // the given command
  EXPECT_EQ(facts["exit_code"], 0);
  EXPECT_EQ(facts["stderr_tail"], "last 10 lines:\nwarn");
  EXPECT_EQ(facts["validated_paths"], Json::array());
  EXPECT_EQ(facts["operation_category"], "generic");
  EXPECT_TRUE(facts["duration_ms"].is_number_integer());
  EXPECT_EQ(facts["_judgment_guide"]["exit_code"], "0 表示成功");
  EXPECT_EQ(display->lines(), (std::vector<std::string>{"a\nb"}));
  EXPECT_FALSE(result->metadata);
}

TEST_F(ShellToolTest, CapturedSuccessWithoutOutputUsesTheFixedText) {
  DisplayCapture display;
  auto result = run(Json{{"command", "mkdir -p made"}, {"truncate_output", false}});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->content.starts_with("目录创建操作执行成功\n\n" + std::string(kFactsHeader)));
  EXPECT_EQ(facts_of(*result)["stderr_tail"], "empty.");
  EXPECT_TRUE(std::filesystem::is_directory(home_.work() / "made"));
  EXPECT_TRUE(display->lines().empty());  // truncate_output false shows nothing

  auto plain = run(Json{{"command", "true"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->display_content, "命令执行成功（无输出内容）");
}

TEST_F(ShellToolTest, CapturedFailureCarriesTheWholeErrorTextAndAdvice) {
  DisplayCapture display;
  auto result =
      run(Json{{"command", "echo out; for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo e$i >&2; done; exit 3"}});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->success);
  std::string errors;
  for (int i = 1; i <= 12; ++i) errors += "e" + std::to_string(i) + "\n";
  EXPECT_EQ(result->display_content, "❌ 命令执行失败（退出码: 3）\n" + errors);
  Json facts = facts_of(*result);
  EXPECT_EQ(facts["exit_code"], 3);
  EXPECT_EQ(facts["stdout_tail"], "last 10 lines:\nout");
  EXPECT_TRUE(facts["enhanced_error"].get<std::string>().starts_with(
      "🔍 通用错误解决方案:\n   1. 查看命令帮助: echo --help"));
  EXPECT_EQ(facts["_judgment_guide"]["exit_code"], "非0 表示命令执行失败");
  EXPECT_EQ(display->lines(),
            (std::vector<std::string>{"❌ 命令执行失败（退出码: 3）\ne1\ne2\ne3\ne4\n...+8行"}));

  auto not_found = run(Json{{"command", "no_such_program_juvo"}});
  ASSERT_TRUE(not_found);
  EXPECT_EQ(facts_of(*not_found)["exit_code"], 127);
}

TEST_F(ShellToolTest, CapturedOutputInOtherEncodingsIsDecoded) {
  LogCapture logs;
  auto gbk = run(Json{{"command", "printf '\\304\\343\\272\\303'"}});
  ASSERT_TRUE(gbk);
  EXPECT_EQ(gbk->display_content, "你好");
  auto broken = run(Json{{"command", "printf 'ok\\377\\n'; printf 'e\\377' >&2; exit 1"}});
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->display_content, "❌ 命令执行失败（退出码: 1）\ne\uFFFD");
  EXPECT_EQ(facts_of(*broken)["stdout_tail"], "last 10 lines:\nok\uFFFD");
  EXPECT_TRUE(logs.has(log::Level::Warn, "stdout 解码失败"));
  EXPECT_TRUE(logs.has(log::Level::Warn, "stderr 解码失败"));
}

TEST_F(ShellToolTest, StreamedLinesAreShownAsLinesAndUndecodableBytesDoNotStopThem) {
  DisplayCapture display;
  auto result = run(Json{{"command", "echo a; printf 'bad\\377line\\r\\n'; echo c; echo warn >&2"},
                         {"stream_output", true}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->display_content, "✅ 命令执行成功（流式输出）");
  Json facts = facts_of(*result);
  EXPECT_EQ(facts["stdout"], "a\nbad\uFFFDline\nc");
  EXPECT_EQ(facts["stderr"], "warn");
  EXPECT_EQ(facts["streamed"], true);
  EXPECT_EQ(facts["exit_code"], 0);
  auto lines = display->lines();
  for (const char* expected : {"a", "bad\uFFFDline", "c", "⚠️ warn"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_TRUE(display->texts().empty());
}

// Compares long texts by size and first difference instead of printing them.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte " << at;
}

TEST_F(ShellToolTest, LinesLongerThanAReadPieceStayWhole) {
  // A line ends only at a line feed, however long it is: the output comes
  // back byte for byte in both modes, whatever the pipe reader's pieces.
  DisplayCapture display;
  const std::string long_ascii(200000, 'x');
  std::string long_wide;
  for (int i = 0; i < 40000; ++i) long_wide += "\xC3\xA9";  // "é", cut at no piece border
  struct Case {
    std::string command;
    std::string written;  // captured: the bytes as written
    std::string lines;    // streamed: the lines joined with line feeds
  };
  const Case cases[] = {
      {"head -c 200000 /dev/zero | tr '\\0' x; printf '\\nend\\n'", long_ascii + "\nend\n",
       long_ascii + "\nend"},
      {"printf a; yes \xC3\xA9 | head -n 40000 | tr -d '\\n'; printf '\\r\\nend'",
       "a" + long_wide + "\r\nend", "a" + long_wide + "\nend"},
      {"head -c 200000 /dev/zero | tr '\\0' x", long_ascii, long_ascii},  // no line feed at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto captured = run(Json{{"command", c.command}, {"truncate_output", false}});
    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_TRUE(same_text(captured->display_content, c.written));
    auto streamed = run(Json{{"command", c.command}, {"stream_output", true}});
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_TRUE(same_text(facts_of(*streamed)["stdout"], c.lines));
    auto err = run(Json{{"command", "(" + c.command + ") >&2"}, {"stream_output", true}});
    ASSERT_TRUE(err) << err.error().message();
    EXPECT_TRUE(same_text(facts_of(*err)["stderr"], c.lines));
  }
}

TEST_F(ShellToolTest, StreamedEmptyAndFailedRuns) {
  DisplayCapture display;
  auto empty = run(Json{{"command", "true"}, {"stream_output", true}});
  ASSERT_TRUE(empty);
  Json facts = facts_of(*empty);
  EXPECT_EQ(facts["stdout"], "completed.");
  EXPECT_EQ(facts["stderr"], "no error.");

  // long_running streams too.
  auto failed = run(Json{{"command", "echo bad >&2; exit 2"}, {"long_running", true}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->display_content, "❌ 命令执行失败（退出码: 2）");
  facts = facts_of(*failed);
  EXPECT_EQ(facts["stdout"], "");  // stays empty when there is error text
  EXPECT_EQ(facts["stderr"], "bad");
  EXPECT_EQ(facts["_judgment_guide"]["stderr"], "命令错误输出，包含具体错误信息");
  EXPECT_FALSE(facts["_judgment_guide"].contains("stdout"));
}

TEST_F(ShellToolTest, TimeOutKillsTheWholeGroup) {
  auto pidfile = home_.root() / "sleeper.pid";
  for (bool streamed : {false, true}) {
    std::filesystem::remove(pidfile);
    // The shell leaves a sleeping grandchild that holds the output open.
    auto result = run(Json{{"command", "sleep 300 & echo $! > '" + pidfile.string() + "'"},
                           {"timeout", 1},
                           {"stream_output", streamed}});
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message(),
        "Command timed out after 1 seconds. Consider increasing timeout or using 'run_in_background: true'");
    auto sleeper = static_cast<std::uint32_t>(std::stoul(slurp(pidfile)));
    EXPECT_TRUE(eventually([&] { return !process_running(sleeper); })) << "streamed=" << streamed;
  }
}

TEST_F(ShellToolTest, ASessionStopKillsTheCommand) {
  DisplayCapture display;
  LogCapture logs;
  const std::string session = "shell-test-session";
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto result = tool_.execute(Json{{"command", "sleep 30"}}, {session, stop.get_token()});
  stopper.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "命令被用户中断");
  EXPECT_EQ(display->lines(), (std::vector<std::string>{"🛑 正在终止命令..."}));
  EXPECT_TRUE(logs.has(log::Level::Info, "用户中断了shell命令执行（非流式模式）"));
}

TEST_F(ShellToolTest, WorkingDirectoryAndFallback) {
  LogCapture logs;
  std::filesystem::create_directories(home_.work() / "sub");
  auto sub = run(Json{{"command", "pwd"}, {"cwd", "sub"}});
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->display_content, std::filesystem::canonical(home_.work() / "sub").string() + "\n");

  auto missing = home_.root() / "missing";
  auto fallback = run(Json{{"command", "pwd"}, {"cwd", missing.string()}});
  ASSERT_TRUE(fallback);
  auto current = std::filesystem::current_path();
  EXPECT_EQ(fallback->display_content, std::filesystem::canonical(current).string() + "\n");
  EXPECT_TRUE(logs.has(log::Level::Warn, "Failed to spawn with cwd " + missing.string() + ": "));
  EXPECT_TRUE(logs.has(log::Level::Warn, "Spawn succeeded after cwd fallback. effective_cwd=" +
                                             current.string() + " (original_cwd=" + missing.string() + ")"));
}

TEST_F(ShellToolTest, MergeEnvNamesNoValues) {
  LogCapture logs;
  platform::env::set("JUVO_MERGE_ENV_TEST", "value-that-must-not-be-logged");
  auto result = run(Json{{"command", "true"}, {"merge_env", true}});
  ASSERT_TRUE(result);
  bool said_something = logs.has(log::Level::Warn, "merge_env 启用失败，回退到继承当前环境") ||
                        logs.has(log::Level::Warn, "merge_env 在新架构下暂不支持，将使用继承的环境变量");
  EXPECT_TRUE(said_something);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.message.find("value-that-must-not-be-logged"), std::string::npos) << line.message;
  }
}

TEST_F(ShellToolTest, BackgroundStartAnswersAtOnce) {
  auto result = run(Json{
      {"command", "echo started"}, {"run_in_background", true}, {"cwd", "/nonexistent"}, {"use_cmd", true}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->success);
  ASSERT_TRUE(result->metadata);
  std::string id = (*result->metadata)["session_id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(*result->metadata, (Json{{"message", "Command started in background"},
                                     {"session_id", id},
                                     {"command", "echo started"},
                                     {"hint", "Use bash_output tool to retrieve output or follow logs"}}));
  EXPECT_EQ(result->content, result->metadata->dump(2));
  EXPECT_EQ(result->display_content, "Started background session: " + id);
}

// ---- process starts ----

TEST(SpawnTest, AMissingProgramIsNotRetriedInOtherDirectories) {
  LogCapture logs;
  ShellSpawnSpec spec{"/nonexistent/sh", "-c", "true", std::filesystem::temp_directory_path(), false};
  auto child = spawn_with_timeout(spec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "Failed to spawn command: No such file or directory (os error 2)");
  EXPECT_FALSE(logs.has(log::Level::Warn, "Failed to spawn with cwd"));
}

TEST(SpawnTest, AChildStartedAfterTheTimeLimitIsKilled) {
  auto late_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
  SpawnFunction slow = [late_pid](const ShellSpawnSpec& spec) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto child = spawn_with_cwd_fallback(spec);
    if (child) late_pid->store(child->pid());
    return child;
  };
  ShellSpawnSpec spec{"/bin/sh", "-c", "sleep 300", std::nullopt, false};
  auto child = spawn_with_timeout(spec, std::chrono::milliseconds(50), slow);
  ASSERT_FALSE(child);
  EXPECT_TRUE(
      child.error().message().starts_with("Spawn timed out after 0 seconds. This may be caused by security "
                                          "software blocking the process."));
  ASSERT_TRUE(eventually([&] { return late_pid->load() != 0; }));
  EXPECT_TRUE(eventually([&] { return !process_running(late_pid->load()); }));
}

TEST(SpawnTest, AThrowingStartIsReported) {
  SpawnFunction throwing = [](const ShellSpawnSpec&) -> SpawnOutcome { throw std::runtime_error("boom"); };
  auto child = spawn_with_timeout(ShellSpawnSpec{"/bin/sh", "-c", "true", std::nullopt, false},
                                  std::chrono::seconds(5), throwing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "Spawn task panicked: boom");
}

TEST(SpawnTest, KillProcessTreeWithoutAChildIsSkipped) {
  LogCapture logs;
  EXPECT_TRUE(kill_process_tree(nullptr));
  EXPECT_TRUE(logs.has(log::Level::Warn, "无法获取进程PID，跳过进程终止"));
}

}  // namespace
}  // namespace torvik::tools::system
