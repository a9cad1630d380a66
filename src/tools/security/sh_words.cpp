#include "tools/security/sh_words.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "tools/security/program_rules.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

constexpr std::string_view kUnknownText = kUnknownPiece;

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

std::size_t substitution_end(std::string_view raw, std::size_t i, int nesting = 0);

// Quotes and substitutions nested deeper than the tokeniser reads are taken
// to run to the end of the text, which keeps the stack shallow.
std::size_t double_quote_end(std::string_view raw, std::size_t i, int nesting = 0) {
  if (nesting > kMaxShellNesting) return raw.size();
  std::size_t j = i + 1;
  while (j < raw.size()) {
    char c = raw[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '"') {
      return j + 1;
    } else if (c == '$' && j + 1 < raw.size() && raw[j + 1] == '(') {
      j = substitution_end(raw, j, nesting + 1);
    } else if (c == '`') {
      j = backtick_end(raw, j);
    } else {
      ++j;
    }
  }
  return raw.size();
}

// "$(…)" (and "$((…))"), with the quotes inside followed.
std::size_t substitution_end(std::string_view raw, std::size_t i, int nesting) {
  if (nesting > kMaxShellNesting) return raw.size();
  int depth = 0;
  for (std::size_t j = i + 1; j < raw.size(); ++j) {
    char c = raw[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'') {
      j = single_quote_end(raw, j) - 1;
    } else if (c == '"') {
      j = double_quote_end(raw, j, nesting + 1) - 1;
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

// `body` with its backslash escapes decoded as bash decodes those of
// ANSI-C quoting ($'…') and of printf's format.
std::string decode_escapes(std::string_view body) {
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
  return out;
}

// The text of ANSI-C quoting ($'…') with its escapes decoded as bash does.
// The shell hands programs C strings: a NUL byte, written as \0, \x00,
// \u0000 or \c@, ends the text there.
std::string decode_ansi_c(std::string_view body) {
  std::string out = decode_escapes(body);
  if (const std::size_t nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

}  // namespace

std::string echo_escapes(std::string_view text, bool& ended) {
  // echo writes an octal escape as "\0NNN"; "\c" ends what it prints.
  std::string prepared;
  ended = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      prepared.push_back(text[i++]);
      continue;
    }
    const char e = text[i + 1];
    if (e == 'c') {
      ended = true;
      break;
    }
    prepared.push_back('\\');
    i += 2;
    if (e != '0') {
      prepared.push_back(e);
      continue;
    }
    std::size_t digits = 0;
    while (digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7') {
      prepared.push_back(text[i++]);
      ++digits;
    }
    if (digits == 0) prepared.push_back('0');
  }
  return decode_escapes(prepared);
}

std::optional<std::string> printf_output(std::string_view format, std::span<const std::string> arguments,
                                         ReadingBudget& budget) {
  std::string out;
  std::size_t next = 0;
  while (true) {
    if (!budget.spend(static_cast<std::int64_t>(format.size()) + 1)) return std::nullopt;
    bool consumed = false;
    std::string literal;
    auto flush = [&] {
      out += decode_escapes(literal);
      literal.clear();
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '\\' && i + 1 < format.size()) {
        literal.push_back(c);
        literal.push_back(format[++i]);
        continue;
      }
      if (c != '%') {
        literal.push_back(c);
        continue;
      }
      if (i + 1 < format.size() && format[i + 1] == '%') {
        literal.push_back('%');
        ++i;
        continue;
      }
      flush();
      // Flags, width and precision; "*" takes them from the arguments.
      std::size_t k = i + 1;
      bool star = false;
      while (k < format.size() &&
             std::string_view("-+ #0123456789.*'").find(format[k]) != std::string_view::npos) {
        star = star || format[k] == '*';
        ++k;
      }
      const char conversion = k < format.size() ? format[k] : '\0';
      i = k;
      const std::string* argument = next < arguments.size() ? &arguments[next] : nullptr;
      if (conversion != '\0') {
        consumed = true;
        ++next;
      }
      if (!star && conversion == 's') {
        if (argument) out += *argument;
      } else if (!star && conversion == 'b') {
        bool ended = false;
        if (argument) out += echo_escapes(*argument, ended);
        if (ended) return out;
      } else {
        out += kUnknownText;
      }
    }
    flush();
    if (!consumed || next >= arguments.size()) return out;
  }
}

int ShellState::add_text(std::string_view text, std::optional<TextPlace> anchor, bool own_process) {
  texts_.push_back(Text{text, anchor, own_process});
  return static_cast<int>(texts_.size()) - 1;
}

TextPlace ShellState::place_of(int id, std::string_view part) const {
  std::string_view text = this->text(id);
  if (within(text, part.data()) || (part.empty() && part.data() == text.data() + text.size())) {
    return {id, static_cast<std::size_t>(part.data() - text.data())};
  }
  return {id, 0};
}

std::string_view ShellState::keep(std::string text) {
  kept_.push_back(std::move(text));
  return kept_.back();
}

void ShellState::assign(std::string_view name, std::optional<std::string_view> value, TextPlace place,
                        bool straight, bool from_input, bool fields) {
  auto named = assignments_.find(name);
  if (named == assignments_.end()) named = assignments_.emplace(std::string(name), Assignments{}).first;
  if (!named->second.keys.insert({value, place.text, place.offset, straight, from_input, fields}).second) {
    return;
  }
  named->second.list.push_back({value, place, straight, from_input, fields});
  if (straight) {
    auto firsts = first_straight_.find(name);
    if (firsts == first_straight_.end())
      firsts = first_straight_.emplace(std::string(name), std::unordered_map<int, std::size_t>{}).first;
    auto [it, added] = firsts->second.emplace(place.text, place.offset);
    if (!added) it->second = std::min(it->second, place.offset);
  }
  ++version_;
}

std::size_t ShellState::AssignmentKeyHash::operator()(const AssignmentKey& key) const {
  std::size_t hash = key.value ? std::hash<std::string_view>{}(*key.value) : 1;
  auto mix = [&](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
  mix(static_cast<std::size_t>(key.text));
  mix(key.offset);
  mix(static_cast<std::size_t>(key.straight) * 4 + static_cast<std::size_t>(key.from_input) * 2 +
      static_cast<std::size_t>(key.fields));
  return hash;
}

ShellState::ReadValues* ShellState::cached_values(std::string_view name) const {
  auto it = cache_.find(name);
  return it == cache_.end() || it->second.version != version_ ? nullptr : &it->second;
}

void ShellState::cache_values(std::string_view name, ReadValues values) const {
  values.version = version_;
  cache_[std::string(name)] = std::move(values);
}

void ShellState::taint(std::string_view name) {
  if (tainted_.contains(name)) return;
  tainted_.emplace(name);
  ++version_;
}

void ShellState::taint_all() {
  if (!all_tainted_) ++version_;
  all_tainted_ = true;
}

void ShellState::alias(std::string_view name, std::string_view value) {
  auto& values = aliases_[std::string(name)];
  if (!values.known.insert(value).second) return;
  values.list.push_back(value);
  ++version_;
}

std::size_t ShellState::top_offset(TextPlace place) const {
  while (const auto& anchor = texts_[static_cast<std::size_t>(place.text)].anchor) place = *anchor;
  return place.offset;
}

void ShellState::commands_unknown(TextPlace place) {
  std::size_t from = top_offset(place);
  if (commands_unknown_from_ && *commands_unknown_from_ <= from) return;
  commands_unknown_from_ = from;
  ++version_;
}

bool ShellState::commands_unknown_at(TextPlace place) const {
  return commands_unknown_from_ && top_offset(place) > *commands_unknown_from_;
}

const std::vector<ShellState::Assignment>* ShellState::find(std::string_view name) const {
  auto it = assignments_.find(name);
  return it == assignments_.end() ? nullptr : &it->second.list;
}

std::vector<std::string_view> ShellState::alias_values(std::string_view name) const {
  auto it = aliases_.find(name);
  return it == aliases_.end() ? std::vector<std::string_view>{} : it->second.list;
}

bool ShellState::assigned_before(std::string_view name, TextPlace place) const {
  auto firsts = first_straight_.find(name);
  if (firsts == first_straight_.end()) return false;
  // Texts that run in the same shell are followed up to the one that runs
  // them; bounded by the number of texts, as each anchor lies in an
  // earlier one.
  std::optional<TextPlace> at = place;
  while (at) {
    auto first = firsts->second.find(at->text);
    if (first != firsts->second.end() && first->second < at->offset) return true;
    const Text& text = texts_[static_cast<std::size_t>(at->text)];
    if (text.own_process) return false;
    at = text.anchor;
  }
  return false;
}

namespace {

// The values a variable or a command's output may have.
struct Values {
  std::vector<std::string> list;
  bool unknown = false;
  // The unknown part may be one the text controls (see split_unknown).
  bool controlled = false;
  bool from_input = false;
  bool too_deep = false;

  void add(Values other) {
    list.insert(list.end(), std::make_move_iterator(other.list.begin()),
                std::make_move_iterator(other.list.end()));
    unknown = unknown || other.unknown;
    controlled = controlled || other.controlled;
    from_input = from_input || other.from_input;
    too_deep = too_deep || other.too_deep;
  }
};

Values unknown_values(bool controlled = true) {
  Values v;
  v.unknown = true;
  v.controlled = controlled;
  return v;
}

Values too_deep_values() {
  Values v;
  v.too_deep = true;
  return v;
}

// Whether `found(c, in_double_quotes)` holds for a character of the word
// `raw` that is neither escaped nor in single quotes (nor a double quote).
template <typename Found>
bool any_outside_quotes(std::string_view raw, Found found) {
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'' && !quoted) {
      i = single_quote_end(raw, i) - 1;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (found(c, quoted)) {
      return true;
    }
  }
  return false;
}

// An unquoted "*", "?" or "[" in a word: a pattern that names files.
bool has_unquoted_pattern(std::string_view raw) {
  return any_outside_quotes(raw, [](char c, bool quoted) { return !quoted && is_glob(c); });
}

// The value of an arithmetic expression of integer literals and the
// operators + - * / % and parentheses; none for anything else (names,
// other operators, division by zero, overflow, nesting deeper than
// kMaxDepth times four).
class Arithmetic {
 public:
  explicit Arithmetic(std::string_view text) : text_(text) {}

  std::optional<std::int64_t> value() {
    auto result = sum(0);
    skip_blanks();
    if (!result || at_ != text_.size()) return std::nullopt;
    return result;
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
  }
  std::optional<std::int64_t> sum(int depth) {
    auto left = product(depth);
    while (left) {
      skip_blanks();
      if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) break;
      char op = text_[at_++];
      auto right = product(depth);
      if (!right) return std::nullopt;
      std::int64_t out = 0;
      if (op == '+' ? __builtin_add_overflow(*left, *right, &out)
                    : __builtin_sub_overflow(*left, *right, &out))
        return std::nullopt;
      left = out;
    }
    return left;
  }
  std::optional<std::int64_t> product(int depth) {
    auto left = unary(depth);
    while (left) {
      skip_blanks();
      if (at_ >= text_.size() || (text_[at_] != '*' && text_[at_] != '/' && text_[at_] != '%')) break;
      char op = text_[at_++];
      auto right = unary(depth);
      if (!right) return std::nullopt;
      std::int64_t out = 0;
      if (op == '*') {
        if (__builtin_mul_overflow(*left, *right, &out)) return std::nullopt;
      } else {
        if (*right == 0 || (*left == INT64_MIN && *right == -1)) return std::nullopt;
        out = op == '/' ? *left / *right : *left % *right;
      }
      left = out;
    }
    return left;
  }
  std::optional<std::int64_t> unary(int depth) {
    if (depth > kMaxDepth * 4) return std::nullopt;
    skip_blanks();
    if (at_ >= text_.size()) return std::nullopt;
    char c = text_[at_];
    if (c == '-' || c == '+') {
      ++at_;
      auto operand = unary(depth + 1);
      if (!operand || (c == '-' && *operand == INT64_MIN)) return std::nullopt;
      return c == '-' ? -*operand : *operand;
    }
    if (c == '(') {
      ++at_;
      auto inner = sum(depth + 1);
      skip_blanks();
      if (!inner || at_ >= text_.size() || text_[at_] != ')') return std::nullopt;
      ++at_;
      return inner;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Only decimal numbers: a leading 0 is octal and "0x" hexadecimal.
    if (c == '0' && at_ + 1 < text_.size() && text_[at_ + 1] >= '0' && text_[at_ + 1] <= '9')
      return std::nullopt;
    std::int64_t out = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      if (__builtin_mul_overflow(out, 10, &out) || __builtin_add_overflow(out, text_[at_] - '0', &out))
        return std::nullopt;
      ++at_;
    }
    if (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_'))
      return std::nullopt;
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::optional<std::int64_t> arithmetic_value(std::string_view text) { return Arithmetic(text).value(); }

// The folder part of a path, as dirname prints it.
std::string folder_of(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  path = path.substr(0, slash);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

// "cd FOLDER && pwd" (or with ";"): the folder it prints, when it is
// literal and absolute or in the home folder.
std::optional<std::string> folder_printed(const ShTokens& tokens) {
  if (tokens.commands.size() != 2) return std::nullopt;
  const auto& cd = tokens.commands[0].words;
  const auto& pwd = tokens.commands[1].words;
  if (cd.size() != 2 || cd[0].raw != "cd" || pwd.size() != 1 || pwd[0].raw != "pwd") return std::nullopt;
  if (!tokens.commands[0].redirects.empty() || !tokens.commands[1].redirects.empty()) return std::nullopt;
  if (!is_literal_word(cd[1].raw)) return std::nullopt;
  const std::string& folder = cd[1].value;
  if (!folder.starts_with('/') && !folder.starts_with('~')) return std::nullopt;
  return folder;
}

// A word's ways, built part after part.
class Reader {
 public:
  // `split`: unquoted expansions split into fields at blanks (everywhere but
  // in the value of an assignment). `reading`: the assignments whose values
  // are being read, which a use inside them does not see again.
  Reader(const ShellState& state, TextPlace place, int depth, bool split,
         std::vector<const ShellState::Assignment*>& reading)
      : state_(state), place_(place), depth_(depth), split_(split), reading_(reading) {}

  struct Way {
    std::vector<ShField> fields;
    bool open = false;  // the last field takes more text
  };

  void read(std::string_view raw);

  // The values IFS may have here: an unquoted expansion is split at each
  // (the same one throughout a word, which this does not keep).
  void use_assigned_separators() {
    Values values = lookup("IFS");
    note(values);
    if (values.list.empty()) return;
    std::sort(values.list.begin(), values.list.end());
    values.list.erase(std::unique(values.list.begin(), values.list.end()), values.list.end());
    separators_ = std::move(values.list);
  }

  std::vector<Way> ways{Way{}};
  bool unknown = false;
  bool controlled = false;
  bool from_input = false;
  bool split_unknown = false;
  bool too_deep = false;
  std::vector<std::string> substitutions;

  // The ways joined into values, as an assignment takes them.
  Values values() const {
    Values out;
    out.unknown = unknown;
    out.controlled = controlled;
    out.from_input = from_input;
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

  // `value` split into fields as sh splits an unquoted expansion at the
  // characters of `ifs`: a run of its blanks parts fields, each of its
  // other characters (with the blanks around it) ends one, so that two in
  // a row, or one where no field is open, give an empty field.
  static void append_split(Way& way, std::string_view value, std::string_view ifs) {
    auto in_ifs = [&](char c) { return ifs.find(c) != std::string_view::npos; };
    bool after_blank = false;  // a run of IFS blanks ended the field before
    std::size_t i = 0;
    while (i < value.size()) {
      const char c = value[i];
      if (in_ifs(c) && is_blank(c)) {
        after_blank = after_blank || way.open;
        way.open = false;
        ++i;
        continue;
      }
      if (in_ifs(c)) {
        if (!way.open && !after_blank) way.fields.emplace_back();
        way.open = false;
        after_blank = false;
        ++i;
        continue;
      }
      after_blank = false;
      std::size_t j = i;
      while (j < value.size() && !in_ifs(value[j])) ++j;
      append(way, value.substr(i, j - i), false);
      i = j;
    }
  }

  void note(const Values& values) {
    unknown = unknown || values.unknown;
    controlled = controlled || values.controlled;
    from_input = from_input || values.from_input;
    too_deep = too_deep || values.too_deep;
  }

  // Every way grows with the text; the text's length counts against the
  // budget once for each way.
  void add_text(std::string_view text, bool quoted) {
    if (!state_.budget().spend(static_cast<std::int64_t>(ways.size() * (text.size() + 1)))) {
      too_deep = true;
      return;
    }
    for (auto& way : ways) append(way, text, quoted);
  }

  void add_values(Values values, bool quoted) {
    note(values);
    if (!quoted && split_ && values.unknown && values.controlled) split_unknown = true;
    if (too_deep) return;
    // What the text does not show stands as one unknown piece, so that the
    // words around it are still read.
    if (values.unknown) values.list.emplace_back(kUnknownText);
    std::sort(values.list.begin(), values.list.end());
    values.list.erase(std::unique(values.list.begin(), values.list.end()), values.list.end());
    if (values.list.size() == 1 && (quoted || !split_ || separators_.size() == 1)) {
      // One value: every way grows in place, so that a word of many
      // expansions is read in time linear in its length.
      const std::string& value = values.list.front();
      if (!state_.budget().spend(static_cast<std::int64_t>(ways.size() * (value.size() + 1)))) {
        too_deep = true;
        ways.clear();
        return;
      }
      for (auto& way : ways) {
        if (!quoted && split_) {
          append_split(way, value, separators_.front());
        } else {
          append(way, value, true);
        }
      }
      return;
    }
    std::vector<Way> next;
    for (const auto& way : ways) {
      for (const auto& value : values.list) {
        if (next.size() + 2 > kMaxWays ||
            !state_.budget().spend(static_cast<std::int64_t>(value.size() + way.fields.size() + 1))) {
          too_deep = true;
          ways.clear();
          return;
        }
        if (!quoted && split_) {
          // Split at each value IFS may have.
          for (std::size_t k = 0; k < separators_.size(); ++k) {
            if (k > 0 && (next.size() + 2 > kMaxWays ||
                          !state_.budget().spend(static_cast<std::int64_t>(value.size()) + 1))) {
              too_deep = true;
              ways.clear();
              return;
            }
            Way copy = way;
            append_split(copy, value, separators_[k]);
            next.push_back(std::move(copy));
          }
          continue;
        }
        Way copy = way;
        append(copy, value, true);
        next.push_back(std::move(copy));
      }
    }
    ways = std::move(next);
  }

  void read_double_quoted(std::string_view raw, std::size_t& i);
  Values expansion(std::string_view raw, std::size_t& i);
  Values parameter(std::string_view content);
  Values lookup(std::string_view name);
  Values positional(char which);
  Values substitution(std::string inner);
  Values read_values(std::string_view raw, TextPlace place);
  Reader split_word(std::string_view raw, TextPlace place, Values& out);
  Values read_fields(std::string_view raw, TextPlace place);
  Values echoed_fields(std::string_view raw);

  const ShellState& state_;
  TextPlace place_;
  int depth_;
  bool split_;
  std::vector<const ShellState::Assignment*>& reading_;
  std::vector<std::string> separators_{" \t\n"};
};

void Reader::read(std::string_view raw) {
  if (depth_ > kMaxDepth || !state_.budget().spend(kStepsPerCall / 8)) {
    too_deep = true;
    return;
  }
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
      // A run of plain characters at once.
      std::size_t j = i + 1;
      while (j < raw.size() && std::string_view("\\'\"$`").find(raw[j]) == std::string_view::npos) ++j;
      add_text(raw.substr(i, j - i), false);
      i = j;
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
      std::size_t k = j + 1;
      while (k < raw.size() && std::string_view("\\\"$`").find(raw[k]) == std::string_view::npos) ++k;
      add_text(raw.substr(j, k - j), true);
      j = k;
    }
  }
  i = std::min(j + 1, raw.size());
}

Values Reader::expansion(std::string_view raw, std::size_t& i) {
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
      auto content = raw.substr(i + 3, arithmetic - i - 5);
      i = arithmetic;
      if (auto number = arithmetic_value(content)) return Values{{std::to_string(*number)}};
      return unknown_values(false);  // a number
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
    return parameter(content);
  }
  if (is_name_start(next)) {
    std::size_t j = i + 1;
    while (j < raw.size() && is_name_char(raw[j])) ++j;
    auto name = raw.substr(i + 1, j - i - 1);
    i = j;
    return lookup(name);
  }
  if (next != '\0' && std::string_view("0123456789@*").find(next) != std::string_view::npos) {
    i += 2;
    return positional(next);
  }
  if (next != '\0' && std::string_view("#?$!-").find(next) != std::string_view::npos) {
    i += 2;
    return unknown_values(false);  // numbers and option letters
  }
  ++i;
  return Values{{"$"}};
}

// "${…}": the value, a default (":-", "-", ":=", "="), an alternative
// (":+", "+") or a check (":?", "?"); any other operation is not read.
Values Reader::parameter(std::string_view content) {
  if (content.empty()) return unknown_values();
  // "${#NAME}": the length of each value the name may have.
  if (content[0] == '#' && content.size() > 1 && is_name_start(content[1]) &&
      std::all_of(content.begin() + 1, content.end(), is_name_char)) {
    Values values = lookup(content.substr(1));
    if (values.unknown || values.too_deep) return unknown_values(false);
    Values out;
    for (const auto& value : values.list) {
      if (!std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return unknown_values(false);
      out.list.push_back(std::to_string(value.size()));
    }
    return out;
  }
  const bool digits = content[0] >= '0' && content[0] <= '9';
  if (!is_name_start(content[0]) && !digits && content[0] != '@' && content[0] != '*')
    return unknown_values();
  std::size_t n = 1;
  while (n < content.size() && (digits ? (content[n] >= '0' && content[n] <= '9') : is_name_char(content[n])))
    ++n;
  if (!is_name_start(content[0])) n = digits ? n : 1;
  auto name = content.substr(0, n);
  auto op = content.substr(n);
  auto lookup = [&](std::string_view name) {
    return is_name_start(name[0]) ? this->lookup(name) : positional(name[0]);
  };
  if (op.empty()) return lookup(name);
  // A pattern removed or replaced: computed for each value the text shows.
  if (op[0] == '#' || op[0] == '%' || op[0] == '/') {
    if (state_.patterns_changed()) return unknown_values();
    Values values = lookup(name);
    if (values.unknown || values.too_deep) return unknown_values();
    Values out;
    for (const auto& value : values.list) {
      auto changed = apply_pattern_operation(value, op);
      if (!changed) return unknown_values();
      out.list.push_back(std::move(*changed));
    }
    return out;
  }
  if (op.starts_with(':')) op.remove_prefix(1);
  if (op.empty()) return unknown_values();
  char kind = op[0];
  auto word = op.substr(1);
  if (kind == '-' || kind == '=') {
    Values out = lookup(name);
    out.add(read_values(word, place_));
    return out;
  }
  if (kind == '+') {
    Values out = read_values(word, place_);
    out.list.emplace_back();
    return out;
  }
  if (kind == '?') return lookup(name);
  // An element of an array: any value the name is given.
  if (kind == '[' && op.ends_with(']')) return lookup(name);
  return unknown_values();
}

// A positional parameter (or "$@", "$*"). The text runs with none ($0 is
// the shell's name); those that set --, a call of a function or the words
// after a shell's -c text give are read where they are given, with the
// text written out with them. Where the text shifts them, or sets them in
// a way that is not followed, they are unknown.
Values Reader::positional(char which) {
  if (state_.positional_unknown()) return unknown_values();
  if (which == '0') return Values{{"sh"}};
  return Values{{""}};
}

// The values the text gives `name`, used at this reader's place: every
// value any assignment gives it, and the one from outside the text unless
// an assignment surely ran before (IFS is a blank then). A name that may
// be set in a way the reader does not follow is unknown.
Values Reader::lookup(std::string_view name) {
  if (depth_ > kMaxDepth || !state_.budget().spend(kStepsPerCall / 8)) return too_deep_values();
  Values out;
  if (state_.tainted(name)) {
    out.unknown = true;
    out.controlled = true;
  }
  if (!state_.assigned_before(name, place_)) {
    if (name == "IFS") {
      out.list.emplace_back(" \t\n");
    } else {
      // HOME names the home folder whatever its path; another name's
      // value from the environment is not known.
      if (name == "HOME") {
        out.list.emplace_back("$HOME");
      } else {
        out.unknown = true;
      }
    }
  }
  const auto* assignments = state_.find(name);
  if (!assignments) return out;
  // At the top of a reading the values of a name are read once.
  if (reading_.empty()) {
    if (const auto* cached = state_.cached_values(name)) {
      out.add(
          Values{cached->list, cached->unknown, cached->controlled, cached->from_input, cached->too_deep});
      return out;
    }
  }
  Values all;
  // Values written alike read alike when they hold no expansion.
  std::unordered_set<std::string_view> literal_values;
  for (const auto& assignment : *assignments) {
    if (!state_.budget().spend()) return too_deep_values();
    if (assignment.from_input) all.from_input = true;
    if (!assignment.value) {
      all.unknown = true;
      all.controlled = true;
      continue;
    }
    std::string_view value = *assignment.value;
    bool literal = value.find_first_of("$`") == std::string_view::npos;
    if (literal && !literal_values.insert(value).second) continue;
    // A use inside a value being read sees the other values.
    if (std::find(reading_.begin(), reading_.end(), &assignment) != reading_.end()) continue;
    reading_.push_back(&assignment);
    all.add(assignment.fields ? read_fields(value, assignment.place) : read_values(value, assignment.place));
    reading_.pop_back();
    if (all.too_deep) break;
  }
  std::sort(all.list.begin(), all.list.end());
  all.list.erase(std::unique(all.list.begin(), all.list.end()), all.list.end());
  if (reading_.empty() && !all.too_deep) {
    state_.cache_values(name, {all.list, all.unknown, all.controlled, all.from_input, all.too_deep, 0});
  }
  out.add(std::move(all));
  return out;
}

// Reads `raw` as an assignment's value at `place`.
Values Reader::read_values(std::string_view raw, TextPlace place) {
  Reader reader(state_, place, depth_ + 1, false, reading_);
  reader.read(raw);
  substitutions.insert(substitutions.end(), reader.substitutions.begin(), reader.substitutions.end());
  return reader.values();
}

// `raw` read at `place` as a word the shell splits into fields; `out`
// takes what it does not know, and this reader the substitutions in it.
Reader Reader::split_word(std::string_view raw, TextPlace place, Values& out) {
  Reader reader(state_, place, depth_ + 1, true, reading_);
  reader.use_assigned_separators();
  reader.read(raw);
  substitutions.insert(substitutions.end(), reader.substitutions.begin(), reader.substitutions.end());
  out.unknown = reader.unknown;
  out.controlled = reader.controlled;
  out.from_input = reader.from_input;
  out.too_deep = reader.too_deep;
  return reader;
}

// Reads `raw` as a word the shell expands into fields (a for loop's list):
// each field of each way is a value. A field that is a pattern stays as
// written, standing for each name it matches.
Values Reader::read_fields(std::string_view raw, TextPlace place) {
  Values out;
  const Reader reader = split_word(raw, place, out);
  for (const auto& way : reader.ways) {
    for (const auto& field : way.fields) out.list.push_back(field.text);
  }
  return out;
}

// What echo prints of the word `raw` of a substitution: its fields joined
// by a space, for each way it reads. A field that is a pattern names files
// the text does not show.
Values Reader::echoed_fields(std::string_view raw) {
  Values out;
  const Reader reader = split_word(raw, place_, out);
  for (const auto& way : reader.ways) {
    std::string joined;
    for (const auto& field : way.fields) {
      if (field.pattern) return unknown_values();
      joined.append(joined.empty() ? "" : " ").append(field.text);
    }
    out.list.push_back(std::move(joined));
  }
  return out;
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
  if (!state_.budget().spend(kStepsPerPass * static_cast<std::int64_t>(inner.size()) + kStepsPerCall)) {
    return too_deep_values();
  }
  substitutions.push_back(inner);
  const std::string text = std::move(inner);  // the words below point into it
  auto tokens = tokenize_sh(text);
  if (auto folder = folder_printed(tokens)) return Values{{*folder}};
  if (tokens.commands.size() != 1 || !tokens.commands[0].redirects.empty()) return unknown_values();
  const auto& words = tokens.commands[0].words;
  if (words.empty() || !is_literal_command_word(words[0].raw)) return unknown_values();
  // A function or alias of the text's under the program's name prints
  // what the text makes it print.
  if (state_.defines_command(words[0].value)) return unknown_values(true);
  auto literal = [](const ShWord& word) { return is_literal_word(word.raw); };
  if (words[0].value == "echo") {
    std::size_t k = 1;
    while (k < words.size() && words[k].value.size() > 1 && words[k].value[0] == '-' &&
           words[k].value.find_first_not_of("neE", 1) == std::string::npos) {
      ++k;
    }
    // Its words as the text shows them, joined; a pattern names files the
    // text does not show. Some shells' echo (dash's, zsh's) reads
    // backslash escapes even without -e: a backslash leaves the output
    // unknown.
    Values out;
    out.list.emplace_back();
    for (; k < words.size(); ++k) {
      Values word;
      if (literal(words[k])) {
        word.list.push_back(words[k].value);
      } else if (has_unquoted_pattern(words[k].raw)) {
        word = unknown_values();
        word.list.emplace_back(kUnknownText);
      } else {
        word = echoed_fields(words[k].raw);
      }
      if (word.too_deep) return too_deep_values();
      std::vector<std::string> joined;
      for (const auto& before : out.list) {
        for (const auto& value : word.list) {
          if (value.find('\\') != std::string::npos) return unknown_values();
          joined.push_back(before.empty() ? value : before + " " + value);
        }
      }
      if (joined.size() > kMaxWays) return unknown_values();
      word.list.clear();
      out.add(std::move(word));
      out.list = std::move(joined);
    }
    for (auto& value : out.list) value = substituted_output(std::move(value));
    return out;
  }
  // printf of literal words: its format's escapes and %s/%b conversions.
  if (words[0].value == "printf" && words.size() >= 2 && words[1].value != "-v" && words[1].value != "--" &&
      std::all_of(words.begin() + 1, words.end(), literal)) {
    std::vector<std::string> arguments;
    for (std::size_t k = 2; k < words.size(); ++k) arguments.push_back(words[k].value);
    auto output = printf_output(words[1].value, arguments, state_.budget());
    if (!output) return too_deep_values();
    if (output->find(kUnknownText) != std::string::npos) return unknown_values();
    return Values{{substituted_output(std::move(*output))}};
  }
  // printf of one argument through "%s", and the folder of a path (dirname),
  // for each value the argument may have.
  const bool prints_argument = words[0].value == "printf" && words.size() == 3 && literal(words[1]) &&
                               (words[1].value == "%s" || words[1].value == "%s\\n");
  const bool folder = words[0].value == "dirname" && words.size() == 2;
  if (prints_argument || folder) {
    const ShWord& argument = words.back();
    Values out = literal(argument) ? Values{{argument.value}} : read_values(argument.raw, place_);
    for (auto& value : out.list) {
      if (value.find('\\') != std::string::npos && prints_argument) return unknown_values();
      value = folder ? folder_of(value) : substituted_output(std::move(value));
    }
    return out;
  }
  // mktemp prints the path of a file or folder it makes: a new name in the
  // temporary folder (or the one -p names, or its template's folder; with
  // -t the template names a file in the temporary folder). A folder given
  // through values the text sets or takes from the environment
  // ("${TMPDIR:-/tmp}/x.XXXX") is each of them, its unknown parts kept:
  // whatever the folder, the name in it is a new one.
  if (words[0].value == "mktemp") {
    std::vector<std::string> folders = {"/tmp"};
    bool in_temporary = false;
    for (std::size_t k = 1; k < words.size(); ++k) {
      const ShWord* named = &words[k];
      bool whole = false;  // it names the folder itself, not a template in it
      std::size_t skip = 0;
      if (words[k].value == "-p" && k + 1 < words.size()) {
        named = &words[++k];
        whole = true;
      } else if (words[k].value.starts_with("--tmpdir=")) {
        whole = true;
        skip = 9;
      } else if (words[k].value == "-t") {
        in_temporary = true;
        continue;
      } else if (words[k].value.starts_with('-') || in_temporary) {
        if (!literal(words[k])) return unknown_values();
        continue;
      }
      Values given = literal(*named) ? Values{{named->value}} : read_values(named->raw, place_);
      if (given.controlled || given.from_input || given.too_deep || given.list.empty())
        return unknown_values();
      folders.clear();
      for (const auto& value : given.list) {
        if (!literal(*named) && value.starts_with('-')) return unknown_values();
        const std::string folder = value.substr(std::min(skip, value.size()));
        folders.push_back(
            whole || folder.find('/') != std::string::npos ? (whole ? folder : folder_of(folder)) : ".");
      }
    }
    Values out;
    for (const auto& folder : folders)
      out.list.push_back((folder.empty() ? "/tmp" : folder) + "/" + std::string(kFreshName));
    return out;
  }
  // which, command -v and type -p print where the program they are given
  // lies: a path whose last part is its name, read both as a program in a
  // folder and as the name alone (which the text's functions, hashed paths
  // and files it wrote may stand for).
  const bool looks_up = (words[0].value == "which" && words.size() == 2) ||
                        ((words[0].value == "command" || words[0].value == "type") && words.size() == 3 &&
                         (words[1].value == "-v" || words[1].value == "-p" || words[1].value == "-P"));
  if (looks_up && literal(words.back()) && !words.back().value.empty() &&
      words.back().value.find_first_of(" \t\n") == std::string::npos) {
    const std::string& name = words.back().value;
    if (name.find('/') != std::string::npos) return Values{{name}};
    return Values{{name, "/usr/bin/" + name}};
  }
  return unknown_values(!output_outside_text(text));
}

}  // namespace

namespace {

// Whether a format prints text of its own besides its conversions ("%Y",
// "%s") and the punctuation that dates, sizes and names are written with:
// "+%F" prints a date, "+rm -rf ~" a command.
bool format_prints_text(std::string_view format) {
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%') {
      // A conversion: its flags, width and letter.
      ++i;
      while (i < format.size() &&
             std::string_view("-_0^#:.123456789").find(format[i]) != std::string_view::npos)
        ++i;
      continue;
    }
    if (std::string_view("-_:/., T+\n").find(format[i]) == std::string_view::npos) return true;
  }
  return false;
}

// Whether `program` given `args` prints a format they give it that holds
// text of its own (date +FORMAT, stat -c, ps -o, numfmt --format, a time
// style): its output is then the text's, not the program's.
bool prints_given_format(std::string_view program, std::span<const ShWord> args) {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> format_options = {
      {"date", {"+"}},
      {"stat", {"-c", "--format=", "--printf=", "--format", "--printf"}},
      {"ps", {"-o", "o", "--format", "--format=", "-O", "O"}},
      {"numfmt", {"--format=", "--format"}},
      {"du", {"--time-style=+"}},
  };
  auto options = format_options.find(program);
  if (options == format_options.end()) return false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k].value;
    for (const std::string_view option : options->second) {
      if (arg == option && k + 1 < args.size() && format_prints_text(args[k + 1].value)) return true;
      if (arg.size() > option.size() && arg.starts_with(option) &&
          format_prints_text(arg.substr(option.size()))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool output_outside_text(std::string_view inner) {
  static const std::unordered_set<std::string_view> repeaters = {
      "echo",   "printf",  "cat",      "head",     "tail",    "tr",       "sed",     "awk",      "gawk",
      "cut",    "rev",     "base64",   "base32",   "xxd",     "sort",     "uniq",    "paste",    "tac",
      "nl",     "fold",    "fmt",      "column",   "od",      "hexdump",  "strings", "envsubst", "jq",
      "yq",     "eval",    "dd",       "tee",      "xargs",   "sh",       "bash",    "dash",     "zsh",
      "python", "python3", "perl",     "ruby",     "node",    "php",      "lua",     "curl",     "wget",
      "nc",     "read",    "grep",     "cp",       "openssl", "gzip",     "zcat",    "gunzip",   "xz",
      "bzip2",  "iconv",   "git",      "find",     "ls",      "basename", "dirname", "realpath", "readlink",
      "expr",   "seq",     "printenv", "env",      "source",  ".",        "alias",   "egrep",    "fgrep",
      "shuf",   "pr",      "expand",   "unexpand", "rg",      "less",     "more",    "pv",       "sponge",
  };
  auto tokens = tokenize_sh(inner);
  if (tokens.too_deep || tokens.commands.size() != 1 || !tokens.commands[0].redirects.empty()) return false;
  const auto& words = tokens.commands[0].words;
  if (words.empty()) return false;
  // The program behind its wrappers ("nice cat", "timeout 9 cat") decides.
  const Unwrapped unwrapped = unwrap(words);
  if (unwrapped.at >= words.size() || !unwrapped.shell_texts.empty() || unwrapped.from_input) return false;
  const std::string& program = words[unwrapped.at].value;
  return std::all_of(words.begin(), words.end(), [](const ShWord& w) { return is_literal_word(w.raw); }) &&
         !repeaters.contains(program) && program.find('/') == std::string::npos &&
         !prints_given_format(program, std::span<const ShWord>(words).subspan(unwrapped.at + 1));
}

std::string_view assignment_name(std::string_view raw) {
  auto name = raw.substr(0, raw.find('='));
  if (name.ends_with('+')) name.remove_suffix(1);
  auto bracket = name.find('[');
  return bracket == std::string_view::npos ? name : name.substr(0, bracket);
}

bool is_assignment(std::string_view raw) {
  auto eq = raw.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (raw[0] >= '0' && raw[0] <= '9') return false;
  auto name = raw.substr(0, eq);
  if (name.ends_with('+')) name.remove_suffix(1);
  if (name.ends_with(']') && name.find('[') != std::string_view::npos && name.find('[') > 0) {
    name = name.substr(0, name.find('['));
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
}

void note_default_assignments(std::string_view text, int text_id, ShellState& state) {
  if (text.find("${") == std::string_view::npos) return;
  // The "}" that closes each "{", found in one pass.
  std::vector<std::size_t> open;
  std::unordered_map<std::size_t, std::size_t> closing;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '{') {
      open.push_back(i);
    } else if (text[i] == '}' && !open.empty()) {
      closing[open.back()] = i;
      open.pop_back();
    }
  }
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '$' || text[i + 1] != '{' || !is_name_start(text[i + 2])) continue;
    std::size_t n = i + 3;
    while (n < text.size() && is_name_char(text[n])) ++n;
    std::size_t op = n < text.size() && text[n] == ':' ? n + 1 : n;
    if (op >= text.size() || text[op] != '=') continue;
    auto close = closing.find(i + 1);
    std::size_t end = close == closing.end() ? text.size() : close->second;
    state.assign(text.substr(i + 2, n - i - 2), text.substr(op + 1, end - op - 1), {text_id, i}, false);
  }
}

WordReadings read_argument_word(std::string_view raw, TextPlace place, const ShellState& state) {
  std::vector<const ShellState::Assignment*> reading;
  Reader reader(state, place, 0, true, reading);
  reader.use_assigned_separators();
  reader.read(raw);
  WordReadings out;
  out.unknown = reader.unknown;
  out.from_input = reader.from_input;
  out.split_unknown = reader.split_unknown;
  out.too_deep = reader.too_deep;
  out.substitutions = std::move(reader.substitutions);
  if (out.too_deep) return out;
  for (auto& way : reader.ways) out.ways.push_back(std::move(way.fields));
  return out;
}

WordReadings read_command_word(std::string_view raw, TextPlace place, const ShellState& state,
                               const std::vector<std::string_view>& programs) {
  WordReadings out = read_argument_word(raw, place, state);
  if (out.too_deep) return out;
  auto ways = std::move(out.ways);
  out.ways.clear();
  for (auto& fields : ways) {
    // A program name that holds an unknown piece is not read.
    if (!fields.empty() && fields[0].text.find(kUnknownText) != std::string::npos) continue;
    if (fields.empty() || !fields[0].pattern) {
      out.ways.push_back(std::move(fields));
      continue;
    }
    // A pattern names whichever program it matches: each one rated by
    // name, and others that the text does not show.
    out.unknown = true;
    std::string pattern = fields[0].text;
    auto slash = pattern.rfind('/');
    std::string last = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    if (std::none_of(last.begin(), last.end(), is_glob)) {
      fields[0].pattern = false;
      out.ways.push_back(std::move(fields));
      continue;
    }
    for (auto program : programs) {
      if (!state.budget().spend(static_cast<std::int64_t>(last.size()) + 1)) {
        out.too_deep = true;
        return out;
      }
      if (fnmatch(last.c_str(), std::string(program).c_str(), 0) != 0) continue;
      auto named = fields;
      named[0] = ShField{std::string(program), false};
      out.ways.push_back(std::move(named));
    }
  }
  return out;
}

namespace {

// What the word `raw` at `place` may expand to, its expansions not split
// into fields.
Values joined_word_values(std::string_view raw, TextPlace place, const ShellState& state) {
  std::vector<const ShellState::Assignment*> reading;
  Reader reader(state, place, 0, false, reading);
  reader.read(raw);
  return reader.values();
}

}  // namespace

std::optional<std::vector<std::string>> read_word_values(std::string_view raw, TextPlace place,
                                                         const ShellState& state) {
  auto values = joined_word_values(raw, place, state);
  if (values.too_deep) return std::nullopt;
  return std::move(values.list);
}

std::optional<std::vector<std::string>> read_word_texts(std::string_view raw, TextPlace place,
                                                        const ShellState& state) {
  auto values = joined_word_values(raw, place, state);
  if (values.unknown || values.too_deep) return std::nullopt;
  return std::move(values.list);
}

std::optional<std::string> expand_braces(std::string_view raw, ReadingBudget& budget) {
  // One pass: each "{" with the commas at its own level, until its "}".
  // The closed one that opens first with a comma is expanded.
  struct Open {
    std::size_t at;
    std::vector<std::size_t> commas;
  };
  std::vector<Open> open;
  std::optional<Open> first;
  std::size_t first_close = 0;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '{') {
      open.push_back({i, {}});
    } else if (c == ',' && !open.empty()) {
      open.back().commas.push_back(i);
    } else if (c == '}' && !open.empty()) {
      Open closed = std::move(open.back());
      open.pop_back();
      if (!closed.commas.empty() && (!first || closed.at < first->at)) {
        first = std::move(closed);
        first_close = i;
      }
    } else {
      i = part_end(raw, i);
      continue;
    }
    ++i;
  }
  if (!first) return std::nullopt;
  auto prefix = raw.substr(0, first->at);
  auto suffix = raw.substr(first_close + 1);
  const auto copies = static_cast<std::int64_t>(first->commas.size() + 1);
  if (!budget.spend(copies * static_cast<std::int64_t>(prefix.size() + suffix.size() + 1) +
                    static_cast<std::int64_t>(first_close - first->at))) {
    return std::string();
  }
  std::string out;
  std::size_t from = first->at + 1;
  first->commas.push_back(first_close);
  for (auto comma : first->commas) {
    if (!out.empty()) out.push_back(' ');
    out.append(prefix).append(raw.substr(from, comma - from)).append(suffix);
    from = comma + 1;
  }
  return out;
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

