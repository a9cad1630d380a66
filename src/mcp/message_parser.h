#pragma once

// Parsing of the JSON messages a server writes, one per line. Replies can
// be many megabytes long (a file's content, an image as text), so lines are
// parsed with simdjson and turned into json::Json; the rules are those of
// json::parse_strict (duplicate keys and deep nesting refused). Whatever the
// fast reader does not accept outright is handed to json::parse_strict,
// whose verdict and error text count. This module is the one place that
// includes simdjson. Internal to the MCP library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "tools/mcp_client.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp::detail {

// Owns the fast reader's buffers; one per reading thread. Not thread-safe.
class MessageParser {
 public:
  MessageParser();
  ~MessageParser();
  MessageParser(const MessageParser&) = delete;
  MessageParser& operator=(const MessageParser&) = delete;

  // Bytes that must be readable (whatever they hold) after a line given to
  // parse_padded.
  static constexpr std::size_t kPadding = 64;

  // Lines longer than this skip the fast reader in parse().
  static constexpr std::size_t kDirectParseBytes = 64 << 20;

  // The JSON value of `line`, as json::parse_strict(line) gives it. A line
  // longer than kDirectParseBytes is read by json::parse_strict alone,
  // which keeps no second copy of its texts.
  Result<json::Json> parse(std::string_view line);

  // The same for a line followed in memory by kPadding readable bytes,
  // which spares copying the line. Lines of any length go to the fast
  // reader here: once it has read the line and found it convertible,
  // `release` is called (the line is not read again, so its bytes may go)
  // before the value is built, so that a long line, the reader's copy of its
  // texts and the value are never held at once. Otherwise `release` is not
  // called and the line is still read by the general reader.
  Result<json::Json> parse_padded(std::string_view line, const std::function<void()>& release = {});

  // The same, except that a reply to the request `id` with a "result" and
  // no "error" gives that result as tools::tool_call_text writes it out,
  // written straight from the fast reader's copy: a reply of many small
  // items is never built as a value. Anything else is read as by
  // parse_padded.
  Result<std::variant<json::Json, tools::ToolCallText>> parse_padded_result_text(
      std::string_view line, std::uint64_t id, const std::function<void()>& release);

 private:
  Result<std::variant<json::Json, tools::ToolCallText>> parse(std::string_view line, bool padded,
                                                               const std::function<void()>& release,
                                                               std::optional<std::uint64_t> text_of);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The "id" of a reply that `line` holds but that does not read as a whole
// (nesting too deep, a fault after the id): the line opens an object whose
// top level, as far as it reads, holds "id" once and holds no "method" (a
// message with a method is a request or notification of the server's, never
// a reply). Whether a "result" or "error" came before the fault does not
// matter: a reply broken before its result is still that request's reply.
// Nullopt when the line is no such reply or its id is neither a number nor
// a text.
std::optional<json::Json> reply_id_of_unreadable(std::string_view line);

// What the top level of a message says, read without building any value:
// whether it is an object, its "id" (a number or a text of at most
// kMaxScannedTextBytes; nullopt when absent or of another kind) and its
// "method" (a text of at most that length; `has_method` also for others).
struct TopLevel {
  bool object = false;
  bool has_method = false;
  std::optional<json::Json> id;
  std::optional<std::string> method;
};
inline constexpr std::size_t kMaxScannedTextBytes = 1024;

// The top level of `line`, walked byte by byte without keeping what it
// holds (strings, nested values); nullopt when the line does not read as one
// JSON object (a fault, another value, a key twice).
std::optional<TopLevel> scan_top_level(std::string_view line);

}  // namespace torvik::mcp::detail
