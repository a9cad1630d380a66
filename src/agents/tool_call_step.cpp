#include "agents/tool_call_step.h"

#include "agents/cheatsheet_activation.h"
#include "agents/confirmation.h"
#include "agents/reply_parsing.h"
#include "agents/tool_stage.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kCheatsheetLogTarget = "torvik::core::cheatsheet";

std::string echo_value(const json::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return "[...]";
  if (value.is_object()) return "{...}";
  return json::dump(value);  // null, booleans and numbers as JSON writes them
}

// The cheatsheet pseudo-tool's record, or none when the call is not one
// ("keys" missing or not an array).
std::optional<ToolExecutionRecord> run_cheatsheet_call(const ToolCall& call, ReactRunContext& context) {
  log::debug(kCheatsheetLogTarget, "解析 Cheatsheet 参数: {}", json::dump(call.parameters));
  if (!call.parameters.is_object()) return std::nullopt;
  auto keys = call.parameters.find("keys");
  if (keys == call.parameters.end() || !keys->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& key : *keys) {
    if (key.is_string()) names.push_back(key.get<std::string>());
  }
  CheatsheetActivation activation = activate_cheatsheets(names, context);
  ToolExecutionRecord record;
  record.tool_name = "cheatsheet";
  record.content = "cheatsheet: " + activation.summary;
  record.display_content = activation.summary;
  if (!activation.known) record.error = "cheatsheet 激活失败";
  record.parameters = call.parameters;
  record.success = activation.known;
  return record;
}

}  // namespace

bool is_session_aborted(const std::optional<std::string>& session_id) {
  return session_id && global_state::is_session_abort_requested(*session_id);
}

std::vector<std::string> parameter_echo_lines(const json::Json& parameters) {
  std::vector<std::string> lines;
  if (!parameters.is_object()) return lines;
  for (const auto& [key, value] : parameters.items())
    lines.push_back("  - " + key + ": " + echo_value(value));
  return lines;
}

std::vector<ToolExecutionRecord> execute_tool_call(const ReactRunParams& params,
                                                   const std::vector<ToolCall>& calls,
                                                   ReactRunContext& context,
                                                   const std::optional<std::string>& session_id) {
  std::vector<ToolExecutionRecord> records;
  records.reserve(calls.size());
  for (const ToolCall& call : calls) {
    if (global_state::is_gui_stop_requested() || is_session_aborted(session_id)) {
      log::info(kReactLoopLogTarget, "工具执行时检测到用户中止信号");
      records.push_back(tools::tool_error_result(call.tool_name, call.parameters, kUserQuitText));
      records.back().call_id = call.id;
      break;
    }
    log::info(kReactLoopLogTarget, "执行工具: {}", call.tool_name);
    for (const auto& line : parameter_echo_lines(call.parameters)) {
      display::display_print_line(text::visible_controls(line));  // the model's parameters
    }

    if (call.tool_name == "cheatsheet") {
      if (auto record = run_cheatsheet_call(call, context)) {
        record->call_id = call.id;
        records.push_back(std::move(*record));
        continue;
      }
    }
    if (!params.tool_registry) {
      records.push_back(tools::tool_error_result(call.tool_name, call.parameters, "工具注册表不可用"));
      records.back().call_id = call.id;
      continue;
    }
    auto [preempted, record] = execute_tool_stage(params, context, call, *params.tool_registry, session_id);
    record.call_id = call.id;
    const bool ends_list =
        preempted ? record.error && record.error->find(kUserQuitText) != std::string::npos : !record.success;
    records.push_back(std::move(record));
    if (ends_list) break;
  }
  for (std::size_t i = records.size(); i < calls.size(); ++i) {
    records.push_back(tools::tool_error_result(calls[i].tool_name, calls[i].parameters, kSkippedCallText));
    records.back().call_id = calls[i].id;
  }
  return records;
}

}  // namespace torvik::agents
