#pragma once

// The server-sent-event decoder shared by the streamed chat client and the
// MCP HTTP transports.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::sse {

// Splits an event stream into lines (ended by CRLF, LF or CR; a CRLF split
// between two pieces counts once) and events (ended by an empty line). Hands
// over the "data:" lines of each complete event, in order, once the event
// ends; other lines (event names, ids, comments, retry hints) are skipped and
// an event still open when the input stops is never handed over. A line is
// assembled from its bytes across pieces, so a UTF-8 sequence split between
// pieces is joined; invalid UTF-8 in a complete line becomes U+FFFD. Lines
// lying wholly inside one piece are read in place; only a line cut by the
// end of a piece is copied, and the data texts of the open event share one
// buffer that is reused from event to event.
class SseDecoder {
 public:
  // Receives the data text of one line: the rest after "data:" with leading
  // whitespace removed (trailing whitespace stays). Returning false stops the
  // decoder: the rest of the event and all later input are ignored.
  using DataHandler = std::function<bool(std::string_view data)>;

  explicit SseDecoder(DataHandler on_data);

  // Feeds the next piece of the body. False once the handler has stopped.
  bool feed(std::string_view bytes);

  // Ends the input for a reader that takes what the body held up to its
  // end: a last line without its line ending, and the event still open, are
  // handed over. False once the handler has stopped.
  bool finish();

  // Data lines handed over so far.
  std::uint64_t data_lines() const { return data_lines_; }
  bool stopped() const { return stopped_; }

 private:
  void end_line(std::string_view line);
  void end_event();

  DataHandler on_data_;
  std::string line_;                     // the start of a line cut by the end of a piece
  std::string event_data_;               // data texts of the open event, one after the other
  std::vector<std::size_t> event_ends_;  // where each of those texts ends in event_data_
  bool after_cr_ = false;                // the last byte ended a line with CR
  bool stopped_ = false;
  std::uint64_t data_lines_ = 0;
};

}  // namespace torvik::sse
