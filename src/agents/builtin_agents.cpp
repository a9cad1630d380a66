#include "agents/builtin_agents.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>
#include <vector>

#include "agents/kind_state.h"
#include "agents/react_loop.h"
#include "agents/system_prompt.h"
#include "llm/tools_prompt.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kAgentsLogTarget = "torvik::core::agents";
constexpr std::string_view kNoFinalAnswer = "执行已结束但未生成最终答案";
constexpr std::string_view kUnknownError = "未知错误";

constexpr std::string_view kMemoryFeature =
    "## Agent特性：记忆管理\n    \n你具有上下文记忆能力，能够维护对话历史和重要信息。\n\n行为准则：\n- "
    "记住之前的对话内容和工具调用结果\n- 根据历史优化决策\n- 维护用户偏好和习惯\n- 支持多轮深度对话\n- "
    "最多进行5次迭代，充分利用记忆";
constexpr std::string_view kIterativeFeature =
    "## Agent特性：迭代优化\n    \n你擅长通过多次迭代不断改进结果质量。\n\n行为准则：\n- 初次快速响应，后续持续优化\n- "
    "自动评估结果质量\n- 根据反馈调整策略\n- 追求最优解决方案\n- 最多进行10次迭代，逐步改进";
constexpr std::string_view kHierarchicalFeature =
    "## Agent特性：层次分解\n    \n你擅长将复杂任务分解为层次化的子任务。\n\n行为准则：\n- 识别任务依赖关系\n- "
    "构建任务执行树\n- 并行执行独立任务\n- 系统化管理复杂项目\n- 最多进行15次迭代，支持嵌套任务";
constexpr std::string_view kCollaborativeFeature =
    "## Agent特性：协作分析\n    \n你能够从多个专业角度深入分析问题，综合不同观点。\n\n行为准则：\n- 多角度深入分析\n- "
    "综合不同专家观点\n- 使用自然语言表达\n- 提供全面的洞察和建议\n- 输出易读的分析报告\n- 最多进行20次迭代，多专家协同";

using Kind = AgentType::Kind;

std::string type_name(Kind kind) {
  switch (kind) {
    case Kind::Simple:
      return "SimpleAgent";
    case Kind::WithMemory:
      return "MemoryAgent";
    case Kind::Iterative:
      return "IterativeAgent";
    case Kind::Hierarchical:
      return "HierarchicalAgent";
    case Kind::Collaborative:
      return "CollaborativeAgent";
    case Kind::Custom:
      break;
  }
  return "CustomAgent";
}

}  // namespace

std::string call_lines(const std::vector<ToolExecutionRecord>& records, std::size_t cut) {
  std::string out;
  for (const auto& r : records) {
    if (r.success) {
      out += fmt::format("✓ {}: {}\n", r.tool_name, text::truncate_chars(r.content, cut));
    } else {
      out += fmt::format("✗ {}: {}\n", r.tool_name, r.error.value_or(std::string(kUnknownError)));
    }
  }
  return out;
}