namespace {

// No expansion, substitution, unquoted pattern or brace in `raw`.
bool expands_to_itself(std::string_view raw) {
  return !any_outside_quotes(raw, [](char c, bool quoted) {
    return c == '$' || c == '`' || (!quoted && (is_glob(c) || c == '{' || c == '}'));
  });
}

}  // namespace

bool is_literal_word(std::string_view raw) { return expands_to_itself(raw); }

bool is_literal_command_word(std::string_view raw) {
  if (raw == "[" || raw == "[[") return true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '(' && (i == 0 || (raw[i - 1] != '$' && raw[i - 1] != '<' && raw[i - 1] != '>'))) {
      raw = raw.substr(0, i);
      break;
    }
  }
  return expands_to_itself(raw);
}

namespace {

// Stands, in a text rewritten with its positional parameters, for a value
// the rewriting cannot tell: an indirection, which the reader does not
// follow (unknown, and one the text may control).
constexpr std::string_view kUnknownExpansion = kUnknownWord;

// A pattern or replacement text without quotes, escapes or expansions: its
// characters are the pattern's own.
bool plain_text(std::string_view text) { return text.find_first_of("'\"\\$`") == std::string_view::npos; }

bool matches(const std::string& pattern, std::string_view text) {
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// Longer values and patterns are not matched here (the cost grows with the
// square of the value).
constexpr std::size_t kMaxMatchedValue = 256;
constexpr std::size_t kMaxMatchedPattern = 64;

}  // namespace

std::optional<std::string> apply_pattern_operation(std::string_view value, std::string_view op) {
  if (op.empty() || value.size() > kMaxMatchedValue) return std::nullopt;
  const char kind = op[0];
  if (kind == '#' || kind == '%') {
    const bool longest = op.size() > 1 && op[1] == kind;
    std::string_view pattern_text = op.substr(longest ? 2 : 1);
    if (!plain_text(pattern_text) || pattern_text.size() > kMaxMatchedPattern) return std::nullopt;
    const std::string pattern(pattern_text);
    const std::size_t n = value.size();
    for (std::size_t k = 0; k <= n; ++k) {
      // The length of the part removed: shortest first, or longest first.
      const std::size_t cut = longest ? n - k : k;
      if (kind == '#' ? matches(pattern, value.substr(0, cut)) : matches(pattern, value.substr(n - cut))) {
        return kind == '#' ? std::string(value.substr(cut)) : std::string(value.substr(0, n - cut));
      }
    }
    return std::string(value);
  }
  if (kind != '/') return std::nullopt;
  std::string_view rest = op.substr(1);
  char mode = '/';  // the first match
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '#' || rest[0] == '%')) {
    mode = rest[0] == '/' ? 'a' : rest[0];
    rest.remove_prefix(1);
  }
  auto slash = rest.find('/');
  std::string_view pattern_text = rest.substr(0, slash);
  std::string_view replacement =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (!plain_text(pattern_text) || !plain_text(replacement) || pattern_text.size() > kMaxMatchedPattern) {
    return std::nullopt;
  }
  const std::string pattern(pattern_text);
  const std::size_t n = value.size();
  if (mode == '#' || mode == '%') {
    for (std::size_t k = 0; k <= n; ++k) {
      // The longest match anchored at the start, or at the end.
      if (mode == '#' && matches(pattern, value.substr(0, n - k))) {
        return std::string(replacement) + std::string(value.substr(n - k));
      }
      if (mode == '%' && matches(pattern, value.substr(k))) {
        return std::string(value.substr(0, k)) + std::string(replacement);
      }
    }
    return std::string(value);
  }
  if (pattern.empty()) return std::string(value);
  std::string out;
  std::size_t i = 0;
  bool replaced = false;
  while (i < n) {
    std::size_t end = std::string_view::npos;
    if (!replaced || mode == 'a') {
      for (std::size_t j = n; j > i; --j) {
        if (matches(pattern, value.substr(i, j - i))) {
          end = j;
          break;
        }
      }
    }
    if (end == std::string_view::npos) {
      out.push_back(value[i++]);
      continue;
    }
    out.append(replacement);
    replaced = true;
    i = end;
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` rewritten with its positional parameters given by `words`, with
// `mask` choosing, for each default whose parameter may or may not be
// empty (a word the text does not show), which way it goes.
class PositionalWriter {
 public:
  // `separators`: characters besides the blanks that IFS may hold where
  // the text runs, at which an unquoted expansion is split too.
  PositionalWriter(std::span<const ShWord> words, unsigned mask, std::string_view separators = {})
      : words_(words), mask_(mask), separators_(separators) {}

  static constexpr int kMaxChoices = 3;
  static constexpr int kMaxNesting = 16;

  int choices() const { return choices_; }

  void write(std::string_view text, bool quoted, std::string& out, int nesting = 0) {
    if (nesting > kMaxNesting) {
      out.append(kUnknownExpansion);
      return;
    }
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      std::string_view rest = text.substr(i);
      if (!quoted && c == '\'') {
        std::size_t end = single_quote_end(text, i);
        out.append(text.substr(i, end - i));
        i = end;
      } else if (!quoted && c == '$' && next == '\'') {
        std::size_t end = ansi_c_end(text, i);
        out.append(text.substr(i, end - i));
        i = end;
      } else if (c == '\\') {
        out.append(text.substr(i, std::min<std::size_t>(2, text.size() - i)));
        i += 2;
      } else if (!quoted && (rest.starts_with("\"$@\"") || rest.starts_with("\"${@}\""))) {
        // "$@" alone: one word for each parameter, none without any.
        for (std::size_t n = 1; n < words_.size(); ++n) {
          if (n > 1) out.push_back(' ');
          if (literal(n)) {
            out.push_back('"');
            write_quoted_value(words_[n].value, out);
            out.push_back('"');
          } else {
            out.append(words_[n].raw);
          }
        }
        i += rest[2] == '{' ? 6 : 4;
      } else if (c == '"') {
        quoted = !quoted;
        out.push_back(c);
        ++i;
      } else if (c == '$' && (is_digit(next) || next == '@' || next == '*')) {
        if (next == '@' || next == '*') {
          write_all(quoted, next, out);
        } else {
          write_parameter(static_cast<std::size_t>(next - '0'), quoted, out);
        }
        i += 2;
      } else if (c == '$' && next == '{') {
        std::size_t end = braced_end(text, i);
        std::size_t stop = end > i + 2 && text[end - 1] == '}' ? end - 1 : end;
        if (!write_braced(text.substr(i + 2, stop - i - 2), quoted, out, nesting)) {
          out.push_back(c);
          ++i;
          continue;
        }
        i = end;
      } else {
        out.push_back(c);
        ++i;
      }
    }
  }

 private:
  bool given(std::size_t n) const { return n < words_.size(); }
  bool literal(std::size_t n) const { return given(n) && is_literal_word(words_[n].raw); }
  bool all_literal() const {
    for (std::size_t n = 1; n < words_.size(); ++n) {
      if (!literal(n)) return false;
    }
    return true;
  }

  static void write_quoted_value(std::string_view value, std::string& out) {
    for (char c : value) {
      if (c == '$' || c == '`' || c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }

  // A value as an unquoted expansion gives it: split at blanks (and the
  // separators IFS may hold), patterns kept.
  void write_split_value(std::string_view value, std::string& out) const {
    for (char c : value) {
      if (c == ' ' || c == '\t' || c == '\n' || separators_.find(c) != std::string_view::npos) {
        out.push_back(' ');
        continue;
      }
      // Tilde and braces are not expanded in a value; patterns are.
      if (!is_name_char(c) && std::string_view("*?[]/.-,:=+@%").find(c) == std::string_view::npos) {
        out.push_back('\\');
      }
      out.push_back(c);
    }
  }

  // A word as written (`raw`) where an unquoted expansion gives its value:
  // split into fields and matched as patterns, as its literal parts and
  // its expansions alike are. The quotes are taken out, the literal
  // characters written as write_split_value writes them and the
  // expansions left unquoted; ANSI-C quoting is not rewritten (unknown).
  void write_split_raw(std::string_view raw, std::string& out) const {
    std::size_t i = 0;
    bool quoted = false;
    auto expansion_end = [&](std::size_t at) {
      const char next = at + 1 < raw.size() ? raw[at + 1] : '\0';
      if (raw[at] == '`' || next == '(' || next == '{') return part_end(raw, at);
      if (is_name_start(next)) {
        std::size_t j = at + 1;
        while (j < raw.size() && is_name_char(raw[j])) ++j;
        return j;
      }
      if (next != '\0' && std::string_view("0123456789@*#?$!-").find(next) != std::string_view::npos)
        return at + 2;
      return at;  // a plain "$"
    };
    while (i < raw.size()) {
      const char c = raw[i];
      const char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
      if (c == '"') {
        quoted = !quoted;
        ++i;
      } else if (!quoted && c == '\'') {
        const std::size_t end = single_quote_end(raw, i);
        const std::size_t stop = end > i + 1 && raw[end - 1] == '\'' ? end - 1 : end;
        write_split_value(raw.substr(i + 1, stop - i - 1), out);
        i = end;
      } else if (!quoted && c == '$' && next == '\'') {
        out.append(kUnknownExpansion);
        i = ansi_c_end(raw, i);
      } else if (!quoted && c == '$' && next == '"') {
        ++i;  // $"…" reads as "…"
      } else if (c == '\\') {
        // Escaped in quotes only before these; a backslash elsewhere in
        // quotes is itself.
        if (quoted && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) {
          write_split_value("\\", out);
          ++i;
        } else {
          if (next != '\n' && next != '\0') write_split_value(raw.substr(i + 1, 1), out);
          i += 2;
        }
      } else if (c == '$' || c == '`') {
        const std::size_t end = expansion_end(i);
        if (end == i) {
          write_split_value("$", out);
          ++i;
        } else {
          out.append(raw.substr(i, end - i));
          i = end;
        }
      } else {
        write_split_value(raw.substr(i, 1), out);
        ++i;
      }
    }
  }

  void write_value(std::string_view value, bool quoted, std::string& out) {
    if (quoted) {
      write_quoted_value(value, out);
    } else {
      write_split_value(value, out);
    }
  }

  void write_parameter(std::size_t n, bool quoted, std::string& out) {
    if (!given(n)) return;  // empty
    if (literal(n)) return write_value(words_[n].value, quoted, out);
    if (!quoted) return write_split_raw(words_[n].raw, out);
    if (quoted) out.push_back('"');
    out.append(words_[n].raw);
    if (quoted) out.push_back('"');
  }

  void write_all(bool quoted, char which, std::string& out) {
    if (quoted) out.push_back('"');
    for (std::size_t n = 1; n < words_.size(); ++n) {
      if (n > 1) out.append(quoted && which == '*' ? "\" \"" : " ");
      if (!literal(n) && !quoted) {
        write_split_raw(words_[n].raw, out);
      } else if (!literal(n)) {
        out.append(words_[n].raw);
      } else if (quoted) {
        out.push_back('"');
        write_quoted_value(words_[n].value, out);
        out.push_back('"');
      } else {
        write_split_value(words_[n].value, out);
      }
    }
    if (quoted) out.push_back('"');
  }

  // Whether a parameter (or "$@" for n == npos) counts as null for a
  // default; none when that cannot be told and no choice is left.
  std::optional<bool> null_for_default(std::size_t n, bool colon) {
    const bool is_all = n == std::string_view::npos;
    const bool set = is_all ? words_.size() > 1 : (n == 0 || given(n));
    if (!set) return true;
    if (!colon) return false;
    std::optional<bool> empty;
    if (!is_all) {
      if (literal(n)) empty = words_[n].value.empty();
    } else if (all_literal()) {
      bool any = false;
      for (std::size_t k = 1; k < words_.size(); ++k) any = any || !words_[k].value.empty();
      if (any) empty = false;
      if (!any && words_.size() == 2) empty = true;
    }
    if (empty) return *empty;
    if (choices_ >= kMaxChoices) return std::nullopt;
    return (mask_ & (1u << choices_++)) == 0;
  }

  // "${…}" of a positional parameter; false when it names none.
  bool write_braced(std::string_view content, bool quoted, std::string& out, int nesting) {
    if (content.empty()) return false;
    if (content[0] == '#' && content.size() > 1) {
      std::string_view of = content.substr(1);
      if (of == "@" || of == "*") {
        if (!all_literal()) {
          out.append(kUnknownExpansion);
        } else {
          out.append(std::to_string(words_.size() - 1));
        }
        return true;
      }
      if (!std::all_of(of.begin(), of.end(), is_digit)) return false;
      std::size_t n = of.size() > 6 ? 1'000'000 : std::stoul(std::string(of));
      if (!given(n)) {
        out.push_back('0');
      } else if (literal(n) && is_ascii(words_[n].value)) {
        out.append(std::to_string(words_[n].value.size()));
      } else {
        out.append(kUnknownExpansion);
      }
      return true;
    }
    std::size_t n = 0;
    std::size_t k = 0;
    if (content[0] == '@' || content[0] == '*') {
      n = std::string_view::npos;
      k = 1;
    } else if (is_digit(content[0])) {
      while (k < content.size() && is_digit(content[k])) {
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(content[k] - '0'), 1'000'000);
        ++k;
      }
    } else {
      return false;
    }
    const bool is_all = n == std::string_view::npos;
    std::string_view op = content.substr(k);
    auto plain = [&] {
      if (is_all) {
        write_all(quoted, content[0], out);
      } else {
        write_parameter(n, quoted, out);
      }
    };
    if (op.empty()) {
      plain();
      return true;
    }
    const bool colon = op[0] == ':';
    std::string_view kind_word = colon ? op.substr(1) : op;
    if (!kind_word.empty() && std::string_view("-=?+").find(kind_word[0]) != std::string_view::npos) {
      const char kind = kind_word[0];
      std::string_view word = kind_word.substr(1);
      auto null = null_for_default(n, colon);
      if (!null) {
        out.append(kUnknownExpansion);
      } else if (kind == '+') {
        // "${@+…}" without parameters is no word at all where it stands
        // alone, an empty part elsewhere: not told apart here.
        if (*null && is_all && quoted) out.append(kUnknownExpansion);
        if (!*null) write(word, quoted, out, nesting + 1);
      } else if (!*null) {
        plain();
      } else if (kind == '?') {
        // The shell stops with an error here: nothing after it runs.
        out.append(kUnknownExpansion);
      } else {
        write(word, quoted, out, nesting + 1);
      }
      return true;
    }
    // Patterns removed or replaced: computed from a value the text shows.
    if (!is_all && !colon && (op[0] == '#' || op[0] == '%' || op[0] == '/') && (!given(n) || literal(n))) {
      if (auto value = apply_pattern_operation(given(n) ? std::string_view(words_[n].value) : "", op)) {
        write_value(*value, quoted, out);
        return true;
      }
    }
    out.append(kUnknownExpansion);
    return true;
  }

  static bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }

  std::span<const ShWord> words_;
  unsigned mask_;
  std::string_view separators_;
  int choices_ = 0;
};

}  // namespace

