#include "tools/security/sh_tokens.h"

#include <algorithm>
#include <array>

namespace torvik::tools::security {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that end a run of plain characters in a word.
bool is_special(char c) {
  static const auto table = [] {
    std::array<bool, 256> out{};
    for (unsigned char s : std::string_view(" \t\r\n;&|()<>\\'\"$`")) out[s] = true;
    return out;
  }();
  return table[static_cast<unsigned char>(c)];
}

// One pass over the text; each nested list ($( ), backticks, <( ), ( ))
// is parsed by a call of its own, so every character is visited once.
class Tokenizer {
 public:
  Tokenizer(std::string_view text, ShTokens& out) : text_(text), out_(out) {}

  // Parses the command list that starts at `pos` and ends at `closer` (")"
  // or "`"; '\0' for the end of the text). Returns the position after the
  // closer, or the end of the text when it is missing.
  std::size_t parse_list(std::size_t pos, char closer, int depth);

 private:
  std::string_view text_;
  ShTokens& out_;
  int pipelines_ = 0;
};

// Reserved words that open and close compound commands, when they stand
// where a command starts.
bool opens_compound(std::string_view word) {
  return word == "if" || word == "while" || word == "until" || word == "for" || word == "case" ||
         word == "select" || word == "{";
}

bool closes_compound(std::string_view word) {
  return word == "fi" || word == "done" || word == "esac" || word == "}";
}

// The state of the simple command being read in one list.
struct Builder {
  Builder(std::string_view source, ShTokens& sink, int list_depth, int first_pipeline)
      : text(source), out(sink), depth(list_depth), pipeline(first_pipeline) {}

  std::string_view text;
  ShTokens& out;
  int depth;
  int pipeline;
  // Compound commands open at this point of the list.
  int compound = 0;
  // The command follows "&&" or "||" in its list.
  bool conditional = false;
  // Every word of the command so far is a reserved word.
  bool leading = true;
  // Compound commands open where the command's first word stands.
  int compound_at_start = 0;
  // For each compound command open, whether it is a loop; and how many
  // of them are.
  std::vector<bool> open_loops;
  int loops = 0;
  // The case commands open in the list; whether the words being read are
  // a case arm's patterns (from after "in" or ";;" to the ")"), which are
  // no command; and whether a case's head ("case WORD in") just ended.
  int cases = 0;
  bool patterns = false;
  bool case_head = false;
  // The index of a "case" that opens a compound command in the command
  // being read (after reserved words alone: "do case", "then case", "{ case").
  std::optional<std::size_t> case_word;
  SimpleCommand command;
  bool started = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool in_word = false;
  std::size_t word_begin = 0;
  ShWord word;
  std::optional<ShRedirect> pending;

  void touch(std::size_t at) {
    if (!started) {
      started = true;
      begin = at;
    }
  }

  void start_word(std::size_t at) {
    if (in_word) return;
    // The first pattern after "case WORD in" on the same line: the head
    // is a command of its own.
    if (case_head) end_command(at);
    touch(at);
    in_word = true;
    word_begin = at;
    word = ShWord{};
  }

  void end_word(std::size_t at) {
    if (!in_word) return;
    in_word = false;
    word.raw = text.substr(word_begin, at - word_begin);
    end = at;
    if (pending) {
      pending->target = std::move(word);
      command.redirects.push_back(std::move(*pending));
      pending.reset();
    } else {
      // A reserved word where a command starts (an unquoted one) opens or
      // closes a compound command.
      if (leading && closes_compound(word.raw) && compound > 0) {
        --compound;
        if (!open_loops.empty()) {
          loops -= open_loops.back() ? 1 : 0;
          open_loops.pop_back();
        }
      }
      // A command that closes a compound command stands after it.
      if (command.words.empty()) compound_at_start = compound;
      if (leading && opens_compound(word.raw)) {
        ++compound;
        const bool loop =
            word.raw == "while" || word.raw == "until" || word.raw == "for" || word.raw == "select";
        open_loops.push_back(loop);
        loops += loop ? 1 : 0;
        if (loop) command.in_loop = true;
      }
      if (leading && word.raw == "case") case_word = command.words.size();
      leading = leading && is_reserved_prefix(word.raw);
      if (command.words.empty() && word.raw == "esac" && cases > 0) {
        patterns = false;
        --cases;
      }
      command.words.push_back(std::move(word));
      if (case_word && command.words.size() == *case_word + 3 && command.words.back().raw == "in") {
        case_head = true;
        ++cases;
      }
    }
  }

