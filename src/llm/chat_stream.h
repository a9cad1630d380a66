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
#include "utils/sse.h"

namespace torvik::llm {

// Merges tool-call fragments by index into complete tool calls.
class ToolCallMerger {
 public:
  // Creates the entry of the fragment's index when new (three empty texts);
  // a present id replaces the stored id, a present non-empty name replaces
  // the stored name, present arguments are appended.
  void merge(const StreamToolCall& fragment);

  // The same for a fragment given by its parts; a function is present when
  // `has_function` holds, and its name and arguments when not nullopt.
  void merge(std::uint64_t index, std::optional<std::string_view> id, bool has_function,
             std::optional<std::string_view> name, std::optional<std::string_view> arguments);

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

// A stream chunk read in place: texts are views into the data line or into
// the scanner's decoding buffer, fragments of all choices share one list.
// Reused from line to line so that reading a chunk allocates nothing once
// the buffers have grown.
struct ChunkView {
  struct Fragment {
    std::uint64_t index = 0;
    std::optional<std::string_view> id;
    bool has_function = false;
    std::optional<std::string_view> name;
    std::optional<std::string_view> arguments;
  };
  struct Choice {
    std::optional<std::string_view> content;
    bool has_tool_calls = false;
    std::size_t first_fragment = 0;  // the choice's fragments: [first_fragment, end_fragment)
    std::size_t end_fragment = 0;
  };
  std::vector<Choice> choices;
  std::vector<Fragment> fragments;
  std::optional<OpenRouterUsage> usage;
  // The reader's work list: keys of the objects still open, to refuse a
  // key given twice.
  std::vector<std::string_view> open_keys;
};

// Reads one stream chunk straight into `out` when the text is an ordinary
// chunk; the strict rules of parse_stream_chunk hold (a key given twice at
// any level, a missing or mistyped listed key, trailing text refuse it).
// Returns false both when the text does not read as a chunk and when it
// uses a form this fast reader leaves to the general one (numbers with an
// exponent, very deep nesting, very large objects); the caller then takes
// the general reader, whose verdict is final. When it returns true, `out`
// holds exactly what parse_stream_chunk gives. `text` must be valid UTF-8;
// `scratch` holds decoded strings and must outlive the use of `out`.
bool scan_stream_chunk(std::string_view text, ChunkView& out, std::string& scratch);

// Reads the body of a streamed chat reply (status 2xx). Each data line is
// read as a stream chunk; a line that does not read is dropped, "[DONE]" is
// skipped (it does not end the stream), and a line holding an "error" object
// ends the reading with an error. When the body held no data line at all and
// is one JSON value, finish() gives it as a plain chat answer
// (StreamedReply::plain) or fails for an error object; any other body gives
// an empty reply. A character whose two UTF-16 halves come in two chunks is
// joined before it is handed on (a half that stays alone is shown as
// U+FFFD).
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
  // Reads `data` as a chunk and applies it; false when it is none.
  bool read_chunk(std::string_view data);
  // Adds a text piece to the reply and hands it on.
  void show_text(std::string_view piece);
  // Shows a held half that no second half completed as U+FFFD.
  void release_held_half();
  void apply(const OpenRouterStreamResponse& chunk);
  void apply(const ChunkView& chunk);

  int status_;
  ContentHandler on_content_;
  std::string log_target_;
  sse::SseDecoder decoder_;
  ToolCallMerger merger_;
  ChunkView chunk_;      // the last chunk read in place
  std::string scratch_;  // decoded strings of chunk_
  StreamedReply reply_;
  std::optional<Error> error_;
  std::optional<char32_t> held_half_;  // a high surrogate that ended the last text
  // The body, kept only while no data line has been seen.
  std::string raw_;
  bool keep_raw_ = true;
};

// The error for a service error object `error_value` received with `status`
// in `body`: format_llm_http_error with the object's numeric "code" when it
// is an HTTP status (100..599), else with `status`.
Error service_error(const nlohmann::json& error_value, int status, std::string_view body);

}  // namespace torvik::llm
