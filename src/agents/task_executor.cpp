#include "agents/task_executor.h"

#include <atomic>
#include <mutex>

#include "agents/custom_agent.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::agents {

// Passes every call to the real client and counts the model calls made.
class CallCountingChatClient final : public llm::ChatClient {
 public:
  explicit CallCountingChatClient(std::shared_ptr<const llm::ChatClient> inner) : inner_(std::move(inner)) {}
  Result<llm::ChatCompletionReply> chat(std::vector<llm::OpenRouterMessage> messages,
                                        const llm::ChatCallOptions& options) const override {
    calls_.fetch_add(1);
    return inner_->chat(std::move(messages), options);
  }
  Result<llm::ChatCompletionReply> stream_chat(
      std::vector<llm::OpenRouterMessage> messages, const llm::ChatCallOptions& options,
      const std::optional<std::string>& display_session) const override {
    calls_.fetch_add(1);
    return inner_->stream_chat(std::move(messages), options, display_session);
  }
  Result<std::vector<float>> embeddings(std::string_view model, std::string_view input) const override {
    return inner_->embeddings(model, input);
  }
  std::optional<std::string> multimodal_model() const override { return inner_->multimodal_model(); }
  std::uint32_t calls() const { return calls_.load(); }

 private:
  std::shared_ptr<const llm::ChatClient> inner_;
  mutable std::atomic<std::uint32_t> calls_{0};
};