  // The ")" that ends a case arm's patterns: they are dropped (the
  // substitutions in them were read as commands of their own).
  void end_patterns() {
    in_word = false;
    pending.reset();
    command = SimpleCommand{};
    started = false;
    leading = true;
    patterns = false;
    case_word.reset();
  }

  // Ends the command being read; returns whether it held anything.
  bool end_command(std::size_t at) {
    end_word(at);
    if (case_head) {
      case_head = false;
      patterns = true;
    }
    if (pending) {
      command.redirects.push_back(std::move(*pending));
      pending.reset();
    }
    bool pushed = false;
    if (started && (!command.words.empty() || !command.redirects.empty())) {
      command.text = text.substr(begin, end - begin);
      command.depth = depth;
      command.pipeline = pipeline;
      // The condition of an if or while and the head of a for loop run as
      // surely as what comes before them: the compound commands open where
      // the command starts count.
      int open = command.words.empty() ? compound : compound_at_start;
      command.straight = depth == 0 && open == 0 && !conditional && !command.piped_in;
      command.in_loop = command.in_loop || loops > 0;
      out.commands.push_back(std::move(command));
      pushed = true;
    }
    command = SimpleCommand{};
    started = false;
    leading = true;
    case_word.reset();
    return pushed;
  }

  // The command just ended did not run in the shell itself (a pipe or "&"
  // followed it).
  void detach_last(bool pushed) {
    if (pushed) out.commands.back().straight = false;
  }

