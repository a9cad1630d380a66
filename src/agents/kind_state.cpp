#include "agents/kind_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/text.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kUnknownError = "未知错误";
constexpr std::size_t kShownHistory = 5;
constexpr std::size_t kToolResultChars = 200;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

void add_memory_entry(MemoryState& state, std::string_view role, std::string_view content) {
  MemoryEntry entry{std::string(role), std::string(content)};
  if (!state.history.empty() && state.history.size() >= state.max_history) state.history.pop_front();
  state.history.push_back(std::move(entry));
}

std::string format_memory_context(const MemoryState& state) {
  std::string out;
  if (!state.important_facts.empty()) {
    out += "记忆的重要信息：\n";
    for (const auto& [key, value] : state.important_facts) out += fmt::format("- {}: {}\n", key, value);
    out += '\n';
  }
  if (!state.history.empty()) {
    out += "最近的对话历史：\n";
    const std::size_t first = state.history.size() > kShownHistory ? state.history.size() - kShownHistory : 0;
    for (std::size_t i = first; i < state.history.size(); ++i) {
      out += fmt::format("{}: {}\n", state.history[i].role, state.history[i].content);
    }
  }
  return out;
}

void record_last_successful_result(MemoryState& state, std::string_view answer) {
  add_memory_entry(state, "assistant", answer);
  state.important_facts.insert_or_assign("last_successful_result", std::string(answer));
}

void record_tool_result(MemoryState& state, const tools::ToolExecutionRecord& record) {
  std::string value = record.success ? fmt::format("工具{}执行成功: {}", record.tool_name,
                                                   text::truncate_chars(record.content, kToolResultChars))
                                     : fmt::format("工具{}执行失败: {}", record.tool_name,
                                                   record.error.value_or(std::string(kUnknownError)));
  state.important_facts.insert_or_assign("tool_result_" + record.tool_name, std::move(value));
}

void record_incomplete_tool_result(MemoryState& state, const tools::ToolExecutionRecord& record) {
  const std::string& text =
      record.success ? record.content : record.error.value_or(std::string(kUnknownError));
  state.important_facts.insert_or_assign("incomplete_tool_" + record.tool_name, "超时前的工具结果: " + text);
}

IterationRecord IterationRecord::of(std::uint32_t iterations) {
  IterationRecord record;
  record.iterations = iterations;
  record.improvement_rate = iterations >= 2 ? static_cast<float>(iterations - 1) / 10.0F : 0.0F;
  return record;
}

std::string previous_iteration_note(const std::vector<IterationRecord>& history) {
  if (history.empty()) return {};
  const IterationRecord& last = history.back();
  return fmt::format("上次迭代结果: 执行{}次迭代，改进率{:.1f}%", last.iterations,
                     last.improvement_rate * 100.0F);
}

std::string collaboration_status_text(const std::optional<CollaborationSession>& session) {
  if (!session) return {};
  return fmt::format("当前协作会话: {}个专家，{}轮讨论，共识状态: {}", session->participants.size(),
                     session->iterations, session->consensus_reached ? "已达成" : "讨论中");
}

std::optional<CollaborationSession> session_to_store(std::string_view answer, std::uint32_t iterations) {
  if (!contains(answer, "专家") && !contains(answer, "角度")) return std::nullopt;
  return CollaborationSession{{}, iterations, iterations < 10};
}

std::vector<std::string> collaboration_roles(const std::vector<std::string>& expert_roles,
                                             std::string_view answer) {
  if (expert_roles.size() > 1) return expert_roles;
  if (expert_roles.size() == 1) {
    const std::string& role = expert_roles.front();
    if (contains(role, "system") || contains(role, "运维")) return {role, "协作分析师", "综合顾问"};
    if (contains(role, "code") || contains(role, "开发")) return {role, "架构专家", "质量顾问"};
    return {role, "协作专家"};
  }
  if (contains(answer, "技术") && contains(answer, "市场")) {
    return {"tech_expert", "market_analyst", "synthesis_coordinator"};
  }
  if (contains(answer, "分析") && contains(answer, "建议"))
    return {"multi_perspective_analyst", "decision_advisor"};
  return {"collaborative_synthesizer"};
}

}  // namespace torvik::agents
