#include "sandbox/guarded_call.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "global_state/interrupt_signal.h"
#include "sandbox/manager.h"
#include "tools/security/security_layers.h"

namespace torvik::sandbox {
namespace {

// The refusal text of a verdict that blocks the call, or nullopt.
std::optional<std::string> refusal(std::string_view tool_name, const json::Json& params) {
  namespace security = tools::security;
  auto operation =
      security::classify_tool_operation(tool_name, tool_name, security::tool_category(tool_name), params);
  if (!operation) return std::nullopt;
  const security::SecurityVerdict verdict = security::evaluate_operation_security(*operation);
  if (verdict.kind != security::SecurityVerdict::Kind::Block) return std::nullopt;
  return verdict.intercepted ? "操作被安全防护拦截: " + verdict.message : verdict.message;
}

tools::ToolExecutionRecord to_record(std::string_view tool_name, const json::Json& params,
                                     tools::ToolResult result) {
  tools::ToolExecutionRecord record;
  record.tool_name = std::string(tool_name);
  record.parameters = params;
  record.content = std::move(result.content);
  // Records of this route are shown as they are, uncut: the text shown is a
  // copy of its own.
  record.display_content = result.display_is_content ? result.content : std::move(result.display_content);
  record.media_content = std::move(result.media_content);
  record.success = result.success;
  if (record.success) {
    if (record.display_content.empty()) {
      record.display_content = "✅ " + record.tool_name + " executed successfully";
    }
  } else {
    record.error = !record.content.empty()           ? record.content
                   : !record.display_content.empty() ? record.display_content
                                                     : "Tool " + record.tool_name + " execution failed";
  }
  return record;
}

tools::ToolExecutionRecord execution_error(std::string_view tool_name, const json::Json& params,
                                           const Error& error) {
  return tools::tool_error_result(
      std::string(tool_name), params,
      "Tool " + std::string(tool_name) + " execution error: " + error.to_string());
}

}  // namespace

Result<tools::ToolExecutionRecord> execute_tool_guarded(const tools::ToolRegistry& registry,
                                                        std::string_view tool_name,
                                                        const json::Json& params) {
  if (auto text = refusal(tool_name, params)) {
    return tools::tool_error_result(std::string(tool_name), params, *text);
  }

  // The Escape key stops the call on either route.
  JUVO_ASSIGN_OR_RETURN(global_state::InterruptSignal signal, global_state::create_interrupt_signal());
  std::stop_source call_stop;
  std::jthread watcher([&signal, call_stop](std::stop_token cancel) mutable {
    if (global_state::wait_for_interrupt(signal, std::move(cancel))) call_stop.request_stop();
  });

  if (get_sandbox_manager(registry.working_directory()) && is_tool_sandboxed(tool_name, std::nullopt)) {
    auto routed = route_sandboxed_tool_call(registry.working_directory(), tool_name, params, std::nullopt,
                                            call_stop.get_token());
    if (!routed) return execution_error(tool_name, params, routed.error());
    if (*routed) return to_record(tool_name, params, std::move(**routed));
  }

  std::shared_ptr<tools::Tool> tool = registry.get(tool_name);
  if (!tool) {
    return tools::tool_error_result(std::string(tool_name), params,
                                    "Tool not found: " + std::string(tool_name));
  }
  auto result = tool->execute(params, tools::ToolCallContext{"", call_stop.get_token()});
  if (!result) return execution_error(tool_name, params, result.error());
  return to_record(tool_name, params, std::move(*result));
}

}  // namespace torvik::sandbox
