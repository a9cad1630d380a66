#pragma once

// Records of what the chat-completion service sends back: the complete reply
// of a plain request and one chunk of a streamed reply. Read leniently as to
// extra keys (unlisted keys are skipped at every level) and strictly as to
// listed ones: a required key missing, a wrong type (null included), a key
// given twice, nesting deeper than 128 levels or trailing text makes the whole
// text unreadable. Plain values; nothing in them is shared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace torvik::llm {

// One tool call the model asks for. Also written back inside assistant
// messages of later requests, as {"id","type","function":{"name","arguments"}}.
struct FunctionCall {
  std::string name;
  std::string arguments;  // the JSON text of the arguments, kept as received
  bool operator==(const FunctionCall&) const = default;
};

struct OpenRouterToolCall {
  std::string id;
  std::string call_type;  // JSON key "type"; the service sends "function"
  FunctionCall function;
  bool operator==(const OpenRouterToolCall&) const = default;
};

struct OpenRouterUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const OpenRouterUsage&) const = default;
};

struct OpenRouterResponseMessage {
  std::string role;
  std::optional<std::string> content;
  // Absent and empty are distinct.
  std::optional<std::vector<OpenRouterToolCall>> tool_calls;
};

struct OpenRouterChoice {
  OpenRouterResponseMessage message;
  std::string finish_reason;
};

// The complete reply of a plain request.
struct OpenRouterResponse {
  std::vector<OpenRouterChoice> choices;  // may be empty
  std::optional<OpenRouterUsage> usage;
};

struct StreamFunctionCall {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// A fragment of one tool call of a streamed reply.
struct StreamToolCall {
  std::uint64_t index = 0;  // which tool call of the reply it belongs to
  std::optional<std::string> id;
  std::optional<StreamFunctionCall> function;
};

struct StreamDelta {
  std::optional<std::string> content;
  std::optional<std::vector<StreamToolCall>> tool_calls;
};

struct StreamChoice {
  StreamDelta delta;
  std::optional<std::string> finish_reason;
};

// One chunk of a streamed reply (the JSON text of one "data:" line).
struct OpenRouterStreamResponse {
  std::vector<StreamChoice> choices;  // may be empty (a usage-only chunk)
  std::optional<OpenRouterUsage> usage;
};

// Reads a complete reply; the error (ErrorCode::Protocol) describes the
// first problem found. The "\\uXXXX" escape of half a UTF-16 character that
// stands alone, which JSON readers refuse, reads as U+FFFD (as
// mend_lone_surrogates makes it), as a streamed reply shows it.
Result<OpenRouterResponse> parse_chat_response(std::string_view text);

// A stream chunk's text with its lone surrogate escapes mended (see
// mend_split_surrogates).
struct SurrogateMend {
  std::string text;
  bool joined = false;           // the half held before was joined
  std::optional<char32_t> held;  // the first half of a character left for the next chunk
};

// Mends the "\\uXXXX" escapes of UTF-16 surrogates that stand alone in the
// JSON text `data`, as a service that cuts its text by UTF-16 units sends
// them: a high surrogate that ends a string is taken out and given back as
// `held`; a low surrogate that begins the first string of the text is
// joined with `held` (the half held from the chunk before); any other
// surrogate alone becomes U+FFFD. Nullopt when the text has no surrogate
// alone.
std::optional<SurrogateMend> mend_split_surrogates(std::string_view data, std::optional<char32_t> held);

// The JSON text `data` with every "\\uXXXX" escape of a UTF-16 surrogate
// that stands alone replaced by "\\ufffd" (U+FFFD): the rule of
// mend_split_surrogates for a text that nothing follows. Nullopt when the
// text has no surrogate alone.
std::optional<std::string> mend_lone_surrogates(std::string_view data);

// Reads one stream chunk; the error (ErrorCode::Protocol) describes the
// first problem found.
Result<OpenRouterStreamResponse> parse_stream_chunk(std::string_view text);

}  // namespace torvik::llm