  // Starts a redirection with `op` at `at`. A word of digits written right
  // before the operator is its stream number.
  void start_redirect(std::size_t at, std::string_view op) {
    std::optional<int> fd;
    if (in_word && at - word_begin <= 4 && word.value == text.substr(word_begin, at - word_begin) &&
        !word.value.empty() && std::all_of(word.value.begin(), word.value.end(), is_digit)) {
      fd = std::stoi(word.value);
      in_word = false;
    } else {
      end_word(at);
      touch(at);
    }
    if (pending) command.redirects.push_back(std::move(*pending));
    pending = ShRedirect{fd, op, {}};
    end = at + op.size();
  }
};

std::size_t Tokenizer::parse_list(std::size_t pos, char closer, int depth) {
  Builder b(text_, out_, depth, ++pipelines_);
  // A list separator other than a pipe starts a new pipeline.
  auto next_pipeline = [&] { b.pipeline = ++pipelines_; };
  const std::size_t n = text_.size();
  // Parses a nested list at `inner` closed by `nested_closer`; returns where
  // the text after it starts.
  auto nested = [&](std::size_t inner, char nested_closer) {
    if (depth + 1 > kMaxShellNesting) {
      out_.too_deep = true;
      return n;
    }
    return parse_list(inner, nested_closer, depth + 1);
  };
  // A substitution inside a word: its commands are read, and the word keeps
  // its text as written.
  auto substitution = [&](std::size_t at, std::size_t inner, char nested_closer) {
    std::size_t after = nested(inner, nested_closer);
    b.word.value.append(text_.substr(at, after - at));
    out_.copied += after - at;
    return after;
  };
  // An arithmetic expansion from `at` to `end` (see arithmetic_end): its
  // text is kept as written, and the command substitutions in it, which sh
  // runs before it computes, are read as commands.
  auto arithmetic = [&](std::size_t at, std::size_t end) {
    std::size_t j = at;
    while (j < end) {
      if (text_[j] == '$' && j + 1 < end && text_[j + 1] == '(') {
        if (arithmetic_end(text_, j) != std::string_view::npos) {
          b.word.value.append("$((");
          j += 3;
        } else {
          j = substitution(j, j + 2, ')');
        }
      } else if (text_[j] == '`') {
        j = substitution(j, j + 1, '`');
      } else {
        b.word.value.push_back(text_[j]);
        ++j;
      }
    }
    return std::max(j, end);
  };

  // A parameter expansion "${…}" that starts at `at` (on the "$"): kept as
  // written, with the substitutions in it read as commands, since its word
  // ("${x:-$(cmd)}", "${x#`cmd`}") may be expanded. Nested braces are
  // counted, not descended into, and quotes inside are not followed: a
  // substitution in them is read too, which can only make a rating
  // stricter.
  auto braced = [&](std::size_t at) {
    int open = 0;
    std::size_t j = at + 1;
    std::size_t kept = at;
    while (j < n) {
      const char d = text_[j];
      if (d == '\\') {
        j += 2;
        continue;
      }
      if (d == '{') {
        ++open;
      } else if (d == '}') {
        if (--open == 0) {
          ++j;
          break;
        }
      } else if ((d == '$' && j + 1 < n && text_[j + 1] == '(') || d == '`') {
        // Inside backticks a backtick ends the substitution around.
        if (d == '`' && closer == '`') break;
        b.word.value.append(text_.substr(kept, j - kept));
        if (d == '`') {
          j = substitution(j, j + 1, '`');
        } else {
          const std::size_t end = arithmetic_end(text_, j);
          j = end != std::string_view::npos ? arithmetic(j, end) : substitution(j, j + 2, ')');
        }
        kept = j;
        continue;
      }
      ++j;
    }
    j = std::min(j, n);
    b.word.value.append(text_.substr(kept, j - kept));
    return j;
  };

  std::size_t i = pos;
  while (i < n) {
    char c = text_[i];
    char next = i + 1 < n ? text_[i + 1] : '\0';
    if (b.case_head && (c == '(' || c == ')' || c == '|')) b.end_command(i);
    // "esac" right before a ")" or "|" closes the case ("$(case … esac)").
    if (b.patterns && b.in_word && b.command.words.empty() && (c == ')' || c == '|') &&
        text_.substr(b.word_begin, i - b.word_begin) == "esac") {
      b.end_word(i);
    }
    if (b.patterns && (c == ')' || c == '|' || (c == '(' && !b.in_word && b.command.words.empty()))) {
      // A case arm's patterns: "|" parts them, an opening "(" may stand
      // in front of them.
      if (c == ')') {
        b.end_patterns();
      } else {
        b.end_word(i);
      }
      ++i;
      continue;
    }
    if (closer != '\0' && c == closer) {
      b.end_command(i);
      return i + 1;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
        b.end_word(i);
        ++i;
        continue;
      case '\n':
      case ';':
      case ')':
        // Blank lines may stand before a case arm's patterns.
        if (b.patterns && c == '\n' && !b.in_word && b.command.words.empty() && !b.pending) {
          ++i;
          continue;
        }
        b.end_command(i);
        b.conditional = false;
        next_pipeline();
        // ";;", ";&" and ";;&" end a case arm: the next one's patterns
        // follow.
        if (c == ';' && b.cases > 0 && (next == ';' || next == '&')) {
          b.patterns = true;
          i += next == ';' && i + 2 < n && text_[i + 2] == '&' ? 3 : 2;
          continue;
        }
        ++i;
        continue;
      case '&':
        if (next == '>') {
          bool append = i + 2 < n && text_[i + 2] == '>';
          b.start_redirect(i, append ? "&>>" : "&>");
          i += append ? 3 : 2;
          continue;
        }
        if (next == '&') {
          b.end_command(i);
          b.conditional = true;
          i += 2;
        } else {
          b.detach_last(b.end_command(i));
          b.conditional = false;
          i += 1;
        }
        next_pipeline();
        continue;
      case '|':
        if (next == '|') {
          b.end_command(i);
          b.conditional = true;
          next_pipeline();
          i += 2;
        } else {
          b.detach_last(b.end_command(i));
          b.command.piped_in = true;
          i += next == '&' ? 2 : 1;
        }
        continue;
      case '(':
        if (b.in_word) break;
        b.end_command(i);
        next_pipeline();
        i = nested(i + 1, ')');
        continue;
      case '#':
        if (b.in_word) break;
        b.end_command(i);
        next_pipeline();
        while (i < n && text_[i] != '\n') ++i;
        continue;
      case '<':
      case '>': {
        if (next == '(') {
          bool fresh = !b.in_word;
          b.start_word(i);
          if (fresh && c == '<') b.word.process_substitution = true;
          i = substitution(i, i + 2, ')');
          continue;
        }
        std::string_view rest = text_.substr(i);
        std::string_view op;
        for (std::string_view candidate : {"<<<", "<<-", "<<", "<&", "<>", ">>", ">|", ">&", "<", ">"}) {
          if (rest.starts_with(candidate)) {
            op = candidate;
            break;
          }
        }
        b.start_redirect(i, op);
        i += op.size();
        continue;
      }
      case '\\':
        b.start_word(i);
        if (next == '\n') {
          i += 2;
        } else if (i + 1 < n) {
          b.word.value.push_back(next);
          i += 2;
        } else {
          b.word.value.push_back(c);
          i += 1;
        }
        b.end = i;
        continue;
      case '\'': {
        b.start_word(i);
        std::size_t close = text_.find('\'', i + 1);
        std::size_t stop = close == std::string_view::npos ? n : close;
        b.word.value.append(text_.substr(i + 1, stop - i - 1));
        i = std::min(stop + 1, n);
        b.end = i;
        continue;
      }
      case '"': {
        b.start_word(i);
        ++i;
        while (i < n && text_[i] != '"') {
          char d = text_[i];
          char after = i + 1 < n ? text_[i + 1] : '\0';
          if (d == '\\' && (after == '$' || after == '`' || after == '"' || after == '\\' || after == '\n')) {
            if (after != '\n') b.word.value.push_back(after);
            i += 2;
          } else if (d == '$' && after == '(') {
            std::size_t end = arithmetic_end(text_, i);
            i = end != std::string_view::npos ? arithmetic(i, end) : substitution(i, i + 2, ')');
          } else if (d == '$' && after == '{') {
            i = braced(i);
          } else if (d == '`' && closer != '`') {
            i = substitution(i, i + 1, '`');
          } else {
            std::size_t j = i + 1;
            while (j < n && text_[j] != '"' && text_[j] != '\\' && text_[j] != '$' && text_[j] != '`') ++j;
            b.word.value.append(text_.substr(i, j - i));
            i = j;
          }
        }
        i = std::min(i + 1, n);
        b.end = i;
        continue;
      }
      case '$':
        b.start_word(i);
        if (next == '(') {
          std::size_t end = arithmetic_end(text_, i);
          i = end != std::string_view::npos ? arithmetic(i, end) : substitution(i, i + 2, ')');
        } else if (next == '{') {
          i = braced(i);
        } else {
          b.word.value.push_back(c);
          ++i;
        }
        b.end = i;
        continue;
      case '`':
        b.start_word(i);
        i = substitution(i, i + 1, '`');
        b.end = i;
        continue;
      default:
        break;
    }
    // A run of characters that are plain in a word.
    b.start_word(i);
    std::size_t j = i + 1;
    while (j < n && text_[j] != closer && !is_special(text_[j])) ++j;
    b.word.value.append(text_.substr(i, j - i));
    i = j;
    b.end = i;
  }
  b.end_command(n);
  return n;
}

}  // namespace

