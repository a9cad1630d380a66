// The interactive and the plain console driven as a user drives them: the
// console program runs as a child on a pseudo terminal or on pipes, with a
// temporary HOME whose config.toml points at a scripted chat service on
// loopback.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/paths.h"
#include "console/console_child.h"
#include "console/scripted_replies.h"
#include "platform/environment.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"

namespace torvik::testing {
namespace {

using Stdio = ConsoleChild::Stdio;

// One line typed and the texts it shows, in this order.
struct Step {
  std::string line;
  std::vector<std::string> shown;
};

void run_steps(ConsoleChild& console, const std::vector<Step>& steps) {
  for (const auto& step : steps) {
    console.send(step.line + "\n");
    for (const auto& text : step.shown) {
      ASSERT_TRUE(console.wait_for(text)) << step.line << " -> " << text << "\n" << console.output();
    }
  }
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The line editor reads the terminal's keys by its type.
    platform::env::set("TERM", "xterm");
    write_file(base_dir() / "config.toml",
               "model_name = \"test-model\"\n"
               "api_key = \"sk-console-test\"\n"
               "base_url = \"" +
                   fake_.base_url() +
                   "\"\n"
                   "[scheduler]\nenabled = false\n");
  }

  std::filesystem::path base_dir() const { return home_.home() / "AppData" / "Local" / "juvo"; }
  std::filesystem::path session_dir() const {
    return base_dir() / "projects" / config::session_folder_name(std::filesystem::current_path().string());
  }

  std::unique_ptr<ConsoleChild> start(Stdio stdio, const std::string& mode) {
    return std::make_unique<ConsoleChild>(stdio, JUVO_CONSOLE_DRIVER_PATH, std::vector<std::string>{mode});
  }

