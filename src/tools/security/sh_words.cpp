#include "tools/security/sh_words.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>

#include "utils/text.h"

namespace torvik::tools::security {
namespace {

// Ways a word may read; more are not followed (the word counts as too deep).
constexpr std::size_t kMaxWays = 64;
// Variables whose values name other variables are followed this deep.
constexpr int kMaxDepth = 8;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_glob(char c) { return c == '*' || c == '?' || c == '['; }
bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// `p` points into `text`.
bool within(std::string_view text, const char* p) {
  std::less<const char*> less;
  return !less(p, text.data()) && less(p, text.data() + text.size());
}

// The ends of the quoted and expanded parts of a word that start at `i`:
// each returns the position after the part, or the end of the text when it
// is not closed.
std::size_t single_quote_end(std::string_view raw, std::size_t i) {
  auto close = raw.find('\'', i + 1);
  return close == std::string_view::npos ? raw.size() : close + 1;
}

std::size_t backtick_end(std::string_view raw, std::size_t i) {
  for (std::size_t j = i + 1; j < raw.size(); ++j) {
    if (raw[j] == '\\') {
      ++j;
    } else if (raw[j] == '`') {
      return j + 1;
    }
  }
  return raw.size();
}

// "$'…'", where "\'" does not close.
std::size_t ansi_c_end(std::string_view raw, std::size_t i) {
  for (std::size_t j = i + 2; j < raw.size(); ++j) {
    if (raw[j] == '\\') {
      ++j;
    } else if (raw[j] == '\'') {
      return j + 1;
    }
  }
  return raw.size();
}

std::size_t substitution_end(std::string_view raw, std::size_t i);

std::size_t double_quote_end(std::string_view raw, std::size_t i) {
  std::size_t j = i + 1;
  while (j < raw.size()) {
    char c = raw[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '"') {
      return j + 1;
    } else if (c == '$' && j + 1 < raw.size() && raw[j + 1] == '(') {
      j = substitution_end(raw, j);
    } else if (c == '`') {
      j = backtick_end(raw, j);
    } else {
      ++j;
    }
  }
  return raw.size();
}

// "$(…)" (and "$((…))"), with the quotes inside followed.
std::size_t substitution_end(std::string_view raw, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i + 1; j < raw.size(); ++j) {
    char c = raw[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'') {
      j = single_quote_end(raw, j) - 1;
    } else if (c == '"') {
      j = double_quote_end(raw, j) - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return j + 1;
    }
  }
  return raw.size();
}

// "${…}".
std::size_t braced_end(std::string_view raw, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i + 1; j < raw.size(); ++j) {
    if (raw[j] == '\\') {
      ++j;
    } else if (raw[j] == '{') {
      ++depth;
    } else if (raw[j] == '}' && --depth == 0) {
      return j + 1;
    }
  }
  return raw.size();
}

// The end of the quoted or expanded part at `i` of a word, or i + 1 for a
// plain character.
std::size_t part_end(std::string_view raw, std::size_t i) {
  char c = raw[i];
  char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
  if (c == '\\') return std::min(i + 2, raw.size());
  if (c == '\'') return single_quote_end(raw, i);
  if (c == '"') return double_quote_end(raw, i);
  if (c == '`') return backtick_end(raw, i);
  if (c == '$' && next == '(') return substitution_end(raw, i);
  if (c == '$' && next == '{') return braced_end(raw, i);
  if (c == '$' && next == '\'') return ansi_c_end(raw, i);
  return i + 1;
}