bool is_fatal_llm_error(std::string_view message) {
  for (std::string_view marker : {"401 Unauthorized", "403 Forbidden", "429 Too Many Requests",
                                  "历史上下文过长，建议清理后重新执行任务"}) {
    if (message.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string with_required_tools(const std::string& task, const AgentContext& context) {
  auto it = context.find("required_tools");
  if (it == context.end() || !it->second.is_array() || it->second.empty()) return task;
  std::vector<std::string> names;
  for (const auto& item : it->second) {
    if (item.is_string()) names.push_back(fmt::format("`{}`", item.get<std::string>()));
  }
  return fmt::format("{}\n\n🔧 请优先使用以下工具：{}", task, fmt::join(names, ", "));
}

namespace {

class BuiltinAgent final : public AgentPattern {
 public:
  BuiltinAgent(Kind kind, AgentDeps deps) : kind_(kind), deps_(std::move(deps)) {}

  AgentType agent_type() const override {
    switch (kind_) {
      case Kind::WithMemory:
        return AgentType::with_memory();
      case Kind::Iterative:
        return AgentType::iterative();
      case Kind::Hierarchical:
        return AgentType::hierarchical();
      case Kind::Collaborative:
        return AgentType::collaborative();
      default:
        return AgentType::simple();
    }
  }
  bool supports_memory() const override { return kind_ == Kind::WithMemory || kind_ == Kind::Collaborative; }
  bool supports_iteration() const override {
    return kind_ == Kind::Iterative || kind_ == Kind::Collaborative;
  }
  std::string description() const override { return agent_pattern_description(agent_type()); }

  Result<AgentRunResult> execute(std::string task, const AgentContext& context) override {
    std::lock_guard exclusive(run_mutex_);
    const std::string name = type_name(kind_);
    if (kind_ == Kind::Simple) {
      log::debug(kAgentsLogTarget, "{}(ReAct)开始执行任务: {}", name, task);
    } else {
      log::info(kAgentsLogTarget, "{}(ReAct)开始执行任务: {}", name, task);
    }
    std::string input = task;
    if (kind_ == Kind::Simple) {
      input = with_required_tools(task, context);
      log::debug(kAgentsLogTarget, "增强后的输入: {}", input);
    }
    const std::string session_id = context_session_id(context);

    std::string feature;
    switch (kind_) {
      case Kind::WithMemory: {
        memory_.write([&](MemoryState& s) { add_memory_entry(s, "user", task); });
        const std::string memory =
            memory_.read([](const MemoryState& s) { return format_memory_context(s); });
        feature = std::string(kMemoryFeature);
        if (!memory.empty()) feature += "\n\n## 当前记忆状态\n" + memory;
        break;
      }
      case Kind::Iterative: {
        const std::string note = previous_iteration_note(iteration_history_);
        feature = std::string(kIterativeFeature);
        if (!note.empty()) feature += "\n\n## 迭代优化上下文\n" + note;
        break;
      }
      case Kind::Hierarchical:
        feature = std::string(kHierarchicalFeature);
        break;
      case Kind::Collaborative: {
        const std::string status = session_status();
        feature = std::string(kCollaborativeFeature);
        if (!status.empty()) feature += "\n\n## 协作上下文\n" + status;
        break;
      }
      default:
        break;
    }

    std::string prompt = system_prompt(feature);
    if (std::string limit = build_app_limit_prompt_section(); !limit.empty()) prompt += limit;

    const std::uint32_t limit = kind_ == Kind::Collaborative ? 35 : 30;
    ReactRunParams params = build_react_params(deps_.llm_client, deps_.tool_registry, limit,
                                               std::move(prompt), std::nullopt, nullptr, false);
    params.session_manager = deps_.session_manager;
    auto outcome = deps_.window_title ? run_react_loop(input, session_id, params, deps_.window_title)
                                      : run_react_loop(input, session_id, params);
    if (!outcome) {
      const std::string message = outcome.error().message();
      log::warn(kAgentsLogTarget, "{}执行失败: {}", name, message);
      if (kind_ == Kind::Iterative) iteration_history_.push_back(IterationRecord::of(0));
      if (kind_ == Kind::Simple && is_fatal_llm_error(message)) return std::unexpected(outcome.error());
      AgentRunResult result;
      result.error = fmt::format("{}执行失败: {}", name, message);
      result.agent_type = agent_type();
      result.outcome_code = 6;
      return result;
    }
    AgentRunResult result = read_outcome(*outcome, limit);
    log::debug(kAgentsLogTarget, "{}执行成功: 置信度={}", name, result.confidence);
    return result;
  }

 private:
  std::string session_status() const {
    std::shared_lock lock(session_mutex_);
    return collaboration_status_text(session_);
  }

  std::string system_prompt(const std::string& feature) const {
    llm::SystemPromptBuilder builder = build_base_prompt();
    if (kind_ != Kind::Simple) {
      builder.extra = feature;
      builder.output_format = true;
    }
    std::string base = llm::render_tools_prompt(std::move(builder));
    if (kind_ == Kind::Simple) {
      base += "\n";
    } else {
      base += "\n\n";
      base += react_json_format_text();
    }
    if (!deps_.tool_registry) {
      log::debug(kAgentsLogTarget, "工具注册表为空，使用基础提示词");
      return base;
    }
    const std::vector<std::string> names = deps_.tool_registry->names();
    log::debug(kAgentsLogTarget, "工具注册表包含 {} 个工具: {}", names.size(), names);
    std::size_t mcp = 0;
    for (const auto& n : names) mcp += n.starts_with("mcp__") ? 1 : 0;
    log::debug(kAgentsLogTarget, "其中包含 {} 个MCP工具", mcp);
    log::debug(kAgentsLogTarget, "基础提示词已包含系统能力信息，但需要更新为包含MCP工具的版本");
    const auto at = base.find("## Agent特性：");
    const std::string section = at == std::string::npos ? std::string() : base.substr(at);
    const std::string compact =
        build_compact_system_prompt(names, *deps_.tool_registry, deps_.multimodal_model.has_value());
    log::debug(kAgentsLogTarget, "生成包含 {} 个MCP工具的系统提示词，长度: {} 字符", mcp, compact.size());
    if (kind_ == Kind::Simple) return compact + "\n" + section + "\n" + std::string(react_json_format_text());
    return compact + "\n" + section;
  }

  AgentRunResult read_outcome(const ReactRunOutcome& outcome, std::uint32_t limit) {
    const std::string name = type_name(kind_);
    AgentRunResult result;
    result.agent_type = agent_type();
    result.elapsed = outcome.elapsed;
    result.rounds = outcome.iteration;
    for (const auto& r : outcome.tool_records) result.tools_used.push_back(r.tool_name);
    const std::uint32_t n = outcome.iteration;

    if (outcome.termination == ReactTermination::IterationLimit) {
      log::warn(kAgentsLogTarget, "{}达到最大迭代次数", name);
      result.success = false;
      result.outcome_code = 1;
      const auto& calls = outcome.tool_records;
      switch (kind_) {
        case Kind::Simple:
          result.answer = "任务执行超时。";
          if (!calls.empty()) result.answer += "\n\n已执行的操作：\n" + call_lines(calls, 100);
          result.error = fmt::format("达到最大迭代次数({}次)", limit);
          result.confidence = 0.6F;
          break;
        case Kind::WithMemory: {
          result.answer = "任务执行超时。";
          const std::string memory =
              memory_.read([](const MemoryState& s) { return format_memory_context(s); });
          if (!memory.empty()) result.answer += "\n\n基于当前记忆:\n" + memory;
          if (!calls.empty()) result.answer += "\n\n已执行的操作：\n" + call_lines(calls, 100);
          result.error = fmt::format("达到最大迭代次数({})", n);
          result.confidence = 0.65F;
          memory_.write([&](MemoryState& s) {
            for (const auto& r : calls) record_incomplete_tool_result(s, r);
          });
          break;
        }
        case Kind::Iterative:
          result.answer = "任务执行超时，但已通过多次迭代部分优化。";
          if (!calls.empty()) result.answer += "\n\n已执行的优化操作：\n" + call_lines(calls, 150);
          result.steps = {"iterative_optimizer"};
          result.error = fmt::format("达到最大迭代次数({})但已部分优化", n);
          result.confidence = n >= 8 ? 0.75F : n >= 5 ? 0.65F : 0.55F;
          iteration_history_.push_back(IterationRecord::of(n));
          break;
        case Kind::Hierarchical:
          result.answer = fmt::format("任务执行超时（达到最大迭代次数）。\n\n迭代次数: {}\n调用工具数: {}\n",
                                      n, calls.size());
          if (!calls.empty()) {
            result.answer += "\n已执行的工具：\n";
            for (const auto& r : calls)
              result.answer += fmt::format("- {}: {}\n", r.tool_name, r.success ? "成功" : "失败");
          }
          result.steps = outcome.roles.empty() ? std::vector<std::string>{"task_coordinator"} : outcome.roles;
          result.error = "达到最大迭代次数";
          result.confidence = 0.5F;
          break;
        case Kind::Collaborative: {
          result.answer = "协作分析部分完成，但达到最大迭代次数。";
          const std::string status = session_status();
          if (!status.empty()) result.answer += "\n\n当前协作状态:\n" + status;
          if (!calls.empty()) result.answer += "\n\n已完成的协作步骤：\n" + call_lines(calls, 120);
          result.steps = outcome.roles;
          result.steps.push_back("partial_collaboration_team");
          result.error = fmt::format("达到最大迭代次数({})\n可能需要更长时间进行充分协作", n);
          result.confidence = n >= 15 ? 0.82F : n >= 10 ? 0.75F : 0.68F;
          break;
        }
        default:
          break;
      }
      return result;
    }

    // Every other end: the "finished" record; only a final answer is a success.
    const std::string answer = outcome.final_answer.value_or(std::string(kNoFinalAnswer));
    result.answer = answer;
    const bool answered = outcome.termination == ReactTermination::FinalAnswer;
    result.success = answered;
    result.outcome_code = static_cast<std::uint8_t>(outcome.termination);
    if (!answered) result.error = answer;
    switch (kind_) {
      case Kind::Simple:
        result.confidence = 0.95F;
        break;
      case Kind::WithMemory:
        result.confidence = 0.92F;
        memory_.write([&](MemoryState& s) {
          record_last_successful_result(s, answer);
          for (const auto& r : outcome.tool_records) record_tool_result(s, r);
        });
        break;
      case Kind::Iterative:
        result.confidence = n < 2 ? 0.85F : 0.85F + 0.1F;
        result.steps = {"quality_evaluator"};
        iteration_history_.push_back(IterationRecord::of(n));
        break;
      case Kind::Hierarchical:
        result.confidence = 0.9F;
        result.steps = outcome.roles.empty() ? std::vector<std::string>{"task_coordinator"} : outcome.roles;
        break;
      case Kind::Collaborative:
        result.confidence = 0.88F;
        result.steps = collaboration_roles(outcome.roles, answer);
        if (auto session = session_to_store(answer, n)) {
          std::unique_lock lock(session_mutex_);
          session_ = std::move(session);
        }
        break;
      default:
        break;
    }
    if (answered)
      log::info(kAgentsLogTarget, "{}成功完成任务，耗时: {}", name, duration_text(outcome.elapsed));
    return result;
  }

  Kind kind_;
  AgentDeps deps_;
  std::mutex run_mutex_;
  GuardedMemoryState memory_;
  std::vector<IterationRecord> iteration_history_;
  mutable std::shared_mutex session_mutex_;
  std::optional<CollaborationSession> session_;
};

}  // namespace

std::string agent_pattern_description(const AgentType& type) {
  switch (type.kind()) {
    case Kind::Simple:
      return "简单执行模式：直接输入输出，无需记忆";
    case Kind::WithMemory:
      return "记忆模式：维护上下文，支持多轮对话";
    case Kind::Iterative:
      return "迭代优化模式：通过反馈循环改进结果";
    case Kind::Hierarchical:
      return "分层执行模式：任务分解，专家协作";
    case Kind::Collaborative:
      return "协作模式：多Agent平等协作，共同决策";
    case Kind::Custom:
      break;
  }
  return {};
}

std::shared_ptr<AgentPattern> new_simple_agent(AgentDeps deps) {
  log::info(kAgentsLogTarget, "创建SimpleAgent(ReAct模式)实例");
  return std::make_shared<BuiltinAgent>(Kind::Simple, std::move(deps));
}
std::shared_ptr<AgentPattern> new_memory_agent(AgentDeps deps) {
  log::info(kAgentsLogTarget, "创建MemoryAgent(ReAct模式)实例，最大历史长度: {}", 50);
  return std::make_shared<BuiltinAgent>(Kind::WithMemory, std::move(deps));
}
std::shared_ptr<AgentPattern> new_iterative_agent(AgentDeps deps) {
  log::info(kAgentsLogTarget, "创建IterativeAgent(ReAct模式)实例，最大迭代次数: {}", 5);
  return std::make_shared<BuiltinAgent>(Kind::Iterative, std::move(deps));
}
std::shared_ptr<AgentPattern> new_hierarchical_agent(AgentDeps deps) {
  log::info(kAgentsLogTarget, "创建HierarchicalAgent(ReAct模式)实例，最大深度: {}", 5);
  return std::make_shared<BuiltinAgent>(Kind::Hierarchical, std::move(deps));
}
std::shared_ptr<AgentPattern> new_collaborative_agent(AgentDeps deps) {
  log::info(kAgentsLogTarget, "创建CollaborativeAgent(ReAct模式)实例，协作者数量: {}", 5);
  return std::make_shared<BuiltinAgent>(Kind::Collaborative, std::move(deps));
}

}  // namespace torvik::agents