std::size_t arithmetic_end(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 3) != "$((") return std::string_view::npos;
  int depth = 0;
  for (std::size_t i = pos + 3; i < text.size(); ++i) {
    if (text[i] == '(') {
      // Deeper than the tokeniser reads: the scan stops, which keeps the
      // work of nested expansions linear in the length of the text.
      if (++depth > kMaxShellNesting) return std::string_view::npos;
    } else if (text[i] == ')') {
      if (depth > 0) {
        --depth;
        continue;
      }
      return i + 1 < text.size() && text[i + 1] == ')' ? i + 2 : std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

ShTokens tokenize_sh(std::string_view command) {
  ShTokens tokens;
  // About one command for each separator, up to a bound.
  const auto separators = std::count_if(command.begin(), command.end(), [](char c) {
    return c == ';' || c == '\n' || c == '|' || c == '&' || c == '(' || c == '`';
  });
  tokens.commands.reserve(std::min<std::size_t>(1 + static_cast<std::size_t>(separators), 65536));
  Tokenizer(command, tokens).parse_list(0, '\0', 0);
  return tokens;
}

bool is_reserved_prefix(std::string_view word) {
  switch (word.size()) {
    case 1:
      return word[0] == '!' || word[0] == '{' || word[0] == '}';
    case 2:
      return word == "if" || word == "fi" || word == "do";
    case 4:
      return word == "then" || word == "else" || word == "elif" || word == "done";
    case 5:
      return word == "while" || word == "until";
    default:
      return false;
  }
}

}  // namespace torvik::tools::security
