#include "session/compression.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "display/registry.h"
#include "session/truncate.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::session {
namespace {

constexpr std::size_t kSummaryItems = 16;
constexpr std::size_t kSummaryContentLimit = 1024;
constexpr std::uint64_t kMinSummaryBytes = 25600;

struct PromptSection {
  std::string_view title;
  std::array<std::string_view, 3> items;
};

constexpr std::array<PromptSection, 8> kPromptSections{{
    {"背景上下文", {"项目类型和技术栈", "当前工作目录和环境", "用户的总体目标"}},
    {"关键决策", {"重要的技术选择和原因", "架构决策和设计考虑", "问题解决方案的选择"}},
    {"工具使用记录", {"主要使用的工具类型", "文件操作历史", "命令执行结果"}},
    {"用户意图演进", {"需求的变化过程", "优先级调整", "新增功能需求"}},
    {"执行结果汇总", {"成功完成的任务", "生成的代码和文件", "验证和测试结果"}},
    {"错误与解决", {"遇到的问题类型", "错误处理方法", "经验教训"}},
    {"未解决问题", {"当前待解决的问题", "已知的限制和约束", "需要后续处理的事项"}},
    {"后续计划", {"下一步行动计划", "长期目标规划", "用户期望的功能"}},
}};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The summary text, by the model or locally; nullopt when `stop` stopped the
// model's call.
std::optional<std::string> summarize(const ConversationState& state, std::uint64_t target,
                                     const std::optional<SummaryStop>& stop) {
  const std::size_t start = view_start(state);
  std::vector<HistoryMessage> snapshot(state.messages.begin() + static_cast<std::ptrdiff_t>(start),
                                       state.messages.end());
  const auto& client = state.config.llm_client;
  if (state.config.compression_mode == CompressionMode::LocalOnly || !client) {
    return local_summary(state.key_facts, snapshot, target);
  }

  std::vector<llm::OpenRouterMessage> request;
  request.push_back(llm::new_chat_message("system", compression_prompt(target)));
  for (auto& m : build_llm_messages(state)) request.push_back(std::move(m));
  request.push_back(llm::new_chat_message("user", "根据上述历史，按照要求生成摘要"));

  llm::ChatCallOptions options;
  if (stop) {
    options.interrupt = stop->interrupt;
    options.session_id = stop->session_id;
  }
  auto reply = client->chat(std::move(request), options);
  if (!reply && llm::abort_requested(options)) {
    log::warn(kLogTarget, "压缩调用 LLM 被中止，历史保持不变: {}", reply.error().to_string());
    return std::nullopt;
  }
  if (!reply) {
    log::warn(kLogTarget, "压缩调用 LLM 失败，回退到本地摘要: {}", reply.error().to_string());
    return local_summary(state.key_facts, snapshot, target);
  }
  std::string summary = reply->content.value_or("");
  log::debug(kLogTarget, "压缩调用 LLM 成功: {}", summary);
  return summary;
}

}  // namespace

