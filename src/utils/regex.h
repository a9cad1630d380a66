#pragma once

// Regular expressions on top of RE2: linear-time matching, RE2 syntax with
// its inline flags ("(?i)" ignores case, "(?s)" lets "." match a newline).
// Patterns and texts are UTF-8; "." and character classes match whole code
// points. Without flags "." does not match a newline and "^"/"$" anchor at
// the ends of the text only.
//
// Thread safety: a compiled Regex is immutable; its const members may be
// called from any number of threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace re2 {
class RE2;
}

namespace torvik::regex {

struct Options {
  // Letters match without regard to case. The same as writing "(?i)" in
  // front of the pattern, which is how it is compiled: an error text that
  // quotes the pattern quotes it with that prefix.
  bool case_insensitive = false;
  // "^" and "$" also match at the start and end of every line, as "(?m)"
  // in front of the pattern does.
  bool multi_line = false;
  // No match holds a newline, whatever the pattern says: a class or "."
  // that could match one does not there, and a newline in the pattern
  // matches nothing. With multi_line, a text of many lines then matches
  // exactly when one of its lines, taken alone, matches, unless the
  // pattern's own flags or "\A", "\z" or "\C" say otherwise.
  bool never_newline = false;
};

// One match found by Regex::find: the whole match and its capture groups as
// views into the searched text, valid as long as that text is.
class Match {
 public:
  // Offsets of the whole match in the searched text: [start, end).
  std::size_t start() const { return start_; }
  std::size_t end() const { return start_ + groups_[0].size(); }

  // Group `i` (0 is the whole match, 1.. the capture groups in the order of
  // their "(" in the pattern); empty when the group took no part in the
  // match. Requires i < size().
  std::string_view operator[](std::size_t i) const { return groups_[i]; }

  // 1 + the number of capture groups of the pattern.
  std::size_t size() const { return groups_.size(); }

 private:
  friend class Regex;
  Match(std::size_t start, std::vector<std::string_view> groups)
      : start_(start), groups_(std::move(groups)) {}

  std::size_t start_;
  std::vector<std::string_view> groups_;
};

// A compiled regular expression. Move-only; a moved-from Regex may only be
// assigned to or destroyed.
class Regex {
 public:
  // Compiles `pattern`. On a syntax error the error's message is RE2's own
  // text, e.g. "missing ): (x" for "(x". Nothing is logged.
  static Result<Regex> compile(std::string_view pattern, const Options& options = {});

  // For patterns written in the program: compiles `pattern` or, since a
  // fixed pattern that does not compile is a program fault, prints RE2's
  // error to stderr and aborts.
  static Regex fixed(std::string_view pattern);

  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  // Whether the pattern matches somewhere in `text` (unanchored).
  bool partial_match(std::string_view text) const;

  // The leftmost match that starts at or after offset `start` of `text`, with
  // all capture groups; nullopt when there is none or start > text.size().
  // The text before `start` still counts as context: "^" does not match at
  // `start` > 0, and "\b" sees the character before it.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;

  // `text` with every match (leftmost first, not overlapping) replaced by
  // `replacement`, taken literally (no group references). After an empty
  // match the search resumes one character further on.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  explicit Regex(std::unique_ptr<const re2::RE2> re);

  std::unique_ptr<const re2::RE2> re_;
};

}  // namespace torvik::regex
