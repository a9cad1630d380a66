#pragma once

// Glob patterns matched against a whole file name: "*" any run of
// characters, "?" one character, "[...]" a character class with ranges
// ("[a-z]"), negated by a leading "!" ("[!0-9]"); a "]" right after "[" or
// "[!" is a member; "**" is accepted only as a whole path component (against
// a name it matches anything). A backslash makes the pattern invalid (it
// is neither an escape here nor part of a Windows file name), so that
// regular expressions such as ".*\.rs" are not taken for globs. Every other
// character stands for itself;
// matching is case-sensitive and works on characters, not bytes. Immutable
// after compilation; thread-safe.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace torvik::tools::file {

class Glob {
 public:
  // The compiled pattern, or nullopt when it is not a valid glob (an
  // unclosed "[", a "**" inside a component, a backslash).
  static std::optional<Glob> compile(std::string_view pattern);

  // True when the pattern matches all of `name` (UTF-8).
  bool matches(std::string_view name) const;

 private:
  struct Token {
    enum class Kind { Literal, AnyChar, AnyRun, Class } kind;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };

  bool token_matches(const Token& token, char32_t c) const;

  std::vector<Token> tokens_;
};

}  // namespace torvik::tools::file
