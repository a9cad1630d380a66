#pragma once

// Detection of a model that repeats the same tool calls without progress:
// a block of the newest calls (1 to 8 long) that repeats back to back at
// least four times. The ReAct loop answers the first two detections with
// feedback to the model and ends the run at the third.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/run_records.h"
#include "utils/json.h"

namespace torvik::agents {

inline constexpr std::size_t kLoopLongestBlock = 8;
inline constexpr std::size_t kLoopRepetitions = 4;
inline constexpr std::uint32_t kLoopMaxRecoveries = 2;

// The signature of one planned call: the name, the parameters' compact JSON
// text and its 64-bit FNV-1a hash in lower-case hex.
CallSignature make_call_signature(std::string_view tool_name, const json::Json& parameters);

// A repeated block found at the end of the history.
struct ToolLoop {
  std::vector<std::string> pattern;  // tool names of the block, oldest first
  std::size_t count = 0;             // repetitions, the newest block included
  // "检测到工具调用环路：模式 [A -> B] 连续重复 4 次"
  std::string message;
};

// The smallest block length k (1 to min(n/2, 8)) whose block of the newest k
// signatures repeats at least four times back to back; none when there is
// no such block.
std::optional<ToolLoop> detect_tool_loop(const std::vector<CallSignature>& history);

// The feedback message of recovery `recovery` (counted from 1).
std::string loop_feedback_text(std::uint32_t recovery, std::string_view loop_message);

// The final answer of a run stopped by a persisting loop.
std::string loop_stop_answer(std::string_view loop_message, std::uint32_t recoveries);

}  // namespace torvik::agents