// The text of ANSI-C quoting ($'…') with its escapes decoded as bash does.
std::string decode_ansi_c(std::string_view body) {
  std::string out;
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = body[i + 1];
    i += 2;
    auto digits = [&](int base, std::size_t most) {
      std::uint32_t value = 0;
      std::size_t count = 0;
      while (count < most && i < body.size()) {
        int d =
            base == 16 ? text::hex_digit(body[i]) : (body[i] >= '0' && body[i] <= '7' ? body[i] - '0' : -1);
        if (d < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        ++i;
        ++count;
      }
      return std::pair(value, count);
    };
    constexpr std::array<std::pair<char, char>, 13> kSingle = {{{'a', '\a'},
                                                                {'b', '\b'},
                                                                {'e', '\x1b'},
                                                                {'E', '\x1b'},
                                                                {'f', '\f'},
                                                                {'n', '\n'},
                                                                {'r', '\r'},
                                                                {'t', '\t'},
                                                                {'v', '\v'},
                                                                {'\\', '\\'},
                                                                {'\'', '\''},
                                                                {'"', '"'},
                                                                {'?', '?'}}};
    auto single =
        std::find_if(kSingle.begin(), kSingle.end(), [&](const auto& pair) { return pair.first == e; });
    if (single != kSingle.end()) {
      out.push_back(single->second);
      continue;
    }
    switch (e) {
      case 'c':
        if (i < body.size()) out.push_back(static_cast<char>(body[i++] & 0x1f));
        break;
      case 'x': {
        auto [value, count] = digits(16, 2);
        if (count == 0) {
          out.append("\\x");
        } else {
          out.push_back(static_cast<char>(value));
        }
        break;
      }
      case 'u':
      case 'U': {
        auto [value, count] = digits(16, e == 'u' ? 4 : 8);
        if (count == 0) {
          out.push_back('\\');
          out.push_back(e);
        } else if (value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
          text::append_utf8(static_cast<char32_t>(value), out);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          --i;
          auto [value, count] = digits(8, 3);
          out.push_back(static_cast<char>(value & 0xff));
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  // The shell hands programs C strings: a NUL byte, written as \0, \x00,
  // \u0000 or \c@, ends the text there.
  if (const std::size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

}  // namespace

bool is_reserved_prefix(std::string_view word) {
  static const std::unordered_set<std::string_view> words = {
      "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until",
  };
  return words.contains(word);
}

namespace {

// The values a variable or a command's output may have.
struct Values {
  std::vector<std::string> list;
  bool unknown = false;
  bool too_deep = false;
};

Values unknown_values() {
  Values v;
  v.unknown = true;
  return v;
}

// A word's ways, built part after part.
class Reader {
 public:
  // `split`: unquoted expansions split into fields at blanks (everywhere but
  // in the value of an assignment).
  Reader(const ShellVariables& variables, int depth, bool split)
      : variables_(variables), depth_(depth), split_(split) {}

  struct Way {
    std::vector<ShField> fields;
    bool open = false;  // the last field takes more text
  };

  void read(std::string_view raw);

  // The characters other than blanks that the text assigns to IFS: an
  // unquoted expansion is split at blanks, and also at those.
  void use_assigned_separators() {
    for (const ShellVariables* scope = &variables_; scope; scope = scope->parent()) {
      const auto* assignments = scope->find("IFS");
      if (!assignments) continue;
      for (const auto& assignment : *assignments) {
        Values values = assignment.value ? read_values(*assignment.value, *scope) : unknown_values();
        unknown = unknown || values.unknown;
        too_deep = too_deep || values.too_deep;
        for (const auto& value : values.list) {
          for (char c : value) {
            if (!is_blank(c) && separators_.find(c) == std::string::npos) separators_.push_back(c);
          }
        }
      }
    }
  }

  std::vector<Way> ways{Way{}};
  bool unknown = false;
  bool too_deep = false;
  std::vector<std::string> substitutions;

  // The ways joined into values, as an assignment takes them.
  Values values() const {
    Values out;
    out.unknown = unknown;
    out.too_deep = too_deep;
    for (const auto& way : ways) {
      std::string value;
      for (const auto& field : way.fields) value += field.text;
      out.list.push_back(std::move(value));
    }
    return out;
  }

 private:
  static void append(Way& way, std::string_view text, bool quoted) {
    if (!way.open) {
      way.fields.emplace_back();
      way.open = true;
    }
    auto& field = way.fields.back();
    field.text += text;
    if (!quoted && std::any_of(text.begin(), text.end(), is_glob)) field.pattern = true;
  }

  static void append_split(Way& way, std::string_view value, std::string_view separators) {
    auto separates = [&](char c) { return is_blank(c) || separators.find(c) != std::string_view::npos; };
    std::size_t i = 0;
    while (i < value.size()) {
      if (separates(value[i])) {
        way.open = false;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < value.size() && !separates(value[j])) ++j;
      append(way, value.substr(i, j - i), false);
      i = j;
    }
  }

  void add_text(std::string_view text, bool quoted) {
    for (auto& way : ways) append(way, text, quoted);
  }

  void add_values(Values values, bool quoted) {
    unknown = unknown || values.unknown;
    too_deep = too_deep || values.too_deep;
    std::sort(values.list.begin(), values.list.end());
    values.list.erase(std::unique(values.list.begin(), values.list.end()), values.list.end());
    std::vector<Way> next;
    for (const auto& way : ways) {
      for (const auto& value : values.list) {
        if (next.size() + 2 > kMaxWays) {
          too_deep = true;
          ways.clear();
          return;
        }
        Way copy = way;
        if (!quoted && split_) {
          // Split at the blanks alone, and also at the separators the text
          // assigns (it may do so where the expansion does not see it).
          if (!separators_.empty()) {
            Way other = way;
            append_split(other, value, separators_);
            next.push_back(std::move(other));
          }
          append_split(copy, value, "");
        } else {
          append(copy, value, true);
        }
        next.push_back(std::move(copy));
      }
    }
    ways = std::move(next);
  }

  bool spend() { return --variables_.budget() >= 0 && depth_ <= kMaxDepth; }

  void read_double_quoted(std::string_view raw, std::size_t& i);
  Values expansion(std::string_view raw, std::size_t& i);
  Values parameter(std::string_view content, const char* at);
  Values lookup(std::string_view name, const char* at);
  Values substitution(std::string inner);
  Values read_values(std::string_view raw, const ShellVariables& variables);

  const ShellVariables& variables_;
  int depth_;
  bool split_;
  std::string separators_;
};

void Reader::read(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
    if (c == '\\') {
      if (i + 1 < raw.size() && next != '\n') add_text(raw.substr(i + 1, 1), true);
      if (i + 1 == raw.size()) add_text("\\", true);
      i += 2;
    } else if (c == '\'') {
      std::size_t end = single_quote_end(raw, i);
      std::size_t stop = end > i + 1 && raw[end - 1] == '\'' ? end - 1 : end;
      add_text(raw.substr(i + 1, stop - i - 1), true);
      i = end;
    } else if (c == '$' && next == '\'') {
      std::size_t end = ansi_c_end(raw, i);
      std::size_t stop = end > i + 2 && raw[end - 1] == '\'' ? end - 1 : end;
      add_text(decode_ansi_c(raw.substr(i + 2, stop - i - 2)), true);
      i = end;
    } else if (c == '$' && next == '"') {
      ++i;  // $"…" reads as "…"
    } else if (c == '"') {
      read_double_quoted(raw, i);
    } else if (c == '$' || c == '`') {
      add_values(expansion(raw, i), false);
    } else {
      add_text(raw.substr(i, 1), false);
      ++i;
    }
    if (too_deep) return;
  }
}

void Reader::read_double_quoted(std::string_view raw, std::size_t& i) {
  add_text("", true);  // "" is a field of its own
  std::size_t j = i + 1;
  while (j < raw.size() && raw[j] != '"' && !too_deep) {
    char c = raw[j];
    char next = j + 1 < raw.size() ? raw[j + 1] : '\0';
    if (c == '\\' && next != '\0' && std::string_view("$`\"\\\n").find(next) != std::string_view::npos) {
      if (next != '\n') add_text(raw.substr(j + 1, 1), true);
      j += 2;
    } else if (c == '`' || (c == '$' && (next == '(' || next == '{' || is_name_start(next) ||
                                         (next != '\0' && std::string_view("0123456789@*#?$!-").find(next) !=
                                                              std::string_view::npos)))) {
      add_values(expansion(raw, j), true);
    } else {
      add_text(raw.substr(j, 1), true);
      ++j;
    }
  }
  i = std::min(j + 1, raw.size());
}

Values Reader::expansion(std::string_view raw, std::size_t& i) {
  const char* at = raw.data() + i;
  if (raw[i] == '`') {
    std::size_t end = backtick_end(raw, i);
    std::size_t stop = end > i + 1 && raw[end - 1] == '`' ? end - 1 : end;
    // Inside backticks a backslash escapes "$", "`" and "\".
    std::string inner;
    for (std::size_t j = i + 1; j < stop; ++j) {
      if (raw[j] == '\\' && j + 1 < stop &&
          std::string_view("$`\\").find(raw[j + 1]) != std::string_view::npos) {
        ++j;
      }
      inner.push_back(raw[j]);
    }
    i = end;
    return substitution(std::move(inner));
  }
  char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
  if (next == '(') {
    std::size_t arithmetic = arithmetic_end(raw, i);
    if (arithmetic != std::string_view::npos) {
      i = arithmetic;
      return unknown_values();  // a number
    }
    std::size_t end = substitution_end(raw, i);
    std::size_t stop = end > i + 2 && raw[end - 1] == ')' ? end - 1 : end;
    std::string inner(raw.substr(i + 2, stop - i - 2));
    i = end;
    return substitution(std::move(inner));
  }
  if (next == '{') {
    std::size_t end = braced_end(raw, i);
    std::size_t stop = end > i + 2 && raw[end - 1] == '}' ? end - 1 : end;
    auto content = raw.substr(i + 2, stop - i - 2);
    i = end;
    return parameter(content, at);
  }
  if (is_name_start(next)) {
    std::size_t j = i + 1;
    while (j < raw.size() && is_name_char(raw[j])) ++j;
    auto name = raw.substr(i + 1, j - i - 1);
    i = j;
    return lookup(name, at);
  }
  if (next != '\0' && std::string_view("0123456789@*#?$!-").find(next) != std::string_view::npos) {
    i += 2;
    return unknown_values();  // positional and special parameters
  }
  ++i;
  return Values{{"$"}};
}

// "${…}": the value, a default (":-", "-", ":=", "="), an alternative
// (":+", "+") or a check (":?", "?"); any other operation is not read.
Values Reader::parameter(std::string_view content, const char* at) {
  if (content.empty() || !is_name_start(content[0])) return unknown_values();
  std::size_t n = 1;
  while (n < content.size() && is_name_char(content[n])) ++n;
  auto name = content.substr(0, n);
  auto op = content.substr(n);
  if (op.empty()) return lookup(name, at);
  if (op.starts_with(':')) op.remove_prefix(1);
  if (op.empty()) return unknown_values();
  char kind = op[0];
  auto word = op.substr(1);
  if (kind == '-' || kind == '=') {
    Values out = lookup(name, at);
    Values other = read_values(word, variables_);
    out.list.insert(out.list.end(), other.list.begin(), other.list.end());
    out.unknown = out.unknown || other.unknown;
    out.too_deep = out.too_deep || other.too_deep;
    return out;
  }
  if (kind == '+') {
    Values out = read_values(word, variables_);
    out.list.emplace_back();
    return out;
  }
  if (kind == '?') return lookup(name, at);
  return unknown_values();
}

// The values the text assigns to `name`, used at `at`. The value in the
// environment counts too unless an assignment comes before the use (any
// assignment of an enclosing text does); IFS is a blank then.
Values Reader::lookup(std::string_view name, const char* at) {
  Values out;
  if (!spend()) {
    out.too_deep = true;
    return out;
  }
  bool before = false;
  for (const ShellVariables* scope = &variables_; scope; scope = scope->parent()) {
    const auto* assignments = scope->find(name);
    if (!assignments) continue;
    bool here = scope == &variables_ && within(scope->text(), at);
    for (const auto& assignment : *assignments) {
      before = before || !here || std::less<const char*>{}(assignment.end, at);
      if (!assignment.value) {
        out.unknown = true;
        continue;
      }
      // A use inside the value itself reads the earlier value.
      if (within(*assignment.value, at)) continue;
      Values values = read_values(*assignment.value, *scope);
      out.list.insert(out.list.end(), values.list.begin(), values.list.end());
      out.unknown = out.unknown || values.unknown;
      out.too_deep = out.too_deep || values.too_deep;
    }
  }
  if (!before) {
    if (name == "IFS") {
      out.list.emplace_back(" \t\n");
    } else {
      out.unknown = true;
    }
  }
  return out;
}

// Reads `raw` as an assignment's value in `variables`.
Values Reader::read_values(std::string_view raw, const ShellVariables& variables) {
  Reader reader(variables, depth_ + 1, false);
  reader.read(raw);
  substitutions.insert(substitutions.end(), reader.substitutions.begin(), reader.substitutions.end());
  return reader.values();
}

// What a command substitution yields of a program's output: the shell
// drops its trailing line feeds.
std::string substituted_output(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// The output of a command substitution: the text echo or printf writes when
// they are given literal text alone.
Values Reader::substitution(std::string inner) {
  substitutions.push_back(inner);
  auto tokens = tokenize_sh(substitutions.back());
  if (tokens.commands.size() != 1 || !tokens.commands[0].redirects.empty()) return unknown_values();
  const auto& words = tokens.commands[0].words;
  if (words.empty() || !is_literal_command_word(words[0].raw)) return unknown_values();
  auto literal = [](const ShWord& word) { return is_literal_command_word(word.raw) && word.raw != "["; };
  if (words[0].value == "echo") {
    std::size_t k = 1;
    while (k < words.size() && words[k].value.size() > 1 && words[k].value[0] == '-' &&
           words[k].value.find_first_not_of("neE", 1) == std::string::npos) {
      ++k;
    }
    // Some shells' echo (dash's, zsh's) reads backslash escapes even
    // without -e: a backslash leaves the output unknown.
    std::string output;
    for (; k < words.size(); ++k) {
      if (!literal(words[k]) || words[k].value.find('\\') != std::string::npos) return unknown_values();
      if (!output.empty()) output.push_back(' ');
      output += words[k].value;
    }
    return Values{{substituted_output(std::move(output))}};
  }
  if (words[0].value == "printf" && words.size() == 2 && literal(words[1]) &&
      words[1].value.find_first_of("%\\") == std::string::npos) {
    return Values{{substituted_output(words[1].value)}};
  }
  return unknown_values();
}

std::string_view assignment_name(std::string_view raw) {
  auto name = raw.substr(0, raw.find('='));
  auto bracket = name.find('[');
  return bracket == std::string_view::npos ? name : name.substr(0, bracket);
}

}  // namespace

bool is_assignment(std::string_view raw) {
  auto eq = raw.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (raw[0] >= '0' && raw[0] <= '9') return false;
  auto name = raw.substr(0, eq);
  if (name.ends_with(']') && name.find('[') != std::string_view::npos && name.find('[') > 0) {
    name = name.substr(0, name.find('['));
  }
  return std::all_of(name.begin(), name.end(), is_name_char);
}

ShellVariables::ShellVariables(std::string_view text, const ShellVariables* parent, int& budget)
    : text_(text), parent_(parent), budget_(budget) {}

const std::vector<ShellVariables::Assignment>* ShellVariables::find(std::string_view name) const {
  auto it = assignments_.find(std::string(name));
  return it == assignments_.end() ? nullptr : &it->second;
}

void ShellVariables::note(const SimpleCommand& command) {
  const auto& words = command.words;
  auto add = [&](std::string_view name, std::optional<std::string_view> value, std::string_view word) {
    assignments_[std::string(name)].push_back({value, word.data() + word.size()});
  };
  auto add_assignment = [&](const ShWord& word) {
    add(assignment_name(word.raw), word.raw.substr(word.raw.find('=') + 1), word.raw);
  };
  std::size_t i = 0;
  while (i < words.size() && is_reserved_prefix(words[i].value)) ++i;
  if (i + 1 < words.size() && words[i].value == "for") {
    std::string_view name = words[i + 1].value;
    if (i + 2 < words.size() && words[i + 2].value == "in") {
      for (std::size_t k = i + 3; k < words.size(); ++k) add(name, words[k].raw, words[k].raw);
    } else {
      add(name, std::nullopt, words[i + 1].raw);
    }
    return;
  }
  for (; i < words.size() && is_assignment(words[i].raw); ++i) add_assignment(words[i]);
  if (i >= words.size()) return;
  std::string_view program = words[i].value;
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    if (program == "export" || program == "declare" || program == "local" || program == "readonly" ||
        program == "typeset") {
      if (is_assignment(words[k].raw)) add_assignment(words[k]);
    } else if ((program == "read" || program == "mapfile" || program == "readarray") &&
               !words[k].value.starts_with('-')) {
      add(words[k].value, std::nullopt, words[k].raw);
    }
  }
}

WordReadings read_command_word(std::string_view raw, const ShellVariables& variables,
                               const std::vector<std::string_view>& programs) {
  Reader reader(variables, 0, true);
  reader.use_assigned_separators();
  reader.read(raw);
  WordReadings out;
  out.unknown = reader.unknown;
  out.too_deep = reader.too_deep;
  out.substitutions = std::move(reader.substitutions);
  for (auto& way : reader.ways) {
    if (way.fields.empty() || !way.fields[0].pattern) {
      out.ways.push_back(std::move(way.fields));
      continue;
    }
    // A pattern names whichever program it matches: each one rated by
    // name, and others that the text does not show.
    out.unknown = true;
    std::string pattern = way.fields[0].text;
    auto slash = pattern.rfind('/');
    std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (std::none_of(last.begin(), last.end(), is_glob)) {
      way.fields[0].pattern = false;
      out.ways.push_back(std::move(way.fields));
      continue;
    }
    for (auto program : programs) {
      if (fnmatch(last.c_str(), std::string(program).c_str(), 0) != 0) continue;
      auto fields = way.fields;
      fields[0] = ShField{std::string(program), false};
      out.ways.push_back(std::move(fields));
    }
  }
  return out;
}

std::optional<std::vector<std::string>> read_word_texts(std::string_view raw,
                                                        const ShellVariables& variables) {
  Reader reader(variables, 0, false);
  reader.read(raw);
  auto values = reader.values();
  if (values.unknown || values.too_deep) return std::nullopt;
  return values.list;
}

std::optional<std::string> expand_braces(std::string_view raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '{') {
      i = part_end(raw, i);
      continue;
    }
    int depth = 0;
    std::vector<std::size_t> commas;
    std::size_t close = std::string_view::npos;
    for (std::size_t j = i; j < raw.size();) {
      if (raw[j] == '{') ++depth;
      if (raw[j] == '}' && --depth == 0) {
        close = j;
        break;
      }
      if (raw[j] == ',' && depth == 1) commas.push_back(j);
      j = raw[j] == '{' || raw[j] == '}' || raw[j] == ',' ? j + 1 : part_end(raw, j);
    }
    if (close == std::string_view::npos) return std::nullopt;
    if (commas.empty()) {
      ++i;
      continue;
    }
    auto prefix = raw.substr(0, i);
    auto suffix = raw.substr(close + 1);
    std::string out;
    std::size_t from = i + 1;
    commas.push_back(close);
    for (auto comma : commas) {
      if (!out.empty()) out.push_back(' ');
      out.append(prefix).append(raw.substr(from, comma - from)).append(suffix);
      from = comma + 1;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> literal_last_part(std::string_view raw) {
  std::size_t slash = std::string_view::npos;
  bool quoted = false;
  bool quoted_at_slash = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
      ++i;
    } else if (c == '/') {
      slash = i;
      quoted_at_slash = quoted;
      ++i;
    } else if (quoted && c == '\'') {
      ++i;
    } else {
      i = part_end(raw, i);
    }
  }
  if (slash == std::string_view::npos) return std::nullopt;
  std::string rest = (quoted_at_slash ? "\"" : "") + std::string(raw.substr(slash + 1));
  auto tokens = tokenize_sh(rest);
  if (tokens.commands.size() != 1 || tokens.commands[0].words.size() != 1 ||
      !tokens.commands[0].redirects.empty()) {
    return std::nullopt;
  }
  const auto& word = tokens.commands[0].words[0];
  if (word.value.empty() || !is_literal_command_word(word.raw)) return std::nullopt;
  return word.value;
}

bool is_literal_command_word(std::string_view raw) {
  if (raw == "[" || raw == "[[") return true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '(' && (i == 0 || (raw[i - 1] != '$' && raw[i - 1] != '<' && raw[i - 1] != '>'))) {
      raw = raw.substr(0, i);
      break;
    }
  }
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && !quoted) {
      i = single_quote_end(raw, i) - 1;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == '$' || c == '`') {
      return false;
    } else if (!quoted && (is_glob(c) || c == '{' || c == '}')) {
      return false;
    }
  }
  return true;
}

}  // namespace torvik::tools::security
