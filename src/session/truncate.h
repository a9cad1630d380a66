#pragma once

// Cutting the middle out of a long text, with a marker saying how many
// estimated tokens were removed. Pure functions; safe on any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace torvik::session {

enum class TruncateKind {
  Unchanged,   // the text fit the limit
  MarkerOnly,  // not even the marker fit: the result is the marker alone
  Cut,         // head + marker + "\n" + tail
};

struct TruncateResult {
  std::string text;
  TruncateKind kind = TruncateKind::Unchanged;
  // For Cut: the removed bytes are [head_end, tail_start) of the input.
  std::size_t head_end = 0;
  std::size_t tail_start = 0;
};

// Keeps at most `limit` bytes of `text` (plus the line feed after the marker):
// the head up to just after its last line feed within half of the budget, the
// marker "…N tokens 被截断…" (N = ceil(removed bytes / 4)), a line feed, and
// the tail from just after its first line feed. Cut points never split a
// UTF-8 sequence. Linear in the length of the text.
TruncateResult truncate_middle(std::string_view text, std::size_t limit);

}  // namespace torvik::session