std::vector<std::string> with_positional(std::string_view text, std::span<const ShWord> words,
                                         std::string_view separators) {
  std::vector<std::string> out;
  PositionalWriter first(words, 0);
  out.emplace_back();
  out.back().reserve(text.size());
  first.write(text, false, out.back());
  const unsigned ways = 1u << first.choices();
  for (unsigned mask = 1; mask < ways; ++mask) {
    PositionalWriter writer(words, mask);
    out.emplace_back();
    writer.write(text, false, out.back());
  }
  // Where IFS may hold other separators, each way split at them too.
  for (unsigned mask = 0; !separators.empty() && mask < ways; ++mask) {
    PositionalWriter writer(words, mask, separators);
    std::string split;
    writer.write(text, false, split);
    if (std::find(out.begin(), out.end(), split) == out.end()) out.push_back(std::move(split));
  }
  return out;
}

bool has_positional(std::string_view text) {
  for (std::size_t i = text.find('$'); i != std::string_view::npos; i = text.find('$', i + 1)) {
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    char after = i + 2 < text.size() ? text[i + 2] : '\0';
    if (is_digit(next) || next == '@' || next == '*' ||
        (next == '{' && (is_digit(after) || after == '@' || after == '*' || after == '#'))) {
      return true;
    }
  }
  return false;
}

}  // namespace torvik::tools::security