  // Whether some chat request sent `text` as the user's message.
  bool chat_request_holds(std::string_view text) const {
    for (const auto& request : fake_.requests()) {
      if (request.body.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempHome home_;
  FakeChatServer fake_;
};

TEST_F(ConsoleTest, InteractiveConsoleRunsATaskAndEndsWithTheInput) {
  fake_.push_chat(final_answer("答案是四十二"));
  auto console = start(Stdio::Pipes, "interactive");
  ASSERT_TRUE(console->wait_for("YelkMgr LLM CLI - Interactive Mode")) << console->output();
  console->send("  六乘七等于几？  \n");
  ASSERT_TRUE(console->wait_for("思考中...")) << console->output();
  ASSERT_TRUE(console->wait_for("答案是四十二")) << console->output() << console->errors();
  console->close_input();
  ASSERT_TRUE(console->wait_for("再见！感谢使用 YelkMgr LLM CLI!")) << console->output();
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  EXPECT_TRUE(chat_request_holds("六乘七等于几？"));
  EXPECT_FALSE(chat_request_holds("  六乘七等于几？  "));  // the line was trimmed

  // The task and its answer are in this run's session file.
  std::string session_text;
  for (const auto& entry : std::filesystem::directory_iterator(session_dir())) {
    session_text += read_file(entry.path());
  }
  EXPECT_NE(session_text.find("\"assistant_final\""), std::string::npos) << session_text;
  EXPECT_NE(session_text.find("答案是四十二"), std::string::npos) << session_text;

  // Entered lines are kept in a history file readable by the user alone
  // (the editor's own format, which escapes bytes beyond ASCII).
  const auto history = base_dir() / ".tvk_history";
  EXPECT_NE(read_file(history).find("\\M-"), std::string::npos) << read_file(history);
  struct stat info {};
  ASSERT_EQ(stat(history.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConsoleTest, InteractiveSlashCommands) {
  auto console = start(Stdio::Pipes, "interactive-plain");
  ASSERT_TRUE(console->wait_for("🤖 YelkMgr V2 Enhanced Interactive Mode")) << console->output();
  const std::vector<Step> steps = {
      {"/stats", {"📊 对话压缩统计:", "   当前总tokens: 0", "   压缩次数: 0"}},
      {"/clear", {"✅ 对话历史已清空"}},
      {"/compress", {"✅ 压缩完成"}},
      {"/agents",
       {"🤖 可用代理模式 (当前: custom:default-agent):",
        "⚪ simple - 简单模式 - 适用于单次执行的简单任务", "🟢 custom:default-agent - 默认模式",
        "💡 使用方法: /agents <模式名> (例如: /agents memory)"}},
      {"/agents   memory ", {"✅ 已切换到 memory 代理模式"}},
      {"/agents", {"(当前: memory)", "🟢 memory - 记忆模式"}},
      {"/agents custom", {"❌ 切换代理失败: 无效的代理模式: 'custom'。使用 /agents 命令查看可用模式"}},
      {"/Stats", {"❌ 未知命令: /Stats。"}},
      {"/resume", {"最近任务", "没有找到可恢复的会话"}},
      {"  quit  ", {"\n再见！"}},
  };
  ASSERT_NO_FATAL_FAILURE(run_steps(*console, steps));
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  // /stats has no compression yet, so no time of the last one.
  EXPECT_EQ(console->output().find("最后压缩时间"), std::string::npos);
  EXPECT_TRUE(fake_.requests().empty());
}

// A working folder whose path is not UTF-8 keeps its sessions in a folder
// named with the path's digest. Its earlier name (the slug of its text) is
// the name of every folder whose path differs only in bytes that are not
// UTF-8 ("x\xff" and "x\xfe" here), and a session file kept there does not
// say which of them wrote it: /resume in either lists only its own
// sessions, says how many it left out and where they are, and resumes what
// it listed.
TEST_F(ConsoleTest, ResumeListsOnlyThisFoldersSessionsAndNamesThoseOfTheSharedEarlierName) {
  const std::filesystem::path back = std::filesystem::current_path();
  struct Return {
    std::filesystem::path to;
    ~Return() { std::filesystem::current_path(to); }
  } go_back{back};
  const std::filesystem::path folders[] = {back / "x\xff", back / "x\xfe"};
  const auto earlier = config::earlier_session_folder_name(folders[0].native());
  ASSERT_TRUE(earlier.has_value());
  ASSERT_EQ(config::earlier_session_folder_name(folders[1].native()), earlier);
  const std::filesystem::path old_file = base_dir() / "projects" / *earlier / "old.jsonl";
  write_file(old_file, "{\"role\":\"user\",\"content\":\"旧名下的任务\"}\n");
  const std::string left_out = "ℹ️ 旧名称的会话文件夹 " +
                               (base_dir() / "projects" / *earlier).string() +
                               " 中有 1 个会话，无法确认属于当前目录，未列出";
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    const std::string own = "本目录的任务 " + std::to_string(folder.native().back() & 0xff);
    write_file(session_dir() / "new.jsonl", "{\"role\":\"user\",\"content\":\"" + own + "\"}\n");

    auto console = start(Stdio::Pipes, "interactive-plain");
    console->send("/resume\n");
    ASSERT_TRUE(console->wait_for("请输入要恢复的编号: ")) << console->output();
    const std::string shown = console->output();
    EXPECT_NE(shown.find(own), std::string::npos) << shown;
    EXPECT_NE(shown.find(left_out), std::string::npos) << shown;
    EXPECT_EQ(shown.find("旧名下的任务"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("  2. "), std::string::npos) << shown;
    console->send("1\n");
    ASSERT_TRUE(console->wait_for("✅ 已恢复到所选会话")) << console->output();
    console->close_input();
    EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  }
}

TEST_F(ConsoleTest, ResumePicksASessionFileOfTheWorkingDirectory) {
  write_file(session_dir() / "a.jsonl", "{\"role\":\"user\",\"content\":\"旧任务\"}\n");
  write_file(
      session_dir() / "b.jsonl",
      "{\"role\":\"user\",\"content\":\"较新的任务\"}\n{\"role\":\"assistant_final\",\"content\":\"好\"}\n");
  std::filesystem::last_write_time(session_dir() / "a.jsonl",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
  // A file directly in the projects folder belongs to no working directory.
  write_file(base_dir() / "projects" / "elsewhere.jsonl", "{\"role\":\"user\",\"content\":\"别处\"}\n");

  auto console = start(Stdio::Pipes, "interactive-plain");
  console->send("/resume\n");
  ASSERT_TRUE(console->wait_for("较新的任务")) << console->output();
  ASSERT_TRUE(console->wait_for("旧任务")) << console->output();
  ASSERT_TRUE(console->wait_for("请输入要恢复的编号: ")) << console->output();
  console->send(" 2 \n");
  ASSERT_TRUE(console->wait_for("✅ 已恢复到所选会话")) << console->output();
  for (const char* bad : {"0", "3", "-1", "x"}) {
    console->send("/resume\n");
    ASSERT_TRUE(console->wait_for("请输入要恢复的编号: ")) << console->output();
    console->send(std::string(bad) + "\n");
    ASSERT_TRUE(console->wait_for("❌ 恢复会话失败: 无效编号")) << bad << "\n" << console->output();
  }
  console->send("/stats\n");
  ASSERT_TRUE(console->wait_for("压缩次数: 0")) << console->output();
  console->close_input();
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  EXPECT_EQ(console->output().find("别处"), std::string::npos);
}

TEST_F(ConsoleTest, ShellCommandsWithTheConsolesOwnDirectory) {
  std::filesystem::create_directories(home_.work() / "sub" / "deeper");
  const std::string sub = std::filesystem::canonical(home_.work() / "sub").string();
  fake_.push_chat(final_answer("收到感叹号"));
  auto console = start(Stdio::Pipes, "interactive-plain");
  const std::vector<Step> steps = {
      {"!echo hello-shell", {"---\n", "hello-shell"}},
      {"!?echo streamed-shell", {"streamed-shell"}},
      {"!cd sub", {"✅ 已切换工作目录到 " + sub}},
      {"!pwd", {"---\n", sub}},
      {"!cd missing", {"❌ 目录不存在: " + sub + "/missing"}},
      {"!cd deeper", {"✅ 已切换工作目录到 " + sub + "/deeper"}},
      {"!cd ..", {"✅ 已切换工作目录到 " + sub + "\n"}},
      // "cd" with more after it is the shell's to run, in the console's folder.
      {"!cd deeper && pwd",
       {"---\n", sub + "/deeper", "提示: 这一行的 cd 只在这一行命令中有效，控制台的工作目录未改变"}},
      {"!cd deeper; echo in-$(basename \"$PWD\") | cat", {"---\n", "in-deeper", "提示: "}},
      {"!cd missing && echo never", {"❌ shell 执行失败: "}},
      {"!pwd", {"---\n", sub + "\n"}},
      {"!true", {"---\n", "命令执行成功（无输出内容）"}},
      {"!exit 3", {"❌ shell 执行失败: "}},
      {"!", {"思考中...", "收到感叹号", "⏱️ 响应时间: "}},
  };
  ASSERT_NO_FATAL_FAILURE(run_steps(*console, steps));
  console->close_input();
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  // "!" alone went to the agent; the process's own directory never changed.
  EXPECT_TRUE(chat_request_holds("\"!\""));
  EXPECT_EQ(std::filesystem::current_path(), home_.work());
}

TEST_F(ConsoleTest, SandboxPolicySelection) {
  write_file(base_dir() / "sandbox_policies.toml",
             "[policies.dev]\nname = \"dev\"\nsandboxed_tools = [\"web_fetch\"]\n");
  for (const char* mode : {"interactive-plain", "plain"}) {
    SCOPED_TRACE(mode);
    const bool plain = std::string(mode) == "plain";
    auto console = start(Stdio::Pipes, mode);
    const std::vector<Step> steps = {
        {"/sandbox status", {"🔓 沙箱未启用"}},
        {"/sandbox",
         {"📦 沙箱策略:", "  ⬚ dev", "使用 '/sandbox set <name>' 启用策略", "使用 '/sandbox off' 关闭沙箱"}},
        {"/sandbox set",
         {plain ? "You: 用法: /sandbox set <policy_name>" : "❌ 用法: /sandbox set <policy_name>"}},
        {"/sandbox set nope",
         {"❌ 策略 'nope' 不存在",
          plain ? "\n   使用 '/sandbox list' 查看可用策略" : "\n使用 '/sandbox list' 查看可用策略"}},
        {"/sandbox set dev extra", {"✅ 已启用沙箱策略: dev"}},
        {"/sandbox status", {"🔒 当前沙箱策略: dev"}},
        {"/sandboxlist", {plain ? "  ✅ dev (当前启用)" : "✅ dev (当前启用)"}},
        {"/sandbox off", {"✅ 已关闭沙箱"}},
        {"/sandbox status", {"🔓 沙箱未启用"}},
        {"/sandbox Off", {"❌ 未知命令: Off", "可用命令:", "  /sandbox status    - 显示当前状态"}},
    };
    ASSERT_NO_FATAL_FAILURE(run_steps(*console, steps));
    console->close_input();
    EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  }

  // A policy file that cannot be read is reported and the console goes on.
  write_file(base_dir() / "sandbox_policies.toml", "[policies.dev\n");
  auto console = start(Stdio::Pipes, "plain");
  console->send("/sandbox\n/sandbox set dev\n/sandbox status\n");
  ASSERT_TRUE(console->wait_for("❌ 加载策略失败: ")) << console->output();
  ASSERT_TRUE(console->wait_for("❌ 加载策略失败: ")) << console->output();
  ASSERT_TRUE(console->wait_for("🔓 沙箱未启用")) << console->output();
  console->close_input();
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
}

TEST_F(ConsoleTest, PlainConsoleRunsTasksAndCommands) {
  fake_.push_chat(final_answer("普通控制台的答案"));
  auto console = start(Stdio::Pipes, "plain");
  ASSERT_TRUE(console->wait_for("🤖 YelkMgr V2 Interactive Mode")) << console->output();
  ASSERT_TRUE(console->wait_for("输入 '/sandbox' 管理沙箱策略\n\n")) << console->output();
  ASSERT_TRUE(console->wait_for("You: ")) << console->output();
  console->send("\n   \nhello plain\n");
  ASSERT_TRUE(console->wait_for("普通控制台的答案")) << console->output() << console->errors();
  console->send("/stats\n");
  ASSERT_TRUE(console->wait_for("   压缩次数: 0")) << console->output();
  console->send("/clear\n/compress\n/stats now\n");
  ASSERT_TRUE(console->wait_for("普通控制台的答案")) << console->output();  // "/stats now" is a task
  console->send("EXIT\n");
  ASSERT_TRUE(console->wait_for("普通控制台的答案")) << console->output();  // so is "EXIT"
  console->send("  exit \n");
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  EXPECT_TRUE(chat_request_holds("hello plain"));
  EXPECT_TRUE(chat_request_holds("/stats now"));
  const std::string log = console->errors();
  EXPECT_NE(log.find("✅ 对话历史已清空"), std::string::npos) << log;
  EXPECT_NE(log.find("✅ 强制压缩暂未实现"), std::string::npos) << log;
  EXPECT_NE(log.find("👋 再见！"), std::string::npos) << log;
  // The farewell is a log line, not console output.
  EXPECT_EQ(console->output().find("再见"), std::string::npos);
}

TEST_F(ConsoleTest, PlainConsoleReportsAFailedTaskAndGoesOn) {
  fake_.push_chat(FakeAnswer::text(401, "unauthorized"));
  auto console = start(Stdio::Pipes, "plain");
  console->send("do something\n");
  ASSERT_TRUE(console->wait_for("❌ 任务执行失败: ")) << console->output() << console->errors();
  ASSERT_TRUE(console->wait_for("You: ")) << console->output();
  console->send("/stats\n");
  ASSERT_TRUE(console->wait_for("压缩次数: 0")) << console->output();
  console->close_input();
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  EXPECT_NE(console->errors().find("任务执行失败: "), std::string::npos);
}

TEST_F(ConsoleTest, PlainConsoleEndsAtTheEndOfInput) {
  auto console = start(Stdio::Pipes, "plain");
  console->send("/stats\n");
  console->close_input();
  EXPECT_EQ(console->wait_exit(), 0) << console->output() << console->errors();
  EXPECT_NE(console->output().find("压缩次数: 0"), std::string::npos);
  EXPECT_NE(console->errors().find("👋 再见！"), std::string::npos) << console->errors();
}

TEST_F(ConsoleTest, PlainConsoleStopsBeforeThePromptAfterCtrlC) {
  auto console = start(Stdio::Pipes, "plain");
  ASSERT_TRUE(console->wait_for("You: ")) << console->output();
  console->interrupt();
  // Ctrl+C takes effect at the next prompt: lines already typed are handled
  // until the loop looks at the flag again. The input stays open.
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    console->send("/stats\n");
    ended = !console->wait_for("压缩次数: 0");
    if (!ended) ended = console->wait_exit(std::chrono::seconds(0)).has_value();
  }
  EXPECT_EQ(console->wait_exit(), 0) << console->errors();
  EXPECT_NE(console->errors().find("👋 收到退出信号，正在关闭"), std::string::npos) << console->errors();
}

TEST_F(ConsoleTest, TerminalHintHistoryCtrlCAndCtrlD) {
  // The log lines on standard error repeat the text; only the console's own
  // green line marks the end of each /clear.
  constexpr std::string_view kClearedLine = "\x1b[32m对话历史已清空";
  auto console = start(Stdio::Terminal, "interactive");
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  // The hint of "/cl" is the rest of "/clear", drawn in grey after the cursor.
  console->send("/cl");
  ASSERT_TRUE(console->wait_for("\x1b[90mear\x1b[0m")) << console->output();
  // Tab takes the hint into the line.
  console->send("\t\r");
  ASSERT_TRUE(console->wait_for(kClearedLine)) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  // "!" hints "?" from "!?"; a complete command hints nothing.
  console->send("!");
  ASSERT_TRUE(console->wait_for("\x1b[90m?\x1b[0m")) << console->output();
  console->send("\x15");  // Ctrl+U empties the line
  // Ctrl+C while reading only reminds how to leave.
  console->send("\x03");
  ASSERT_TRUE(console->wait_for("⚠️ 使用快捷键‘Ctrl+D’或指令'exit'/'quit'退出程序"))
      << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  // The up arrow brings back the last entry.
  console->send("\x1b[A");
  ASSERT_TRUE(console->wait_for("/clear")) << console->output();
  console->send("\r");
  ASSERT_TRUE(console->wait_for(kClearedLine)) << console->output();
  ASSERT_TRUE(console->wait_for(">>> ")) << console->output();
  // Ctrl+D on an empty line leaves.
  console->send("\x04");
  ASSERT_TRUE(console->wait_for("再见！感谢使用 YelkMgr LLM CLI!")) << console->output();
  EXPECT_EQ(console->wait_exit(), 0) << console->output();

  // The next run starts with the saved history.
  auto again = start(Stdio::Terminal, "interactive");
  ASSERT_TRUE(again->wait_for(">>> ")) << again->output();
  again->send("\x1b[A");
  ASSERT_TRUE(again->wait_for("/clear")) << again->output();
  again->send(
      "\x15"
      "exit\r");
  EXPECT_EQ(again->wait_exit(), 0) << again->output();
}

}  // namespace
}  // namespace torvik::testing
