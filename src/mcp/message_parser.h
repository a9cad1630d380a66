#pragma once

// Parsing of the JSON messages a server writes, one per line. Replies can
// be many megabytes long (a file's content, an image as text), so lines are
// parsed with simdjson and turned into json::Json; the rules are those of
// json::parse_strict (duplicate keys and deep nesting refused). Whatever the
// fast reader does not accept outright is handed to json::parse_strict,
// whose verdict and error text count. This module is the one place that
// includes simdjson. Internal to the MCP library.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "tools/mcp_client.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp::detail {

class SpooledLine;
struct SpooledTopLevel;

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

  // The result of a spooled reply (see scan_spooled) written out as text,
  // exactly as parse_padded_result_text would write it from the whole line,
  // while the line is read from its file piece by piece. Nullopt when the
  // line holds anything this reader leaves to the in-memory route (a key
  // twice, deep nesting, a number the fast reader does not take, a text
  // more than four times the line's length), memory runs out or the file
  // cannot be read: the caller then reads the line whole.
  // Values up to `in_memory_bytes` long are read whole (tests make it small
  // so that short lines take the piecewise ways).
  std::optional<tools::ToolCallText> spooled_result_text(SpooledLine& line, const SpooledTopLevel& top,
                                                         std::size_t in_memory_bytes = kSpooledInMemoryBytes);

  static constexpr std::size_t kSpooledInMemoryBytes = 1 << 20;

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

// What the members at the start of a line that is still being read say,
// as far as they read whole; nullopt when it does not start an object.
std::optional<TopLevel> scan_leading_members(std::string_view start);

// A line too long to hold in memory while it is read, kept in an unnamed
// temporary file in the user's temporary folder (it has no name to leave
// behind, whatever ends the process). Its bytes are checked as UTF-8 as
// they come.
class SpooledLine {
 public:
  // Fails when no temporary file can be made in `folder` (by default the
  // user's temporary folder, $TMPDIR of juvo's environment or /tmp).
  static Result<std::unique_ptr<SpooledLine>> create(const std::filesystem::path& folder);
  static Result<std::unique_ptr<SpooledLine>> create();
  ~SpooledLine();
  SpooledLine(const SpooledLine&) = delete;
  SpooledLine& operator=(const SpooledLine&) = delete;

  // Adds the line's next bytes. A failure adds none of them: the line so
  // far is what was added before.
  Status append(std::string_view bytes);
  // The line as added so far (before finish()), read back from the file,
  // with room for `reserve` more bytes.
  Result<std::string> text_so_far(std::size_t reserve);
  // Ends the line: a carriage return at its end is not part of it.
  void finish();
  // The line's length so far.
  std::size_t size() const { return size_; }
  // Whether the bytes appended so far are UTF-8 as text::is_valid_utf8 reads
  // them (after finish(), a sequence cut at the end counts as invalid).
  bool valid_utf8() const { return valid_ && (!finished_ || pending_.empty()); }
  // The whole line, followed by `padding` zero bytes that are not part of
  // its size.
  Result<std::string> load(std::size_t padding);

  std::FILE* file() const { return file_; }

 private:
  explicit SpooledLine(std::FILE* file) : file_(file) {}
  Status write(std::string_view bytes);

  std::FILE* file_;
  std::size_t size_ = 0;
  bool valid_ = true;
  bool finished_ = false;
  std::string pending_;  // the start of a UTF-8 sequence cut by the last piece
  bool ends_in_cr_ = false;
};

// What the top level of a spooled line says, read from its file in bounded
// memory after the whole line was checked as JSON (strings, escapes,
// numbers, no key twice in any object, nesting within the fast reader's
// limit).
struct SpooledTopLevel {
  // Whether the line is an object with "method".
  bool has_method = false;
  // Its "id" when that is an unsigned integer.
  std::optional<std::uint64_t> id;
  // Whether it is shaped as a successful reply: "jsonrpc" a text, no
  // "method", "error" absent or null, "result" present and not null.
  bool result_reply = false;
  // Where "result"'s value lies in the line.
  std::size_t result_begin = 0;
  std::size_t result_end = 0;
};

// Nullopt when the line is not one JSON object that passes those checks, or
// the file cannot be read: the in-memory route then decides what it is.
std::optional<SpooledTopLevel> scan_spooled(SpooledLine& line);

}  // namespace torvik::mcp::detail
