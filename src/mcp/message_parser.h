#pragma once

// Parsing of the JSON messages a server writes, one per line. Replies can
// be many megabytes long (a file's content, an image as text), so lines are
// parsed with simdjson and turned into json::Json; the rules are those of
// json::parse_strict (duplicate keys and deep nesting refused). Whatever the
// fast reader does not accept outright is handed to json::parse_strict,
// whose verdict and error text count. This module is the one place that
// includes simdjson. Internal to the MCP library.

#include <memory>
#include <optional>
#include <string_view>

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

  // The JSON value of `line`, as json::parse_strict(line) gives it.
  Result<json::Json> parse(std::string_view line);

  // The same for a line followed in memory by kPadding readable bytes,
  // which spares copying the line.
  Result<json::Json> parse_padded(std::string_view line);

 private:
  Result<json::Json> parse(std::string_view line, bool padded);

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

}  // namespace torvik::mcp::detail
