#include "agents/custom_agent.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "agents/react_loop.h"
#include "agents/system_prompt.h"
#include "agents/tool_hooks.h"
#include "llm/tools_prompt.h"
#include "platform/known_folders.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kCustomAgentLogTarget = "torvik::core::agents::custom_agent";
constexpr std::string_view kNoFinalAnswer = "执行已结束但未生成最终答案";
constexpr std::string_view kOpen = "<TOOL_CALL>";
constexpr std::string_view kClose = "</TOOL_CALL>";
constexpr std::string_view kFence = "```";

struct MarkerBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string json_text;
};

std::string trim(std::string_view text) { return text::trim_unicode_white_space(text); }

// The <TOOL_CALL> blocks left to right; a block fenced by three back-quotes
// on both sides is taken with its fences.
std::vector<MarkerBlock> marker_blocks(std::string_view text) {
  std::vector<MarkerBlock> blocks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    const std::string fenced_open = std::string(kFence) + std::string(kOpen);
    const std::string fenced_close = std::string(kClose) + std::string(kFence);
    if (rest.starts_with(fenced_open)) {
      const auto close = rest.find(fenced_close, fenced_open.size());
      if (close != std::string_view::npos) {
        blocks.push_back({pos, pos + close + fenced_close.size(),
                          trim(rest.substr(fenced_open.size(), close - fenced_open.size()))});
        pos += close + fenced_close.size();
        continue;
      }
    }
    if (rest.starts_with(kOpen)) {
      const auto close = rest.find(kClose, kOpen.size());
      if (close != std::string_view::npos) {
        blocks.push_back(
            {pos, pos + close + kClose.size(), trim(rest.substr(kOpen.size(), close - kOpen.size()))});
        pos += close + kClose.size();
        continue;
      }
    }
    ++pos;
  }
  return blocks;
}

std::string fill_placeholders(std::string text) {
  auto replace_all = [&](std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replace_all("{CURRENT_TIME}", prompt_time_text());
  auto profile = platform::profile_folder();
  if (!profile) {
    replace_all("{USERPROFILE}", "%USERPROFILE%");
    return text;
  }
  // The profile folder, and the rest of a path written after it in the
  // Windows form ("{USERPROFILE}\Desktop") with the platform's separator.
  constexpr std::string_view kPlaceholder = "{USERPROFILE}";
  constexpr std::string_view kPathEnd = " \t\r\n`'\"()[]<>*,;|";
  const std::string folder = profile->string();
  for (auto at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at)) {
    text.replace(at, kPlaceholder.size(), folder);
    at += folder.size();
    if (at >= text.size() || text[at] != '\\') continue;
    for (; at < text.size() && kPathEnd.find(text[at]) == std::string_view::npos; ++at) {
      if (text[at] == '\\') text[at] = static_cast<char>(std::filesystem::path::preferred_separator);
    }
  }
  return text;
}

// The native definitions of the registered tools, kept to `filter` when given.
std::vector<llm::ToolDefinition> native_definitions(const tools::ToolRegistry& registry,
                                                    const std::optional<std::vector<std::string>>& filter) {
  std::vector<llm::ToolDefinition> out;
  for (const auto& [name, tool] : registry.tools()) {
    const json::Json schema = tool->parameters();
    llm::ToolDefinition definition;
    definition.function.name = schema.is_object() && schema.contains("name") && schema["name"].is_string()
                                   ? schema["name"].get<std::string>()
                                   : name;
    definition.function.description =
        schema.is_object() && schema.contains("description") && schema["description"].is_string()
            ? schema["description"].get<std::string>()
            : tool->description();
    definition.function.parameters =
        schema.is_object() && schema.contains("parameters") ? schema["parameters"] : schema;
    if (filter && std::find(filter->begin(), filter->end(), definition.function.name) == filter->end())
      continue;
    out.push_back(std::move(definition));
  }
  return out;
}

class CustomAgent final : public AgentPattern {
 public:
  CustomAgent(CustomAgentConfig config, AgentDeps deps)
      : config_(std::move(config)), deps_(std::move(deps)) {}

  AgentType agent_type() const override { return AgentType::custom(config_.name); }
  bool supports_memory() const override { return false; }
  bool supports_iteration() const override { return false; }
  std::string description() const override { return config_.description; }

