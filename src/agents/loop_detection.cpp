#include "agents/loop_detection.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/text.h"

namespace torvik::agents {

CallSignature make_call_signature(std::string_view tool_name, const json::Json& parameters) {
  std::string text = json::dump(parameters);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return CallSignature{std::string(tool_name), fmt::format("{:016x}", hash), std::move(text)};
}

std::optional<ToolLoop> detect_tool_loop(const std::vector<CallSignature>& history) {
  const std::size_t n = history.size();
  if (n < 2) return std::nullopt;
  const std::size_t longest = std::min(n / 2, kLoopLongestBlock);
  for (std::size_t k = 1; k <= longest; ++k) {
    const auto pattern = history.end() - static_cast<std::ptrdiff_t>(k);
    std::size_t count = 1;
    for (std::size_t back = k; back + k <= n; back += k) {
      const auto block = history.end() - static_cast<std::ptrdiff_t>(back + k);
      if (!std::equal(block, block + static_cast<std::ptrdiff_t>(k), pattern)) break;
      ++count;
    }
    if (count < kLoopRepetitions) continue;
    ToolLoop loop;
    for (auto it = pattern; it != history.end(); ++it) loop.pattern.push_back(it->tool_name);
    loop.count = count;
    loop.message =
        fmt::format("检测到工具调用环路：模式 [{}] 连续重复 {} 次", text::join(loop.pattern, " -> "), count);
    return loop;
  }
  return std::nullopt;
}

std::string loop_feedback_text(std::uint32_t recovery, std::string_view loop_message) {
  return fmt::format(
      "⚠️ 【工具调用环路检测 - 第 {0} 次】\n\n检测到问题：{1}\n\n"
      "这表明你正在重复执行相同的操作，但没有取得预期的进展。\n"
      "这是第 {0} 次检测到环路，系统将在 {2} 次恢复失败后强制终止。\n\n"
      "请仔细分析：\n1. 为什么之前的工具调用没有达到预期效果？\n2. 工具返回的结果是否已经包含了所需信息？\n"
      "3. 是否需要改变策略、修改工具的参数或者使用不同的工具？\n4. 当前问题是否已经无法通过工具解决，需要直接回答用户？\n\n"
      "请重新思考并选择以下之一：\n- 使用完全不同的工具或明显不同的参数来解决问题\n"
      "- 如果之前的工具结果已经包含答案，基于这些结果直接回答\n"
      "- 如果问题确实无法解决，设置 needs_tool=false 并在 final_answer 中说明情况\n\n"
      "严格禁止：请勿再次使用相同或相似的工具调用！这会导致任务被强制终止！",
      recovery, loop_message, kLoopMaxRecoveries);
}

std::string loop_stop_answer(std::string_view loop_message, std::uint32_t recoveries) {
  return fmt::format("❌ 检测到持续的工具调用环路，已终止执行\n环路信息: {}\n恢复尝试: {} 次", loop_message,
                     recoveries);
}

}  // namespace torvik::agents
