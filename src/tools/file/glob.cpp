#include "tools/file/glob.h"
#include "utils/text.h"

#include <cstddef>

namespace torvik::tools::file {
namespace {

// Decodes UTF-8 into code points; each byte of an ill-formed sequence
// becomes one U+FFFD. (Names reach here as valid UTF-8.)
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(text::next_code_point(text, i).value_or(0xFFFD));
  return out;
}

}  // namespace

std::optional<Glob> Glob::compile(std::string_view pattern) {
  std::vector<char32_t> chars = code_points(pattern);
  Glob glob;
  std::size_t i = 0;
  while (i < chars.size()) {
    char32_t c = chars[i];
    if (c == U'\\') return std::nullopt;
    if (c == U'*') {
      std::size_t run = 0;
      while (i + run < chars.size() && chars[i + run] == U'*') ++run;
      if (run > 2) return std::nullopt;
      if (run == 2) {
        bool starts_component = i == 0 || chars[i - 1] == U'/';
        bool ends_component = i + 2 == chars.size() || chars[i + 2] == U'/';
        if (!starts_component || !ends_component) return std::nullopt;
      }
      glob.tokens_.push_back({Token::Kind::AnyRun, 0, false, {}});
      i += run;
    } else if (c == U'?') {
      glob.tokens_.push_back({Token::Kind::AnyChar, 0, false, {}});
      ++i;
    } else if (c == U'[') {
      Token token{Token::Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < chars.size() && chars[j] == U'!') {
        token.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < chars.size()) {
        char32_t m = chars[j];
        if (m == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          char32_t low = m, high = chars[j + 2];
          if (low > high) return std::nullopt;
          token.ranges.emplace_back(low, high);
          j += 3;
        } else {
          token.ranges.emplace_back(m, m);
          ++j;
        }
      }
      if (!closed) return std::nullopt;
      glob.tokens_.push_back(std::move(token));
      i = j + 1;
    } else {
      glob.tokens_.push_back({Token::Kind::Literal, c, false, {}});
      ++i;
    }
  }
  return glob;
}

bool Glob::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::Literal:
      return token.ch == c;
    case Token::Kind::AnyChar:
      return true;
    case Token::Kind::AnyRun:
      return true;
    case Token::Kind::Class: {
      bool in = false;
      for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) {
          in = true;
          break;
        }
      }
      return in != token.negated;
    }
  }
  return false;
}

bool Glob::matches(std::string_view name) const {
  std::vector<char32_t> chars = code_points(name);
  // Greedy matching that backtracks to the last "*": linear in practice and
  // exact for patterns whose other tokens each take one character.
  std::size_t t = 0, c = 0;
  std::size_t star_token = tokens_.size(), star_char = 0;
  while (c < chars.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens_.size() && token_matches(tokens_[t], chars[c])) {
      ++t;
      ++c;
    } else if (star_token < tokens_.size()) {
      t = star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens_.size();
}

}  // namespace torvik::tools::file