  Result<AgentRunResult> execute(std::string task, const AgentContext& context) override {
    log::debug(kCustomAgentLogTarget, "CustomAgent(ReAct)开始执行任务: {}", task);
    const std::string input = with_required_tools(task, context);
    log::debug(kCustomAgentLogTarget, "增强后的输入: {}", input);
    const bool native = config_.use_native_function_calling;
    std::shared_ptr<const ReplyParser> parser;
    if (!native) parser = std::make_shared<ToolCallMarkerParser>();
    const std::string session_id = context_session_id(context);
    if (!deps_.llm_client) return fail(ErrorCode::Other, "CustomAgentImpl 外部注入 LLM 客户端");
    const std::uint32_t limit = std::max<std::uint32_t>(config_.max_iterations, 1);

    llm::SystemPromptBuilder builder;
    builder.base_text = fill_placeholders(config_.system_prompt);
    if (!native && deps_.tool_registry) {
      builder.tool_registry = deps_.tool_registry;
      builder.tool_filter = config_.tools;
    }
    std::string prompt = llm::render_tools_prompt(std::move(builder));
    prompt += build_sandbox_prompt_section(session_id);
    prompt += build_app_limit_prompt_section();
    if (!native) {
      prompt += "\n";
      prompt += kToolCallMarkerInstructions;
    }

    ReactRunParams params =
        build_react_params(deps_.llm_client, deps_.tool_registry, limit, std::move(prompt),
                           std::string(kCustomResponseRules), parser, config_.stream_enabled);
    params.hooks.push_back(std::make_shared<GuardedToolHook>(std::make_unique<CustomAgentMemoryHintHook>()));
    if (native && deps_.tool_registry)
      params.tool_definitions = native_definitions(*deps_.tool_registry, config_.tools);
    if (auto it = context.find("is_background_task"); it != context.end() && it->second.is_boolean()) {
      params.is_background_task = it->second.get<bool>();
    }
    params.session_manager = deps_.session_manager;

    auto outcome = deps_.window_title ? run_react_loop(input, session_id, params, deps_.window_title)
                                      : run_react_loop(input, session_id, params);
    AgentRunResult result;
    result.agent_type = agent_type();
    if (!outcome) {
      const std::string message = outcome.error().message();
      log::warn(kCustomAgentLogTarget, "CustomAgent执行失败: {}", message);
      if (is_fatal_llm_error(message)) return std::unexpected(outcome.error());
      result.error = "CustomAgent执行失败: " + message;
      result.outcome_code = 6;
      return result;
    }
    result.steps = {config_.name};
    for (const auto& r : outcome->tool_records) result.tools_used.push_back(r.tool_name);
    result.elapsed = outcome->elapsed;
    result.rounds = outcome->iteration;
    if (outcome->termination == ReactTermination::IterationLimit) {
      log::warn(kCustomAgentLogTarget, "CustomAgent({}) 达到最大迭代次数", config_.name);
      result.answer = "任务执行超时。";
      if (!outcome->tool_records.empty())
        result.answer += "\n\n已执行的操作：\n" + call_lines(outcome->tool_records, 100);
      result.error = fmt::format("达到最大迭代次数({}次)", limit);
      result.confidence = 0.6F;
      result.outcome_code = 1;
    } else {
      // Only a final answer is a success; other ends carry the loop's closing text.
      result.answer = outcome->final_answer.value_or(std::string(kNoFinalAnswer));
      result.confidence = 0.95F;
      result.outcome_code = static_cast<std::uint8_t>(outcome->termination);
      result.success = outcome->termination == ReactTermination::FinalAnswer;
      if (result.success) {
        log::info(kCustomAgentLogTarget, "CustomAgent({}) 成功完成任务，耗时: {}", config_.name,
                  duration_text(outcome->elapsed));
      } else {
        result.error = result.answer;
      }
    }
    log::debug(kCustomAgentLogTarget, "CustomAgent执行结束: 置信度={}", result.confidence);
    return result;
  }

 private:
  CustomAgentConfig config_;
  AgentDeps deps_;
};

}  // namespace

const std::string_view kToolCallMarkerInstructions =
    "\n"
    "### 🛠️ 工具调用标记格式\n"
    "当需要执行工具时，请使用以下特殊标记,必须包括<TOOL_CALL></TOOL_CALL>标签：\n"
    "\n"
    "<TOOL_CALL>\n"
    "{\n"
    "  \"tool_name\": \"工具名\",\n"
    "  \"parameters\": {\"参数名\": \"参数值\"}\n"
    "}\n"
    "</TOOL_CALL>\n"
    "\n"
    "如果需要激活某个cheatsheet,参考以下格式\n"
    "\n"
    "<TOOL_CALL>\n"
    "{\n"
    "  \"cheatsheet_keys\": [\"选择的cheatsheet\"]\n"
    "}\n"
    "</TOOL_CALL>\n"
    "\n"
    "### ⚠️ 重要提醒\n"
    "- 工具调用放在<TOOL_CALL></TOOL_CALL>标签中\n"
    "- 思考过程要详细，体现完整的分析链条\n"
    "- 一个响应可以包含多个TOOL_CALL标记\n"
    "- TOOL_CALL必须是有效的JSON格式\n"
    "- 不要在TOOL_CALL中添加注释或额外文本\n"
    "- 如果任务已完成，直接给出最终答案，不需要TOOL_CALL";