std::uint64_t compression_target(const ConversationConfig& config) {
  const float target = static_cast<float>(config.max_context_tokens) * config.target_compression_ratio;
  if (std::isnan(target) || target <= 0.0f) return 0;
  // 2^64 as a float; anything at or above it saturates.
  if (target >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(target);
}

std::string compression_prompt(std::uint64_t target) {
  std::vector<std::string> lines;
  lines.emplace_back(
      "你是一个上下文压缩专家，你需要根据后续提供给你的对话历史，按照以下8个结构化段落压缩对话历史：");
  lines.emplace_back();
  for (std::size_t i = 0; i < kPromptSections.size(); ++i) {
    lines.push_back(fmt::format("## {}. {}", i + 1, kPromptSections[i].title));
    for (auto item : kPromptSections[i].items) lines.push_back(fmt::format("- {}", item));
    lines.emplace_back();
  }
  lines.push_back(fmt::format("请将以上信息压缩到{}个Token以内，保持技术准确性和上下文连续性。", target));

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

std::string local_summary(const std::vector<std::string>& key_facts,
                          const std::vector<HistoryMessage>& messages, std::uint64_t target) {
  std::uint64_t tokens = 0;
  for (const auto& m : messages) tokens = saturating_add(tokens, m.token_count);

  std::string out = "本地压缩摘要(无LLM):";
  out += fmt::format("\n消息总数: {}, 估算总tokens: {}", messages.size(), tokens);
  if (!key_facts.empty()) {
    out += "\n关键事实:";
    for (std::size_t i = 0; i < key_facts.size() && i < kSummaryItems; ++i)
      out += fmt::format("\n- {}", key_facts[i]);
  }
  if (!messages.empty()) {
    out += "\n最近对话要点:";
    std::size_t first = messages.size() > kSummaryItems ? messages.size() - kSummaryItems : 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
      out += fmt::format("\n{}: {}", messages[i].role,
                         truncate_middle(messages[i].content, kSummaryContentLimit).text);
    }
  }

  const std::uint64_t cap = std::max(saturating_mul(target, 4), kMinSummaryBytes);
  if (out.size() > cap) out = truncate_middle(out, static_cast<std::size_t>(cap)).text;
  return out;
}

void compress_history(ConversationState& state, const std::optional<SummaryStop>& stop) {
  if (state.config.compression_mode == CompressionMode::Disabled || state.messages.empty() ||
      state.messages.back().role == "bridge") {
    return;
  }
  display::display_print_line("🔍 生成历史上下文摘要…");
  const std::uint64_t target = compression_target(state.config);
  const std::optional<std::string> summary = summarize(state, target, stop);
  if (!summary) return;

  state.total_compressions += 1;
  state.last_compression = std::chrono::system_clock::now();

  HistoryMessage bridge;
  bridge.role = "bridge";
  bridge.content = "【历史摘要】\n" + std::string(text::trim_white_space(*summary));
  bridge.importance = MessageImportance::High;
  bridge.timestamp = std::chrono::system_clock::now();
  bridge.token_count = estimate_tokens(bridge.content);
  state.total_tokens = bridge.token_count;
  state.messages.push_back(std::move(bridge));
  if (auto st = append_message_line(state); !st) {
    log::error(kLogTarget, "追加 bridge 会话历史失败: {}", st.error().to_string());
  }
  display::display_print_line("🔍 摘要完成");
}

void add_history_message(ConversationState& state, HistoryMessage message,
                         const std::optional<SummaryStop>& stop) {
  std::uint64_t tokens = estimate_tokens(message.content);
  if (message.tool_calls) tokens = saturating_add(tokens, tool_calls_token_share(*message.tool_calls));

  bool compress_after = false;
  if (message.role != "bridge") {
    const float total = static_cast<float>(saturating_add(state.total_tokens, tokens));
    const float threshold =
        static_cast<float>(state.config.max_context_tokens) * state.config.compression_threshold;
    if (total > threshold) {
      // A summary never comes between a call and its results: a result that
      // answers an open call is stored first, and the summary follows the
      // last result of its call list.
      if (answers_open_call(state, message)) {
        compress_after = true;
      } else {
        compress_history(state, stop);
      }
    }
  }
  if (message.role == "user") state.task_tool_results.clear();

  message.timestamp = std::chrono::system_clock::now();
  message.token_count = tokens;
  state.messages.push_back(std::move(message));
  state.total_tokens = saturating_add(state.total_tokens, tokens);
  log::debug(kLogTarget, "当前Token令牌数: {}", state.total_tokens);
  if (auto st = append_message_line(state); !st) {
    log::error(kLogTarget, "追加会话历史失败: {}", st.error().to_string());
  }
  if (compress_after && !has_open_calls(state)) compress_history(state, stop);
}

}  // namespace torvik::session
