#include "sandbox/worker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "sandbox/protocol.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

// Runs this test program as an unconfined worker, writes `lines` to it,
// closes its input and returns the responses it wrote, in order.
std::vector<SandboxResponse> run_worker(const std::optional<std::string>& tools_json,
                                        const std::vector<std::string>& lines) {
  auto environment = platform::env::snapshot();
  environment["TORVIK_SANDBOX_WORKER"] = "1";
  environment["TORVIK_SANDBOX_IN_WORKER"] = "1";
  if (tools_json) environment["TORVIK_SANDBOX_SANDBOXED_TOOLS_JSON"] = *tools_json;
  platform::SpawnOptions options;
  options.program = "/proc/self/exe";
  options.environment.emplace();
  for (const auto& [name, value] : environment) options.environment->push_back(name + "=" + value);
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return {};
  auto input = child->take_stdin();
  auto output = child->take_stdout();
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  EXPECT_TRUE(input->write_all(all));
  input->close();
  std::vector<SandboxResponse> responses;
  std::string line;
  while (true) {
    auto got = output->read_line(line);
    EXPECT_TRUE(got);
    if (!got || !*got) break;
    auto parsed = parse_sandbox_response(line);
    EXPECT_TRUE(parsed) << line;
    if (parsed) responses.push_back(std::move(*parsed));
  }
  auto ended = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_TRUE(ended && ended->kind == platform::WaitResult::Kind::Exited && ended->status.success());
  return responses;
}

std::string call_line(std::string_view id, std::string_view tool, std::string_view params,
                      std::string_view session = "") {
  std::string session_member = session.empty() ? "" : fmt::format(R"(,"session_id":"{}")", session);
  return fmt::format(R"({{"type":"Call","id":"{}","tool":"{}","params":{}{}}})", id, tool, params,
                     session_member);
}

// The answers (results and errors), events left out.
std::vector<SandboxResponse> answers(const std::vector<SandboxResponse>& responses) {
  std::vector<SandboxResponse> out;
  for (const auto& r : responses) {
    if (!std::holds_alternative<SandboxEvent>(r)) out.push_back(r);
  }
  return out;
}

TEST(SandboxWorkerTest, RefusalsNameTheRequestAndItsTool) {
  torvik::testing::TempHome home;
  struct Case {
    std::optional<std::string> tools_json;
    std::string tool;
    std::string error;
  };
  const Case cases[] = {
      {"[]", "shell", "tool not allowed in sandbox worker"},
      {R"(["Shell"])", "shell", "tool not allowed in sandbox worker"},
      {"not json", "shell", "tool not allowed in sandbox worker"},
      {R"("shell")", "shell", "tool not allowed in sandbox worker"},
      {R"(["shell", 1])", "shell", "tool not allowed in sandbox worker"},
      {R"(["windows-state"])", "windows-state",
       "failed to create tool: 工具 'windows-state' 未在沙箱工厂中注册"},
      {std::nullopt, "mcp__srv__tool", "failed to create tool: 工具 'mcp__srv__tool' 未在沙箱工厂中注册"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tools_json.value_or("(unset)") + " " + c.tool);
    auto got =
        answers(run_worker(c.tools_json, {call_line("r1", c.tool, "{}"), call_line("r2", c.tool, "{}")}));
    ASSERT_EQ(got.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto* error = std::get_if<SandboxError>(&got[i]);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->id, i == 0 ? "r1" : "r2");
      EXPECT_EQ(error->tool, c.tool);
      EXPECT_EQ(error->error, c.error);
    }
  }
}

TEST(SandboxWorkerTest, ServesCallsInOrderSkippingBlankAndBrokenLines) {
  torvik::testing::TempHome home;
  torvik::testing::write_file(home.work() / "notes.txt", "first\nsecond\n");
  auto got = answers(
      run_worker(R"(["shell","read_file_by_lines"])",
                 {
                     "   ",
                     "{",
                     call_line("a", "shell", R"({"command":"echo from-worker $TORVIK_SANDBOX_IN_WORKER"})"),
                     call_line("b", "read_file_by_lines", R"({"path":"notes.txt"})", "s1"),
                     call_line("c", "read_file_by_lines", R"({"path":"missing.txt"})"),
                 }));
  ASSERT_EQ(got.size(), 3u);
  const auto* a = std::get_if<SandboxResult>(&got[0]);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, "a");
  EXPECT_TRUE(a->result.success);
  EXPECT_NE(a->result.content.find("from-worker 1"), std::string::npos) << a->result.content;
  const auto* b = std::get_if<SandboxResult>(&got[1]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, "b");
  EXPECT_TRUE(b->result.success);
  EXPECT_NE(b->result.content.find("second"), std::string::npos) << b->result.content;
  const auto* c = std::get_if<SandboxResult>(&got[2]);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, "c");
  EXPECT_FALSE(c->result.success);
}

TEST(SandboxWorkerTest, UnknownToolsAreNotRegistered) {
  auto made = create_worker_tool("windows-batch", ".");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "工具 'windows-batch' 未在沙箱工厂中注册");
  for (const char* name :
       {"list_files", "read_file_by_lines", "read_file_by_bytes", "write_file", "multi_edit", "find",
        "web_search", "web_fetch", "shell", "bash_output", "kill_bash"}) {
    auto tool = create_worker_tool(name, ".");
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ((*tool)->name(), name);
  }
}

TEST(SandboxWorkerTest, WindowsToolsAreBuiltByNameButNotTheStateOrShortcutTool) {
  for (const char* name : {"windows-state", "windows-shortcut", "windows-batch"}) {
    auto made = create_worker_tool(name, ".");
    ASSERT_FALSE(made) << name;
    EXPECT_TRUE(made.error().is(ErrorCode::NotFound));
  }
  // The tools that need no accessibility bus are built on any machine.
  for (const char* name : {"windows-scrape", "windows-clipboard", "windows-wait", "windows-window-manager",
                           "windows-explorer", "windows-key", "windows-type", "windows-drag"}) {
    auto tool = create_worker_tool(name, ".");
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ((*tool)->name(), name);
  }
}

}  // namespace
}  // namespace torvik::sandbox