const std::string_view kCustomResponseRules =
    " 【📋 响应要求】\n逐步思考，随后使用特殊标记执行工具调用。请一直调用工具直到你得到最终结果。\n";

std::string repair_tool_call_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(text, pos);
    const std::string_view piece = text.substr(start, pos - start);
    const char32_t c = cp.value_or(0xFFFD);
    if (c == '"' && !(start > 0 && text[start - 1] == '\\')) {
      in_string = !in_string;
      out += '"';
      continue;
    }
    if (in_string && c == '\\') {
      if (pos < text.size() && std::string_view("\"\\/bfnrtu").find(text[pos]) != std::string_view::npos) {
        out += '\\';
        out += text[pos];
        ++pos;
      } else {
        out += "\\\\";
      }
      continue;
    }
    if (cp && ((c < 32 && c != '\t' && c != '\n' && c != '\r') || (c >= 127 && c <= 159))) {
      out += ' ';
      continue;
    }
    out += piece;
  }
  return out;
}

Result<AgentAction> parse_tool_call_markers(std::string_view content) {
  const auto blocks = marker_blocks(content);
  AgentAction action;
  for (const auto& block : blocks) {
    auto value = json::parse_strict(block.json_text);
    if (!value) {
      log::warn(kCustomAgentLogTarget, "解析TOOL_CALL JSON失败: {}，尝试修复", value.error().message());
      value = json::parse_strict(repair_tool_call_json(block.json_text));
      if (!value) {
        const std::string error = value.error().message();
        log::warn(kCustomAgentLogTarget, "JSON 修复后仍然失败: {}，返回重试请求", error);
        // truncate_chars ends a cut text with "...".
        const std::string shown = text::count_code_points(block.json_text) > 500
                                      ? text::truncate_chars(block.json_text, 500) + "(已截断)"
                                      : block.json_text;
        AgentAction retry;
        retry.thought = fmt::format(
            "TOOL_CALL JSON解析失败: {}\n原始内容: {}\n请检查JSON格式并重新生成工具调用", error, shown);
        retry.needs_tool = true;
        retry.continue_conversation = true;
        retry.confidence = 0.3F;
        return retry;
      }
      log::info(kCustomAgentLogTarget, "JSON 修复成功");
    }
    const json::Json& v = *value;
    if (v.is_object() && v.contains("tool_name") && v["tool_name"].is_string() && v.contains("parameters")) {
      action.tool_calls.push_back(
          ToolCall{v["tool_name"].get<std::string>(), v["parameters"], "", std::nullopt});
    }
    if (v.is_object() && v.contains("cheatsheet_keys") && v["cheatsheet_keys"].is_array()) {
      for (const auto& key : v["cheatsheet_keys"]) {
        if (!key.is_string()) continue;
        log::debug(kCustomAgentLogTarget, "cheatsheet_keys: {}", key.get<std::string>());
        action.cheatsheet_keys.push_back(key.get<std::string>());
      }
    }
  }
  std::string remaining;
  std::size_t at = 0;
  for (const auto& block : blocks) {
    remaining += content.substr(at, block.begin - at);
    at = block.end;
  }
  remaining += content.substr(at);
  remaining = trim(remaining);

  if (!action.tool_calls.empty() || !action.cheatsheet_keys.empty()) {
    action.thought = remaining.empty() ? std::string("执行工具调用") : remaining;
    action.needs_tool = true;
    action.continue_conversation = true;
    action.confidence = 0.9F;
    return action;
  }
  if (!remaining.empty()) {
    AgentAction answer;
    answer.thought = "思考过程: " + remaining;
    answer.final_answer = remaining;
    answer.needs_tool = false;
    answer.continue_conversation = false;
    answer.confidence = 0.95F;
    return answer;
  }
  return fail(ErrorCode::InvalidArgument, "没有可用的工具调用或最终答案");
}

Result<AgentAction> ToolCallMarkerParser::parse(std::string_view content, std::uint32_t) const {
  return parse_tool_call_markers(content);
}

std::shared_ptr<AgentPattern> new_custom_agent(CustomAgentConfig config, AgentDeps deps) {
  return std::make_shared<CustomAgent>(std::move(config), std::move(deps));
}

}  // namespace torvik::agents
