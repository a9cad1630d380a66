// The cost of one tool-call step outside the model: a trivial tool through
// name mapping, validation, the four standard hooks, the security check, the
// raced local run and the session append (nothing is shown). The session is prefilled with
// Arg(0) messages, to show that the step does not grow with its length.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agents/run_records.h"
#include "agents/tool_call_step.h"
#include "agents/tool_hooks.h"
#include "display/registry.h"
#include "session/conversation_service.h"
#include "tools/tool.h"
#include "tools/tool_registry.h"

namespace {

using namespace torvik;

class EchoTool final : public tools::Tool {
 public:
  Result<tools::ToolResult> execute(const json::Json& params, const tools::ToolCallContext&) const override {
    return tools::ToolResult{json::dump(params), "echo", true, std::nullopt, std::nullopt};
  }
  std::string name() const override { return "echo"; }
  std::string description() const override { return "echoes its parameters"; }
  json::Json parameters() const override { return json::Json{{"type", "object"}}; }
};

// Shows nothing: the parameter echo would otherwise measure the terminal.
class QuietRenderer final : public display::DisplayRenderer {
 public:
  void render_line(std::string_view) override {}
  void render_text(std::string_view) override {}
  void render_message(const std::optional<display::DisplayMessage>&, bool) override {}
};

void BM_ToolStepOverhead(benchmark::State& state) {
  const auto previous_renderer = display::current_display_renderer();
  display::set_display_renderer(std::make_shared<QuietRenderer>());
  auto registry = std::make_shared<tools::ToolRegistry>(std::filesystem::temp_directory_path());
  registry->register_tool("echo", std::make_shared<EchoTool>());
  agents::ReactRunParams params;
  params.tool_registry = registry;
  auto hook = [](std::unique_ptr<agents::ToolHook> h) {
    return std::make_shared<agents::GuardedToolHook>(std::move(h));
  };
  params.hooks = {hook(std::make_unique<agents::WindowPolicyHook>(config::WindowWhitelistConfig{},
                                                                  config::WindowBlacklistConfig{})),
                  hook(std::make_unique<agents::ScrapeGuardHook>()),
                  hook(std::make_unique<agents::FloatingWindowHook>()),
                  hook(std::make_unique<agents::CollaborationHook>(1500, false))};

  session::ConversationConfig config;
  config.compression_mode = session::CompressionMode::Disabled;
  auto conversation = session::spawn_conversation_service(config);
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    tools::ToolExecutionRecord prior{"echo",
                                     "earlier result " + std::to_string(i),
                                     "echo",
                                     "p" + std::to_string(i),
                                     std::nullopt,
                                     std::nullopt,
                                     json::Json{{"i", i}},
                                     true};
    if (!conversation.add_tool_result(std::move(prior))) state.SkipWithError("prefill failed");
  }

  agents::ReactRunContext context;
  const std::vector<agents::ToolCall> calls = {
      agents::ToolCall{"echo", json::Json{{"path", "notes.txt"}, {"n", 1}}, "", std::string("c1")}};
  const std::optional<std::string> session_id = "bench";
  for (auto _ : state) {
    auto records = agents::execute_tool_call(params, calls, context, session_id);
    if (records.size() != 1 || !records[0].success) state.SkipWithError("step failed");
    if (!conversation.add_tool_result(std::move(records[0]))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
  display::set_display_renderer(previous_renderer);
}
BENCHMARK(BM_ToolStepOverhead)->Arg(0)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
