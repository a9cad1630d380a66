#pragma once

// Reading a streamed chat reply: the server-sent-event decoder, the merger of
// tool-call fragments and the reader that ties them to the stream records.
// Every piece works incrementally on body pieces as they arrive; each input
// byte is looked at a bounded number of times, so cost is linear in the body
// whatever its split. Not thread-safe: one instance belongs to one call.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_response.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::llm {

// Splits an event stream into lines (ended by CRLF, LF or CR; a CRLF split
// between two pieces counts once) and events (ended by an empty line). Hands
// over the "data:" lines of each complete event, in order, once the event
// ends; other lines (event names, ids, comments, retry hints) are skipped and
// an event still open when the input stops is never handed over. A line is
// assembled from its bytes across pieces, so a UTF-8 sequence split between
// pieces is joined; invalid UTF-8 in a complete line becomes U+FFFD.
class SseDecoder {
 public:
  // Receives the data text of one line: the rest after "data:" with leading
  // whitespace removed (trailing whitespace stays). Returning false stops the
  // decoder: the rest of the event and all later input are ignored.
  using DataHandler = std::function<bool(std::string_view data)>;

  explicit SseDecoder(DataHandler on_data);

  // Feeds the next piece of the body. False once the handler has stopped.
  bool feed(std::string_view bytes);

  // Data lines handed over so far.
  std::uint64_t data_lines() const { return data_lines_; }
  bool stopped() const { return stopped_; }

 private:
  void end_line();
  void end_event();

  DataHandler on_data_;
  std::string line_;                     // the line being read
  std::vector<std::string> event_data_;  // data texts of the open event
  bool after_cr_ = false;                // the last byte ended a line with CR
  bool stopped_ = false;
  std::uint64_t data_lines_ = 0;
};

// Merges tool-call fragments by index into complete tool calls.
class ToolCallMerger {
 public:
  // Creates the entry of the fragment's index when new (three empty texts);
  // a present id replaces the stored id, a present non-empty name replaces
  // the stored name, present arguments are appended.
  void merge(const StreamToolCall& fragment);

  // The calls in ascending index order (the model's order), type "function".
  std::vector<OpenRouterToolCall> calls() const;

  bool empty() const { return partial_.empty(); }

 private:
  struct PartialToolCall {
    std::string id;
    std::string name;
    std::string arguments;
  };
  std::map<std::uint64_t, PartialToolCall> partial_;
};

// What a complete stream yielded.
struct StreamedReply {
  std::string content;                         // every text piece of every choice, in arrival order
  std::vector<OpenRouterToolCall> tool_calls;  // in index order
  std::optional<OpenRouterUsage> usage;        // the last one seen
  // Set when the service ignored streaming and sent one plain chat answer
  // (no event at all): the answer as read, choices and usage untouched, for
  // the caller to take as the plain call takes it. The fields above are then
  // empty.
  std::optional<OpenRouterResponse> plain;
};

// Reads the body of a streamed chat reply (status 2xx). Each data line is
// read as a stream chunk; a line that does not read is dropped, "[DONE]" is
// skipped (it does not end the stream), and a line holding an "error" object
// ends the reading with an error. When the body held no data line at all and
// is one JSON value, finish() gives it as a plain chat answer
// (StreamedReply::plain) or fails for an error object; any other body gives
// an empty reply.
class ChatStreamReader {
 public:
  // Called with every content piece of a data line as it is read (empty
  // pieces included); never for a plain answer.
  using ContentHandler = std::function<void(std::string_view piece)>;

  // `status` is the answer's status, used for error objects whose code is
  // not an HTTP status. `log_target` receives the trace line of every data
  // line read.
  explicit ChatStreamReader(int status, ContentHandler on_content = {},
                            std::string_view log_target = "torvik::core::real_llm_client");

  ChatStreamReader(const ChatStreamReader&) = delete;
  ChatStreamReader& operator=(const ChatStreamReader&) = delete;

  // Feeds the next piece of the body. Fails (and keeps failing) once a data
  // line held an error object; the error is format_llm_http_error's text.
  Status feed(std::string_view bytes);

  // The reply once the body has ended; an open event is discarded. Fails
  // with the error of feed(), or when the body was one JSON error object.
  Result<StreamedReply> finish();

 private:
  bool on_data(std::string_view data);
  void apply(const OpenRouterStreamResponse& chunk);

  int status_;
  ContentHandler on_content_;
  std::string log_target_;
  SseDecoder decoder_;
  ToolCallMerger merger_;
  StreamedReply reply_;
  std::optional<Error> error_;
  // The body, kept only while no data line has been seen.
  std::string raw_;
  bool keep_raw_ = true;
};

// The error for a service error object `error_value` received with `status`
// in `body`: format_llm_http_error with the object's numeric "code" when it
// is an HTTP status (100..599), else with `status`.
Error service_error(const nlohmann::json& error_value, int status, std::string_view body);

}  // namespace torvik::llm
