#pragma once

// Turning a model reply into the turn's AgentAction. Native function calls
// are read as tool calls; a reply's text is read as an AgentAction JSON
// object, first as it stands, then cleaned and repaired, then cut out
// aggressively, and when all that fails one of the fixed fallback actions
// keeps the loop going. Log target: torvik::core::agents::react_loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_action.h"
#include "agents/run_records.h"
#include "llm/chat_client.h"
#include "utils/result.h"

namespace torvik::agents {

inline constexpr std::string_view kReactLoopLogTarget = "torvik::core::agents::react_loop";

// The reply of one turn: its text and its native tool calls.
using TurnReply = llm::ChatCompletionReply;

// Reads native function calls. Each call's arguments become its parameters
// (blank arguments: an empty object); at least one call gives a tool action
// (thought = the trimmed content, continue_conversation true, confidence
// 0.9), no call but text gives the final answer (confidence 0.95). Errors:
// "Function Calling 参数 JSON解析失败: <error> - args: <arguments>" for
// arguments that are not JSON, "LLM 响应中既没有 tool_calls 也没有 content"
// for a reply with neither.
Result<AgentAction> parse_function_call_arguments(const TurnReply& reply);

// Reads a reply's text. With `parser` its answer is the result; otherwise
// the text is read as an AgentAction, then cleaned and repaired, then cut
// out with a brace walk and repaired, and when none of that reads, an
// action is made from the words of the text: a tool intent naming a known
// tool, a text answer, or (an intent without a tool name) a retry request,
// or the last-iteration default once `iteration` is at least
// `max_iterations` - 1. Fails only when `parser` fails.
Result<AgentAction> parse_reply_content(std::optional<std::string_view> content, const ReplyParser* parser,
                                        std::uint32_t iteration, std::uint32_t max_iterations);

// Repairs common faults of model-written JSON, in this order: control
// characters become spaces; a lone backslash inside a string is doubled;
// raw tabs and line breaks inside strings become escapes (and a string left
// open at the end is closed); a comma before "}" or "]" goes; a comma is put
// between a string ending one line and a string starting the next; the
// words True, False, None and Null outside strings become JSON literals
// (when the text has no double quote, single-quoted spans count as strings
// too); and a text with single quotes but no double quote has its single
// quotes turned into double quotes. Pure.
std::string repair_json_text(std::string_view text);

}  // namespace torvik::agents