namespace {

constexpr std::string_view kExecutorLogTarget = "torvik::core::agents::executor";

json::Json string_array(const std::vector<std::string>& items) {
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

void register_agent_pattern(AgentPatternRegistry& registry, AgentType type,
                            std::shared_ptr<AgentPattern> pattern) {
  log::info(kExecutorLogTarget, "注册Agent模式: {}", type.debug_string());
  registry.patterns.insert_or_assign(std::move(type), std::move(pattern));
}

const std::vector<CustomAgentConfig>& load_custom_agent_configs() {
  static const std::vector<CustomAgentConfig> definitions = load_agent_definitions();
  return definitions;
}

std::vector<std::string> available_agent_modes() {
  std::vector<std::string> modes = {"simple", "memory", "iterative", "hierarchical", "collaborative"};
  for (const auto& d : load_custom_agent_configs()) {
    if (d.enabled) modes.push_back("custom:" + d.name);
  }
  return modes;
}

MultiRoundTaskExecutor::MultiRoundTaskExecutor(std::shared_ptr<const llm::ChatClient> llm_client,
                                               std::string task, std::vector<std::string> tools,
                                               std::vector<std::string> mcp_tools,
                                               std::shared_ptr<tools::ToolRegistry> tool_registry,
                                               std::shared_ptr<config::SharedUnifiedConfig> app_config)
    : task_id_(utils::random_uuid_v4()),
      task_(std::move(task)),
      created_at_(std::chrono::steady_clock::now()),
      tools_(std::move(tools)),
      mcp_tools_(std::move(mcp_tools)),
      llm_client_(std::move(llm_client)),
      app_config_(std::move(app_config)),
      counting_client_(std::make_shared<CallCountingChatClient>(llm_client_)) {
  deps_.llm_client = counting_client_;
  deps_.tool_registry = std::move(tool_registry);
  deps_.multimodal_model = llm_client_ ? llm_client_->multimodal_model() : std::nullopt;
}

void MultiRoundTaskExecutor::set_session_id(std::string session_id) {
  log::info(kExecutorLogTarget, "✅ 已设置会话ID: {}", session_id);
  session_id_ = std::move(session_id);
}

void MultiRoundTaskExecutor::set_background_task() {
  is_background_task_ = true;
  log::info(kExecutorLogTarget, "✅ 已设置为后台任务模式");
}

void MultiRoundTaskExecutor::init_agent_patterns(const std::vector<CustomAgentConfig>& definitions) {
  log::info(kExecutorLogTarget, "初始化5种Agent模式");
  AgentPatternRegistry registry;
  register_agent_pattern(registry, AgentType::simple(), new_simple_agent(deps_));
  register_agent_pattern(registry, AgentType::with_memory(), new_memory_agent(deps_));
  register_agent_pattern(registry, AgentType::iterative(), new_iterative_agent(deps_));
  register_agent_pattern(registry, AgentType::hierarchical(), new_hierarchical_agent(deps_));
  register_agent_pattern(registry, AgentType::collaborative(), new_collaborative_agent(deps_));
  for (const auto& definition : definitions) {
    if (!definition.enabled) continue;
    register_agent_pattern(registry, AgentType::custom(definition.name), new_custom_agent(definition, deps_));
    log::info(kExecutorLogTarget, "✅ 注册自定义Agent: {}", definition.name);
  }
  registry_ = std::move(registry);
  log::info(kExecutorLogTarget, "✅ Agent模式管理器初始化完成");
}

void MultiRoundTaskExecutor::init_agent_patterns() { init_agent_patterns(load_custom_agent_configs()); }

Result<AgentTaskResult> MultiRoundTaskExecutor::execute_task_with_pattern() {
  log::info(kExecutorLogTarget, "🚀 开始智能任务执行，任务: {}", task_);
  const std::string mode = app_config_ ? config::get_agent_config(*app_config_).default_pattern
                                       : config::AgentConfig{}.default_pattern;
  log::info(kExecutorLogTarget, "🎯 使用配置的代理模式: {}", mode);
  log::debug(kExecutorLogTarget, "Using {} Agent to execute task", mode);
  const auto started = std::chrono::steady_clock::now();
  log::debug(kExecutorLogTarget, "🤖 使用指定的Agent模式 {} 执行任务", mode);
  if (!registry_) init_agent_patterns();

  const std::string lowered = text::to_lower(mode);
  std::optional<AgentType> type;
  if (lowered == "simple") type = AgentType::simple();
  if (lowered == "memory") type = AgentType::with_memory();
  if (lowered == "iterative") type = AgentType::iterative();
  if (lowered == "hierarchical") type = AgentType::hierarchical();
  if (lowered == "collaborative") type = AgentType::collaborative();
  if (!type && lowered.starts_with("custom:")) {
    // The configured name matches exactly, else regardless of letter case.
    const std::string name = mode.substr(std::string_view("custom:").size());
    type = AgentType::custom(name);
    if (!registry_->patterns.contains(*type)) {
      const std::string folded = text::to_lower(name);
      for (const auto& [registered, pattern] : registry_->patterns) {
        if (registered.kind() == AgentType::Kind::Custom && text::to_lower(registered.name()) == folded) {
          type = registered;
          break;
        }
      }
    }
  }
  if (!type) return failf(ErrorCode::InvalidArgument, "未知的Agent模式: {}", mode);

  AgentContext context;
  context["user_input"] = task_;
  context["tools_available"] = string_array(tools_);
  context["mcps_available"] = string_array(mcp_tools_);
  if (session_id_) context["session_id"] = *session_id_;
  if (is_background_task_) context["is_background_task"] = true;

  auto found = registry_->patterns.find(*type);
  if (found == registry_->patterns.end()) {
    return failf(ErrorCode::NotFound, "Agent模式未注册: {}", type->debug_string());
  }
  const std::uint32_t calls_before = counting_client_->calls();
  const auto dispatched = std::chrono::steady_clock::now();
  JUVO_ASSIGN_OR_RETURN(AgentRunResult run, found->second->execute(task_, context));
  const auto finished = std::chrono::steady_clock::now();
  registry_->history.push_back({*type, run, finished - dispatched});
  log::debug(kExecutorLogTarget, "✅ Agent模式执行完成: 模式={}, 置信度={}, 耗时={}",
             run.agent_type.debug_string(), run.confidence, duration_text(run.elapsed));

  AgentTaskResult result;
  result.task_id = task_id_;
  result.task = task_;
  result.answer = run.success ? run.answer : run.error.value_or("任务执行失败");
  result.tools_used = std::move(run.tools_used);
  result.elapsed = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(finished - started));
  result.rounds = run.rounds;
  result.llm_calls = counting_client_->calls() - calls_before;
  result.success = run.success;
  result.outcome_code = run.outcome_code.value_or(run.success ? 0 : 7);
  result.outcome_flag = result.outcome_code == 1 || result.outcome_code == 4 || result.outcome_code == 5;
  return result;
}

MultiRoundTaskExecutor create_task_executor(std::shared_ptr<const llm::ChatClient> llm_client,
                                            std::string task, std::vector<std::string> tools,
                                            std::vector<std::string> mcp_tools,
                                            std::shared_ptr<tools::ToolRegistry> tool_registry,
                                            std::shared_ptr<config::SharedUnifiedConfig> app_config) {
  return MultiRoundTaskExecutor(std::move(llm_client), std::move(task), std::move(tools),
                                std::move(mcp_tools), std::move(tool_registry), std::move(app_config));
}

}  // namespace torvik::agents
