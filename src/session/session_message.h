#pragma once

// The message record of a session and its JSON Lines file form. A session
// file holds one compact JSON object per line (keys in ascending byte order),
// appended as messages arrive and read back whole when a session is resumed.
// Everything here is a plain value or a pure function; safe on any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::session {

// The target of every log record of the session library.
inline constexpr std::string_view kLogTarget = "torvik::core::conversation_history";

// Weight of a message; the numbers order the levels.
enum class MessageImportance : std::uint8_t {
  Trivial = 1,
  Low = 2,
  Medium = 3,
  High = 4,
  Critical = 5,
};

// "Trivial", "Low", "Medium", "High", "Critical".
std::string_view to_string(MessageImportance importance);
// The level with exactly that name (case matters); nullopt otherwise.
std::optional<MessageImportance> parse_importance(std::string_view name);

struct HistoryFunctionCall {
  std::string name;
  json::Json arguments;  // kept as the JSON value it is, not as text
  bool operator==(const HistoryFunctionCall&) const = default;
};

// One tool call an assistant message asks for.
struct HistoryToolCall {
  std::string id;
  std::string type;
  HistoryFunctionCall function;
  bool operator==(const HistoryToolCall&) const = default;
};

using Timestamp = std::chrono::system_clock::time_point;

struct HistoryMessage {
  std::string role;  // "user", "assistant", "tool_result", "bridge", ... (free text)
  std::string content;
  std::optional<std::string> display_content;
  std::optional<std::vector<HistoryToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  Timestamp timestamp{};
  std::uint64_t token_count = 0;  // fixed when the message is added, never recomputed
  std::optional<bool> success;    // tool results only
  MessageImportance importance = MessageImportance::Low;
  bool operator==(const HistoryMessage&) const = default;
};

// The label of a role in context texts: "用户", "助手", ... or the role
// itself for roles the system does not know.
std::string_view role_label(std::string_view role);

// Token estimate of a text: with `chars` the number of Unicode scalar values
// and `nonascii` those above U+007F, (chars - nonascii) / 4 + 2 * nonascii / 3
// in integer arithmetic.
std::uint64_t estimate_tokens(std::string_view text);

// The tool calls as a JSON array of {"function":{"arguments","name"},"id","type"}.
json::Json tool_calls_to_json(const std::vector<HistoryToolCall>& calls);

// Byte length of the compact JSON text of `calls`, divided by 4: what tool
// calls add to the token count of an assistant message.
std::uint64_t tool_calls_token_share(const std::vector<HistoryToolCall>& calls);

// The JSON object of one message: "content", "importance", "role",
// "timestamp_ms" and "token_count" always, "display_content", "success",
// "tool_call_id" and "tool_calls" when the message has them.
json::Json message_to_json(const HistoryMessage& message);

// The message's file line: its compact JSON object and a line feed.
std::string message_line(const HistoryMessage& message);

// The messages of a whole session file in file order. Never fails: empty
// lines, lines that are not JSON and lines without a string "role" are
// skipped; other fields fall back one by one (see the .cpp). A file of
// several MiB is read by up to four threads, which end before it returns.
std::vector<HistoryMessage> parse_session_file(std::string_view text);

// Whole milliseconds since 1970-01-01 00:00 UTC; 0 before that instant.
std::uint64_t timestamp_ms(Timestamp t);

// The instant `ms` milliseconds after 1970, or now when that does not fit the
// clock's range.
Timestamp timestamp_from_ms(std::uint64_t ms);

// True when `id` may become part of a file name: 1 to 64 characters, each an
// ASCII letter, digit, '_' or '-'.
bool is_valid_session_id(std::string_view id);

// `dir` joined with `id` + ".jsonl". Fails with "无效的会话ID: " + id when the
// id is not valid, so the path always names a file directly inside `dir`.
Result<std::filesystem::path> session_file_path(const std::filesystem::path& dir, std::string_view id);

// `dir` joined with a new random UUID + ".jsonl".
std::filesystem::path new_session_file_path(const std::filesystem::path& dir);

}  // namespace torvik::session
