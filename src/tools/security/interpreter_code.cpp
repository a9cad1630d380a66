#include "tools/security/interpreter_code.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "tools/security/sh_words.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

// Code longer than this is not read.
constexpr std::size_t kMaxCodeSize = 1 << 20;
// Brackets nested deeper than this, or expressions deeper than this, are not
// read.
constexpr int kMaxNesting = 100;
// Code run through eval of a literal is read to this depth.
constexpr int kMaxEvalDepth = 4;
// A value longer than this, or a list longer than kMaxListItems, is unknown.
constexpr std::size_t kMaxValueSize = 64 * 1024;
constexpr std::size_t kMaxListItems = 1024;
// A reading with more commands than this stops and says unknown.
constexpr std::size_t kMaxCommands = 256;
// Steps for each byte of code the reading may take (tokens visited,
// bytes of values built); more makes the code unknown.
constexpr std::int64_t kStepsPerByte = 8;
constexpr std::int64_t kBaseSteps = 1 << 16;

// Where the home folder appears in a value while the caller gave none; the
// rendering writes it as $HOME. Another byte than the filter's unknown
// piece, which may stand in code spliced together from shell values: that
// one reads as a part the text does not show and is passed on as it is.
constexpr char kHomeMark = '\x03';
static_assert(kUnknownPiece.size() == 1 && kUnknownPiece[0] != kHomeMark && kFreshName[0] != kHomeMark);

// The order indexes the tables of calls and names of each language.
enum class Lang { kPython, kPerl, kNode, kRuby, kPhp, kLua, kAwk, kTcl };

bool version_suffix(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
}

std::optional<Lang> language_of(std::string_view program) {
  if (program.starts_with("busybox ")) program.remove_prefix(8);
  struct Prefix {
    std::string_view name;
    Lang lang;
  };
  static constexpr std::array<Prefix, 15> prefixes = {{
      {"python", Lang::kPython},
      {"pypy", Lang::kPython},
      {"perl", Lang::kPerl},
      {"nodejs", Lang::kNode},
      {"node", Lang::kNode},
      {"ruby", Lang::kRuby},
      {"php", Lang::kPhp},
      {"tclsh", Lang::kTcl},
      {"wish", Lang::kTcl},
      {"expect", Lang::kTcl},
      {"luajit", Lang::kLua},
      {"lua", Lang::kLua},
      {"gawk", Lang::kAwk},
      {"mawk", Lang::kAwk},
      {"nawk", Lang::kAwk},
  }};
  for (const auto& prefix : prefixes) {
    if (program.starts_with(prefix.name) && version_suffix(program.substr(prefix.name.size())))
      return prefix.lang;
  }
  if (program.ends_with("awk")) return Lang::kAwk;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Values

struct Value {
  enum Kind : std::uint8_t { kUnknown, kString, kList, kTrue, kFalse, kEnvironment };
  Kind kind = kUnknown;
  std::vector<std::string> items;  // one item for a string

  static Value unknown() { return {}; }
  static Value string(std::string text) { return {kString, {std::move(text)}}; }
  static Value list(std::vector<std::string> items) { return {kList, std::move(items)}; }
  bool known() const { return kind != kUnknown; }
  bool is_string() const { return kind == kString; }
  const std::string& text() const { return items.front(); }
  // The words of a value given where a list is expected.
  std::optional<std::vector<std::string>> words() const {
    if (kind == kString || kind == kList) return items;
    return std::nullopt;
  }
  bool operator==(const Value&) const = default;
};

// A part of a value that the text does not show (an unknown piece) is
// written as an expansion the filter does not follow, so that it rates the
// command for whatever the part may be: a deleted tree it cannot name is
// asked about, as its own "rm -r \"$d\"" is.
std::string quote_word(std::string_view word, std::string_view home) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == kUnknownPiece[0]) {
      out += "'\"";
      out += kUnknownWord;
      out += "\"'";
    } else if (c == kHomeMark) {
      if (home.empty()) {
        out += "'\"$HOME\"'";
      } else {
        out += home;
      }
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string shell_text(std::string_view text, std::string_view home) {
  std::string out;
  for (char c : text) {
    if (c == kHomeMark) {
      out += home.empty() ? std::string_view("$HOME") : home;
    } else if (c == kUnknownPiece[0]) {
      out += kUnknownWord;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A path with the home folder for a leading "~" or "~/".
Value expand_user(const Value& value, std::string_view home) {
  if (!value.is_string()) return Value::unknown();
  const std::string& path = value.text();
  if (path == "~" || path.starts_with("~/")) return Value::string(std::string(home) + path.substr(1));
  if (path.starts_with("~")) return Value::unknown();  // another user's home
  return value;
}

// Joins path parts as os.path.join and its kind do: an absolute part starts
// over.
Value join_paths(const std::vector<Value>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!part.is_string()) return Value::unknown();
    const std::string& text = part.text();
    if (text.starts_with('/')) {
      out = text;
    } else if (out.empty() || out.ends_with('/')) {
      out += text;
    } else {
      out += '/' + text;
    }
  }
  return Value::string(std::move(out));
}

// The name a signal is given in a kill command: "9", "KILL", "TERM".
std::optional<std::string> signal_name(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.text();
  if (text.starts_with("signal.")) text = text.substr(7);
  if (text.starts_with("Signal.")) text = text.substr(7);
  if (text.starts_with("-")) text = text.substr(1);
  if (text.starts_with("SIG")) text = text.substr(3);
  if (text.empty() || text.size() > 16) return std::nullopt;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return text;
}

bool is_process_id(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.size() < 12 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

bool is_shell_program(std::string_view command);
std::optional<Lang> language_of(std::string_view program);

// The words of a text between white space.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (auto word : text::split_words(text)) words.emplace_back(word);
  return words;
}

// A shell or interpreter given no script or command: it runs what it reads
// from its input.
bool reads_commands_from_input(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::string_view base = argv[0];
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  if (!is_shell_program(base) && !language_of(base)) return false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word == "-" || word == "-s" || word == "-i") continue;
    if (!word.starts_with('-')) return false;  // a script
    if (word == "-c" || word == "-e" || word == "-E" || word == "-r" || word == "-m") return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// What one reading found, shared by the readers of code nested in it (eval).

class Findings {
 public:
  Findings(std::string_view home, std::size_t code_size)
      : home_(home), steps_(kBaseSteps + kStepsPerByte * static_cast<std::int64_t>(code_size)) {}

  void unknown() { reading_.unknown = true; }
  bool spend(std::int64_t steps) {
    steps_ -= steps;
    if (steps_ < 0) reading_.unknown = true;
    return steps_ >= 0;
  }
  bool exhausted() const { return steps_ < 0; }

  void add(std::string command) {
    if (reading_.commands.size() >= kMaxCommands) {
      reading_.unknown = true;
      return;
    }
    if (speculative_) {
      // Found in text that may be data: not certain enough to rate.
      reading_.unknown = true;
      return;
    }
    if (call_folder_) command = "cd " + quote_word(*call_folder_, home_) + " && " + command;
    if (std::find(reading_.commands.begin(), reading_.commands.end(), command) == reading_.commands.end()) {
      reading_.commands.push_back(std::move(command));
    }
  }
  // A program started with these words. `fed` when the code may write to
  // its input: a shell or interpreter started without a script then runs
  // whatever the code writes.
  void start(const std::vector<std::string>& argv, bool fed = true) {
    starts_ = true;
    if (argv.empty()) return unknown();
    if (fed && reads_commands_from_input(argv)) unknown();
    std::string command;
    for (const auto& word : argv) {
      if (!command.empty()) command += ' ';
      command += quote_word(word, home_);
    }
    add(std::move(command));
  }
  void start(const Value& argv) {
    starts_ = true;
    auto words = argv.words();
    if (!words) return unknown();
    start(*words);
  }
  // A shell text run by sh -c; `fed` as for start.
  void shell(const Value& text, bool fed = true) {
    starts_ = true;
    if (!text.is_string()) return unknown();
    std::string command = shell_text(text.text(), home_);
    while (!command.empty() && std::isspace(static_cast<unsigned char>(command.back()))) command.pop_back();
    std::size_t first = command.find_first_not_of(" \t\n");
    command.erase(0, first == std::string::npos ? command.size() : first);
    if (command.empty()) return;
    if (fed && command.find_first_of("'\"\\$`;|&<>(){}") == std::string::npos &&
        reads_commands_from_input(words_of(command))) {
      unknown();
    }
    add(std::move(command));
  }
  // One of the words of a shell's or a program's start that the code could
  // not read.
  void unknown_start() {
    starts_ = true;
    unknown();
  }
  // A file, empty folder or tree deleted.
  void remove(std::string_view program, const Value& path) {
    if (!path.is_string() || path.text().empty()) return unknown();
    add(std::string(program) + " " + quote_word(path.text(), home_));
  }
  void kill(const Value& signal, const Value& pid) {
    auto name = signal_name(signal);
    if (name && *name == "0") return;  // only asks whether the process is there
    if (!name || !pid.is_string() || !is_process_id(pid.text())) return unknown();
    add("kill -" + *name + " " + pid.text());
  }

  // The working folder one call gives what it starts (cwd=, chdir:);
  // nullopt after the call.
  void set_call_folder(std::optional<std::string> folder) { call_folder_ = std::move(folder); }
  // While set, what is found may be data rather than code: it makes the
  // reading unknown instead of adding commands.
  void set_speculative(bool speculative) { speculative_ = speculative; }
  bool speculative() const { return speculative_; }

  // The code changes its working folder: the commands after it run there.
  void chdir(const Value& folder) {
    if (!folder.is_string() || (folder_ && *folder_ != folder.text())) {
      folder_unknown_ = true;
      return;
    }
    folder_ = folder.text();
  }
  // A shell text of a program and its words the caller quoted.
  void start_text(std::string text) {
    starts_ = true;
    add(std::move(text));
  }

  std::string_view home_text() const { return home_.empty() ? std::string_view(&kHomeMark, 1) : home_; }
  bool starts() const { return starts_; }
  CodeReading take() {
    if (folder_unknown_ && !reading_.commands.empty()) reading_.unknown = true;
    if (folder_ && !folder_unknown_) {
      std::string prefix = "cd " + quote_word(*folder_, home_) + " && ";
      for (auto& command : reading_.commands) command = prefix + command;
    }
    return std::move(reading_);
  }

 private:
  std::string_view home_;
  std::int64_t steps_;
  CodeReading reading_;
  bool starts_ = false;
  std::optional<std::string> folder_;
  bool folder_unknown_ = false;
  std::optional<std::string> call_folder_;
  bool speculative_ = false;
};

// ---------------------------------------------------------------------------
// Tokens of the C-like languages (all but Tcl).

struct Piece {
  bool code = false;  // an interpolated expression's source, else literal text
  std::string text;
};

struct StringLiteral {
  std::vector<Piece> pieces;
  bool command = false;  // backticks, qx, %x: run by the shell
  bool words = false;    // qw, %w: a list of words
};

struct Token {
  // kPattern: a regular expression, tr/// or the like, whose value is
  // never read.
  enum Kind : std::uint8_t { kName, kVar, kString, kNumber, kOp, kNewline, kPattern };
  Kind kind = kOp;
  std::string_view text;
  std::uint32_t literal = 0;  // index into the literals, for kString
  std::uint32_t match = 0;    // for brackets: the index of the other one
  bool consumed = false;      // read as part of a call
  std::uint8_t flags = 0;     // the keyword kinds of a name (KeywordFlags)
};

// Kinds of keyword a name may be, found once for each name token.
enum KeywordFlags : std::uint8_t {
  kLowPrecedence = 1,  // or and if unless while until: end a bare argument list
  kBlockWord = 2,      // then do else end begin: end a statement (Lua, Ruby)
  kBinder = 4,         // binds or changes the name after it
  kDoThen = 8,         // do then
  kLocal = 16,         // local
};

std::uint8_t keyword_flags(std::string_view word) {
  static const std::unordered_map<std::string_view, std::uint8_t> flags = {
      {"or", kLowPrecedence},
      {"and", kLowPrecedence},
      {"if", kLowPrecedence},
      {"unless", kLowPrecedence},
      {"while", kLowPrecedence},
      {"until", kLowPrecedence},
      {"then", kBlockWord | kDoThen},
      {"do", kBlockWord | kDoThen},
      {"else", kBlockWord},
      {"end", kBlockWord},
      {"begin", kBlockWord},
      {"local", kLocal | kBinder},
      {"as", kBinder},
      {"global", kBinder},
      {"nonlocal", kBinder},
      {"static", kBinder},
      {"getline", kBinder},
      {"push", kBinder},
      {"unshift", kBinder},
      {"splice", kBinder},
      {"chomp", kBinder},
      {"chop", kBinder},
      {"undef", kBinder},
      {"read", kBinder},
      {"sysread", kBinder},
      {"delete", kBinder},
      {"shift", kBinder},
      {"pop", kBinder},
  };
  if (word.size() > 8) return 0;
  auto it = flags.find(word);
  return it == flags.end() ? 0 : it->second;
}

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

char closing_of(char open) {
  switch (open) {
    case '(':
      return ')';
    case '[':
      return ']';
    case '{':
      return '}';
    case '<':
      return '>';
    default:
      return open;
  }
}

void append_code_point(std::string& out, std::uint32_t code) {
  text::append_utf8(static_cast<char32_t>(std::min<std::uint32_t>(code, 0x10FFFF)), out);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Tokenizer {
 public:
  Tokenizer(Lang lang, std::string_view code) : lang_(lang), code_(code) {}

  // The text of a string's inside with its escapes decoded (awk's -v
  // values are read so).
  static std::string decode(Lang lang, std::string_view text) {
    Tokenizer tokenizer(lang, text);
    StringLiteral literal;
    tokenizer.pieces(0, text.size(), '\0', '\0', true, false, literal, false);
    std::string out;
    for (const auto& piece : literal.pieces) {
      if (!piece.code) out += piece.text;
    }
    return out;
  }

  // False when the code is not readable (too deep).
  bool run(std::vector<Token>& tokens, std::vector<StringLiteral>& literals) {
    tokens_ = &tokens;
    literals_ = &literals;
    std::size_t end = code_.size();
    if (lang_ == Lang::kPhp) return run_php();
    scan(0, end);
    return match_brackets();
  }

 private:
  bool run_php() {
    // Outside the tags is text PHP prints; code given with -r has none.
    std::size_t open = code_.find("<?");
    if (open == std::string_view::npos) {
      scan(0, code_.size());
      return match_brackets();
    }
    while (open != std::string_view::npos) {
      std::size_t start = open + 2;
      if (code_.substr(start).starts_with("php")) start += 3;
      if (code_.substr(start).starts_with("=")) start += 1;
      std::size_t close = code_.find("?>", start);
      std::size_t stop = close == std::string_view::npos ? code_.size() : close;
      scan(start, stop);
      push_op(";");
      open = close == std::string_view::npos ? close : code_.find("<?", close + 2);
    }
    return match_brackets();
  }

  void push(Token::Kind kind, std::string_view text, std::uint32_t literal = 0) {
    Token token;
    token.kind = kind;
    token.text = text;
    token.literal = literal;
    tokens_->push_back(token);
  }
  void push_op(std::string_view text) { push(Token::kOp, text); }
  std::uint32_t add_literal(StringLiteral literal) {
    literals_->push_back(std::move(literal));
    return static_cast<std::uint32_t>(literals_->size() - 1);
  }

  bool newline_statements() const { return lang_ != Lang::kPerl && lang_ != Lang::kPhp; }
  bool braces_are_brackets() const { return lang_ == Lang::kPython; }

  // Whether the previous token ends an operand (so "/" divides).
  bool after_operand() const {
    if (tokens_->empty()) return false;
    const Token& last = tokens_->back();
    if (last.kind == Token::kName) {
      static const std::unordered_set<std::string_view> keywords = {
          "return", "and", "or",     "not",  "if",   "unless", "while", "until", "split",
          "grep",   "in",  "typeof", "when", "case", "print",  "puts",  "elsif", "else",
          "then",   "do",  "x",      "eq",   "ne",   "lt",     "gt",    "le",    "ge"};
      return !keywords.contains(last.text);
    }
    if (last.kind == Token::kOp) return last.text == ")" || last.text == "]" || last.text == "}";
    return last.kind != Token::kNewline;
  }

  void newline() {
    if (!newline_statements() || depth_ > 0 || tokens_->empty()) return;
    const Token& last = tokens_->back();
    if (last.kind == Token::kNewline) return;
    if (last.kind == Token::kOp) {
      static const std::unordered_set<std::string_view> continues = {",",  "(",  "[", "{", "+",  "-", "*",
                                                                     "&&", "||", "=", ".", "..", "\\"};
      if (continues.contains(last.text)) return;
    }
    push(Token::kNewline, "\n");
  }

  static bool line_start(std::string_view code, std::size_t i) { return i == 0 || code[i - 1] == '\n'; }

  // Reads the body of a here-document whose terminator is `tag`, from the
  // line after `from`; returns the body and moves the resume point past
  // the terminator line.
  std::string here_body(std::size_t from, std::string_view tag, bool indented) {
    std::size_t start = std::max(resume_, code_.find('\n', from));
    if (start == std::string_view::npos || start >= code_.size()) {
      resume_ = code_.size();
      return {};
    }
    ++start;
    std::string body;
    std::size_t at = start;
    while (at < code_.size()) {
      std::size_t eol = code_.find('\n', at);
      std::size_t line_end = eol == std::string_view::npos ? code_.size() : eol;
      std::string_view line = code_.substr(at, line_end - at);
      std::string_view trimmed = line;
      if (indented) {
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
          trimmed.remove_prefix(1);
      }
      if (!trimmed.empty() && trimmed.back() == '\r') trimmed.remove_suffix(1);
      if (trimmed == tag || (lang_ == Lang::kPhp && trimmed.starts_with(tag))) {
        resume_ = eol == std::string_view::npos ? code_.size() : eol;
        return body;
      }
      body.append(line);
      body.push_back('\n');
      at = line_end + 1;
    }
    resume_ = code_.size();
    return body;
  }

  // Decodes one escape at code_[i] == '\\'; returns the index after it.
  std::size_t escape(std::size_t i, std::size_t end, std::string& out) {
    if (i + 1 >= end) {
      out.push_back('\\');
      return end;
    }
    char c = code_[i + 1];
    // Escapes whose text the reading does not compute: named characters,
    // Perl's case changes and control characters, Lua's \z.
    static constexpr std::string_view python_unread = "N";
    static constexpr std::string_view perl_unread = "NLUluQEco";
    static constexpr std::string_view ruby_unread = "cCM";
    static constexpr std::string_view lua_unread = "z";
    std::string_view unread = lang_ == Lang::kPython ? python_unread
                              : lang_ == Lang::kPerl ? perl_unread
                              : lang_ == Lang::kRuby ? ruby_unread
                              : lang_ == Lang::kLua  ? lua_unread
                                                     : std::string_view();
    if (unread.find(c) != std::string_view::npos) {
      unread_escape_ = true;
      return i + 2;
    }
    auto digits = [&](std::size_t from, std::size_t max, int base) {
      std::uint32_t value = 0;
      std::size_t n = 0;
      while (n < max && from + n < end) {
        char d = code_[from + n];
        int digit = base == 16 ? hex_digit(d) : (d >= '0' && d <= '9' && d - '0' < base) ? d - '0' : -1;
        if (digit < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
        ++n;
      }
      return std::pair{value, n};
    };
    // The escapes of one character every language reads alike.
    static constexpr std::string_view simple = "ntrabfv";
    static constexpr std::string_view simple_text = "\n\t\r\a\b\f\v";
    if (auto at = simple.find(c); at != std::string_view::npos) {
      out.push_back(simple_text[at]);
      return i + 2;
    }
    switch (c) {
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        auto [value, n] = digits(i + 1, 3, lang_ == Lang::kLua ? 10 : 8);
        if (n == 0) {
          out.push_back(c);
          return i + 2;
        }
        append_code_point(out, value & 0xFF);
        return i + 1 + n;
      }
      case 'x': {
        std::size_t from = i + 2;
        bool braced = from < end && code_[from] == '{';
        auto [value, n] = digits(from + (braced ? 1 : 0), braced ? 8 : 2, 16);
        if (n == 0) {
          out.push_back('x');
          return i + 2;
        }
        append_code_point(out, value);
        return from + n + (braced ? 2 : 0);
      }
      case 'u':
      case 'U': {
        std::size_t from = i + 2;
        bool braced = from < end && code_[from] == '{';
        auto [value, n] = digits(from + (braced ? 1 : 0), braced ? 8 : (c == 'U' ? 8 : 4), 16);
        if (n == 0) {
          out.push_back(c);
          return i + 2;
        }
        append_code_point(out, value);
        return from + n + (braced ? 2 : 0);
      }
      case '\n':
        return i + 2;
      case 'e':
        out.push_back(lang_ == Lang::kPython || lang_ == Lang::kNode ? 'e' : '\x1b');
        if (lang_ == Lang::kPython) out.insert(out.size() - 1, 1, '\\');
        return i + 2;
      case 's':
        if (lang_ == Lang::kRuby) {
          out.push_back(' ');
          return i + 2;
        }
        [[fallthrough]];
      default:
        // Python and PHP keep the backslash of an escape they do not know.
        if (lang_ == Lang::kPython || lang_ == Lang::kPhp) {
          static constexpr std::string_view known = "\\'\"";
          if (known.find(c) == std::string_view::npos && !(lang_ == Lang::kPhp && c == '$')) {
            out.push_back('\\');
          }
          if (lang_ == Lang::kPhp && c == '\'') out.insert(out.size(), 1, '\\');
        }
        out.push_back(c);
        return i + 2;
    }
  }

  // Reads a quoted string from code_[i] (the opening quote) to `close`;
  // `interpolate` for the languages' double-quoted forms. Returns the index
  // after the closing quote.
  std::size_t quoted(std::size_t i, std::size_t end, char open, char close, bool escapes, bool interpolate,
                     StringLiteral& literal, bool raw_escapes = false) {
    return pieces(i + 1, end, open, close, escapes, interpolate, literal, raw_escapes);
  }

  // The pieces of a string from code_[j] to its closing quote.
  std::size_t pieces(std::size_t j, std::size_t end, char open, char close, bool escapes, bool interpolate,
                     StringLiteral& literal, bool raw_escapes) {
    std::string text;
    auto flush = [&] {
      if (!text.empty()) literal.pieces.push_back({false, std::move(text)});
      text.clear();
    };
    int nest = 0;
    while (j < end) {
      char c = code_[j];
      if (c == close && nest == 0) {
        flush();
        return j + 1;
      }
      if (open != close && c == open) ++nest;
      if (open != close && c == close) --nest;
      if (c == '\\' && raw_escapes) {
        // Single-quoted forms: only the quote and the backslash escape.
        if (j + 1 < end && (code_[j + 1] == close || code_[j + 1] == '\\')) {
          text.push_back(code_[j + 1]);
          j += 2;
        } else {
          text.push_back(c);
          ++j;
        }
        continue;
      }
      if (c == '\\' && escapes) {
        j = escape(j, end, text);
        if (unread_escape_) {
          unread_escape_ = false;
          flush();
          literal.pieces.push_back({true, "\x02escape"});
        }
        continue;
      }
      if (interpolate) {
        std::size_t next = interpolation(j, end, close);
        if (next != j) {
          flush();
          literal.pieces.push_back({true, std::string(code_.substr(j, next - j))});
          j = next;
          continue;
        }
      }
      text.push_back(c);
      ++j;
    }
    flush();
    literal.pieces.push_back({true, "\x02unterminated"});
    return end;
  }

  // The end of an interpolated expression starting at code_[j], or j.
  std::size_t interpolation(std::size_t j, std::size_t end, char close) const {
    auto balanced = [&](std::size_t open_at) -> std::size_t {
      char open = code_[open_at];
      char shut = closing_of(open);
      int nest = 0;
      for (std::size_t k = open_at; k < end; ++k) {
        if (code_[k] == open) ++nest;
        if (code_[k] == shut && --nest == 0) return k + 1;
      }
      return end;
    };
    char c = code_[j];
    switch (lang_) {
      case Lang::kPython:
        if (c == '{') {
          if (j + 1 < end && code_[j + 1] == '{') return j;
          return balanced(j);
        }
        return j;
      case Lang::kNode:
        if (c == '$' && j + 1 < end && code_[j + 1] == '{') return balanced(j + 1);
        return j;
      case Lang::kRuby:
        if (c == '#' && j + 1 < end && code_[j + 1] == '{') return balanced(j + 1);
        return j;
      case Lang::kPerl:
      case Lang::kPhp: {
        if (lang_ == Lang::kPhp && c == '{' && j + 1 < end && code_[j + 1] == '$') return balanced(j);
        if (c != '$' && !(lang_ == Lang::kPerl && c == '@')) return j;
        std::size_t k = j + 1;
        if (k < end && code_[k] == '{') return balanced(k);
        if (k >= end || !(name_start(code_[k]) || (lang_ == Lang::kPerl && c == '$' && code_[k] == ':')))
          return j;
        while (k < end && (name_char(code_[k]) || (code_[k] == ':' && k + 1 < end && code_[k + 1] == ':'))) {
          k += code_[k] == ':' ? 2 : 1;
        }
        // Subscripts and methods: $x{…}, $x[…], $x->…
        while (k < end && code_[k] != close) {
          if (code_[k] == '[' || (lang_ == Lang::kPerl && code_[k] == '{')) {
            k = balanced(k);
          } else if (code_.substr(k).starts_with("->") && k + 2 < end &&
                     (name_start(code_[k + 2]) || code_[k + 2] == '[' || code_[k + 2] == '{')) {
            k += 2;
            while (k < end && name_char(code_[k])) ++k;
          } else {
            break;
          }
        }
        return k;
      }
      default:
        return j;
    }
  }

  // Reads a delimited quote-like form of Perl or Ruby from the delimiter at i.
  std::size_t delimited(std::size_t i, std::size_t end, bool interpolate, StringLiteral& literal) {
    char open = code_[i];
    char close = closing_of(open);
    return quoted(i, end, open, close, interpolate, interpolate, literal, !interpolate);
  }

  // Skips a delimited part (regular expressions, tr///); returns the index
  // after it.
  std::size_t skip_delimited(std::size_t i, std::size_t end) {
    StringLiteral ignored;
    return delimited(i, end, false, ignored);
  }

  void scan(std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
      if (resume_ > i && code_[i] == '\n') {
        // The rest of a line that started here-documents.
        i = std::min(resume_, end);
        resume_ = 0;
        continue;
      }
      char c = code_[i];
      std::string_view rest = code_.substr(i, end - i);
      if (c == '\n') {
        newline();
        ++i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++i;
        continue;
      }
      if (c == '\\' && rest.size() > 1 && (rest[1] == '\n' || rest.substr(1).starts_with("\r\n")) &&
          lang_ != Lang::kPerl) {
        i += rest[1] == '\n' ? 2 : 3;
        continue;
      }
      // Comments.
      if (c == '#' && lang_ != Lang::kLua && lang_ != Lang::kNode) {
        std::size_t eol = code_.find('\n', i);
        i = eol == std::string_view::npos || eol > end ? end : eol;
        continue;
      }
      if ((lang_ == Lang::kNode || lang_ == Lang::kPhp) && rest.starts_with("//")) {
        std::size_t eol = code_.find('\n', i);
        i = eol == std::string_view::npos || eol > end ? end : eol;
        continue;
      }
      if ((lang_ == Lang::kNode || lang_ == Lang::kPhp) && rest.starts_with("/*")) {
        std::size_t close = code_.find("*/", i + 2);
        i = close == std::string_view::npos || close > end ? end : close + 2;
        continue;
      }
      if (lang_ == Lang::kNode && rest.starts_with("#!") && i == 0) {
        std::size_t eol = code_.find('\n', i);
        i = eol == std::string_view::npos || eol > end ? end : eol;
        continue;
      }
      if (lang_ == Lang::kLua && rest.starts_with("--")) {
        std::size_t level = long_bracket(i + 2, end);
        if (level != std::string_view::npos) {
          i = long_bracket_end(i + 2, end, level);
        } else {
          std::size_t eol = code_.find('\n', i);
          i = eol == std::string_view::npos || eol > end ? end : eol;
        }
        continue;
      }
      if (lang_ == Lang::kPerl && c == '=' && line_start(code_, i) && rest.size() > 1 &&
          name_start(rest[1])) {
        // POD runs to a line "=cut".
        std::size_t cut = code_.find("\n=cut", i);
        if (cut == std::string_view::npos || cut > end) return;
        std::size_t eol = code_.find('\n', cut + 1);
        i = eol == std::string_view::npos || eol > end ? end : eol;
        continue;
      }
      if (lang_ == Lang::kRuby && rest.starts_with("=begin") && line_start(code_, i)) {
        std::size_t stop = code_.find("\n=end", i);
        if (stop == std::string_view::npos || stop > end) return;
        i = stop + 5;
        continue;
      }
      if ((lang_ == Lang::kPerl || lang_ == Lang::kRuby) && line_start(code_, i) &&
          (rest.starts_with("__END__") || rest.starts_with("__DATA__"))) {
        return;
      }
      if (std::isdigit(static_cast<unsigned char>(c))) {
        std::size_t j = i;
        while (j < end && (name_char(code_[j]) || code_[j] == '.')) {
          if (code_[j] == '.' && j + 1 < end && code_[j + 1] == '.') break;
          ++j;
        }
        push(Token::kNumber, code_.substr(i, j - i));
        i = j;
        continue;
      }
      if (std::size_t next = special(i, end); next != i) {
        i = next;
        continue;
      }
      if (name_start(c)) {
        std::size_t j = i;
        while (j < end && (name_char(code_[j]) || (lang_ == Lang::kPerl && code_[j] == ':' && j + 2 < end &&
                                                   code_[j + 1] == ':' && name_start(code_[j + 2])))) {
          j += code_[j] == ':' ? 2 : 1;
        }
        // Ruby's methods may end in ? or !.
        if (lang_ == Lang::kRuby && j < end && (code_[j] == '!' || code_[j] == '?') &&
            !(j + 1 < end && code_[j + 1] == '=')) {
          ++j;
        }
        push(Token::kName, code_.substr(i, j - i));
        i = j;
        continue;
      }
      // Operators: the longest known.
      static constexpr std::array<std::string_view, 40> operators = {
          "<<=", ">>=", "**=", "//=", "...", "===", "!==", "||=", "&&=", "<=>", "|&", "=>", "->", "::",
          "==",  "!=",  "<=",  ">=",  "+=",  "-=",  "*=",  "/=",  ".=",  "%=",  "|=", "&=", "^=", ":=",
          "=~",  "!~",  "&&",  "||",  "..",  "++",  "--",  "<<",  ">>",  "**",  "//", "~="};
      std::string_view op = code_.substr(i, 1);
      for (auto candidate : operators) {
        if (candidate[0] == c && rest.starts_with(candidate)) {
          op = candidate;
          break;
        }
      }
      if (op == "//" && lang_ != Lang::kPython && lang_ != Lang::kPerl) op = "/";
      if (op.size() == 1) {
        if (c == '(' || c == '[' || (c == '{' && braces_are_brackets())) {
          if (++depth_ > kMaxNesting) too_deep_ = true;
        } else if (c == ')' || c == ']' || (c == '}' && braces_are_brackets())) {
          if (depth_ > 0) --depth_;
        }
      }
      push_op(op);
      i += op.size();
    }
  }

  // Lua long brackets: the level of "[==[" at i, or npos.
  std::size_t long_bracket(std::size_t i, std::size_t end) const {
    if (i >= end || code_[i] != '[') return std::string_view::npos;
    std::size_t j = i + 1;
    while (j < end && code_[j] == '=') ++j;
    if (j < end && code_[j] == '[') return j - i - 1;
    return std::string_view::npos;
  }
  std::size_t long_bracket_end(std::size_t i, std::size_t end, std::size_t level) const {
    std::string close = "]" + std::string(level, '=') + "]";
    std::size_t at = code_.find(close, i);
    return at == std::string_view::npos || at > end ? end : at + close.size();
  }

  // Strings, regular expressions and variables of each language; returns i
  // when there is none at i.
  std::size_t special(std::size_t i, std::size_t end) {
    char c = code_[i];
    std::string_view rest = code_.substr(i, end - i);
    StringLiteral literal;
    auto push_string = [&](StringLiteral lit) {
      push(Token::kString, rest.substr(0, 1), add_literal(std::move(lit)));
    };
    switch (lang_) {
      case Lang::kPython: {
        // Prefixes r, b, u, f and their pairs.
        std::size_t j = i;
        bool raw = false;
        bool format = false;
        while (j < end && j - i < 2 &&
               std::string_view("rRbBuUfF").find(code_[j]) != std::string_view::npos) {
          raw |= code_[j] == 'r' || code_[j] == 'R';
          format |= code_[j] == 'f' || code_[j] == 'F';
          ++j;
        }
        if (j >= end || (code_[j] != '\'' && code_[j] != '"')) return i;
        if (j > i && i > 0 && name_char(code_[i - 1])) return i;
        char quote = code_[j];
        std::string_view from = code_.substr(j, end - j);
        std::string triple(3, quote);
        if (from.starts_with(triple)) {
          std::size_t close = code_.find(triple, j + 3);
          std::size_t stop = close == std::string_view::npos || close > end ? end : close;
          // Read the inside as a string closed by the triple quote.
          StringLiteral lit;
          quoted_python(j + 2, stop, raw, format, lit);
          push_string(std::move(lit));
          return stop == end ? end : stop + 3;
        }
        std::size_t eol = code_.find('\n', j + 1);
        std::size_t stop = j + 1;
        // The closing quote: the first unescaped one on the line.
        while (stop < end && code_[stop] != quote && code_[stop] != '\n') stop += code_[stop] == '\\' ? 2 : 1;
        stop = std::min(stop, end);
        (void)eol;
        StringLiteral lit;
        quoted_python(j, stop, raw, format, lit);
        push_string(std::move(lit));
        return stop >= end ? end : stop + 1;
      }
      case Lang::kNode:
        if (c == '\'' || c == '"') {
          std::size_t next = quoted(i, end, c, c, true, false, literal);
          push_string(std::move(literal));
          return next;
        }
        if (c == '`') {
          std::size_t next = quoted(i, end, c, c, true, true, literal);
          push_string(std::move(literal));
          return next;
        }
        if (c == '/' && !after_operand() && !rest.starts_with("//") && !rest.starts_with("/*"))
          return regex(i, end);
        return i;
      case Lang::kRuby:
        if (c == '\'') {
          std::size_t next = quoted(i, end, c, c, false, false, literal, true);
          push_string(std::move(literal));
          return next;
        }
        if (c == '"' || c == '`') {
          literal.command = c == '`';
          std::size_t next = quoted(i, end, c, c, true, true, literal);
          push_string(std::move(literal));
          return next;
        }
        if (c == ':' && rest.size() > 1 && name_start(rest[1]) && !after_operand()) {
          std::size_t j = i + 1;
          while (j < end && name_char(code_[j])) ++j;
          literal.pieces.push_back({false, std::string(code_.substr(i + 1, j - i - 1))});
          push_string(std::move(literal));
          return j;
        }
        if (c == '%' && !after_operand() && rest.size() > 2) {
          std::size_t j = i + 1;
          char kind = 'Q';
          if (std::isalpha(static_cast<unsigned char>(code_[j]))) kind = code_[j++];
          if (j >= end || name_char(code_[j]) || code_[j] == ' ' || code_[j] == '\n') return i;
          if (kind == 'r') {
            std::size_t next = skip_delimited(j, end);
            push(Token::kPattern, code_.substr(i, next - i));
            return next;
          }
          bool interpolate = kind == 'Q' || kind == 'W' || kind == 'x' || kind == 'I';
          literal.command = kind == 'x';
          literal.words = kind == 'w' || kind == 'W' || kind == 'i' || kind == 'I';
          std::size_t next = delimited(j, end, interpolate, literal);
          push_string(std::move(literal));
          return next;
        }
        if (rest.starts_with("<<") && rest.size() > 2 &&
            (rest[2] == '~' || rest[2] == '-' || rest[2] == '\'' || rest[2] == '"' ||
             std::isupper(static_cast<unsigned char>(rest[2])))) {
          return here_doc(i, end, 2);
        }
        if (c == '/' && !after_operand()) return regex(i, end);
        if ((c == '@' || c == '$') && rest.size() > 1 && (name_start(rest[1]) || rest[1] == '@')) {
          std::size_t j = i + 1;
          while (j < end && (name_char(code_[j]) || code_[j] == '@')) ++j;
          push(Token::kName, code_.substr(i, j - i));
          return j;
        }
        return i;
      case Lang::kPerl:
        return perl_special(i, end);
      case Lang::kPhp:
        if (c == '\'') {
          std::size_t next = quoted(i, end, c, c, false, false, literal, true);
          push_string(std::move(literal));
          return next;
        }
        if (c == '"' || c == '`') {
          literal.command = c == '`';
          std::size_t next = quoted(i, end, c, c, true, true, literal);
          push_string(std::move(literal));
          return next;
        }
        if (rest.starts_with("<<<")) return here_doc(i, end, 3);
        if (c == '$' && rest.size() > 1 && (name_start(rest[1]) || rest[1] == '$')) {
          std::size_t j = i + 1;
          while (j < end && (name_char(code_[j]) || code_[j] == '$')) ++j;
          push(Token::kVar, code_.substr(i, j - i));
          return j;
        }
        return i;
      case Lang::kLua:
        if (c == '\'' || c == '"') {
          std::size_t next = quoted(i, end, c, c, true, false, literal);
          push_string(std::move(literal));
          return next;
        }
        if (std::size_t level = long_bracket(i, end); level != std::string_view::npos) {
          std::size_t body = i + level + 2;
          if (body < end && code_[body] == '\n') ++body;
          std::size_t stop = long_bracket_end(i, end, level);
          std::size_t close = stop == end ? end : stop - level - 2;
          literal.pieces.push_back({false, std::string(code_.substr(body, close > body ? close - body : 0))});
          push_string(std::move(literal));
          return stop;
        }
        return i;
      case Lang::kAwk:
        if (c == '"') {
          std::size_t next = quoted(i, end, c, c, true, false, literal);
          push_string(std::move(literal));
          return next;
        }
        if (c == '/' && !after_operand()) return regex(i, end);
        return i;
      case Lang::kTcl:
        return i;
    }
    return i;
  }

  void quoted_python(std::size_t open, std::size_t close, bool raw, bool format, StringLiteral& literal) {
    std::string text;
    auto flush = [&] {
      if (!text.empty()) literal.pieces.push_back({false, std::move(text)});
      text.clear();
    };
    std::size_t j = open + 1;
    while (j < close) {
      char c = code_[j];
      if (c == '\\' && !raw) {
        j = escape(j, close, text);
        if (unread_escape_) {
          unread_escape_ = false;
          flush();
          literal.pieces.push_back({true, "\x02escape"});
        }
        continue;
      }
      if (format && (c == '{' || c == '}')) {
        if (j + 1 < close && code_[j + 1] == c) {
          text.push_back(c);
          j += 2;
          continue;
        }
        if (c == '{') {
          int nest = 0;
          std::size_t k = j;
          for (; k < close; ++k) {
            if (code_[k] == '{') ++nest;
            if (code_[k] == '}' && --nest == 0) break;
          }
          flush();
          literal.pieces.push_back({true, std::string(code_.substr(j, std::min(k + 1, close) - j))});
          j = k + 1;
          continue;
        }
      }
      text.push_back(c);
      ++j;
    }
    flush();
  }

  std::size_t regex(std::size_t i, std::size_t end) {
    std::size_t j = i + 1;
    bool in_class = false;
    while (j < end && code_[j] != '\n') {
      char c = code_[j];
      if (c == '\\') {
        j += 2;
        continue;
      }
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      if (c == '/' && !in_class) break;
      ++j;
    }
    if (j >= end || code_[j] != '/') {
      // Not a regular expression after all: a division.
      push_op("/");
      return i + 1;
    }
    ++j;
    while (j < end && std::isalpha(static_cast<unsigned char>(code_[j]))) ++j;
    push(Token::kPattern, code_.substr(i, j - i));
    return j;
  }

  // Here-documents: `<<~TAG`, `<<"TAG"`, `<<'TAG'` (Perl, Ruby) and
  // `<<<TAG`, `<<<'TAG'` (PHP). `marker` is the length of the "<<".
  std::size_t here_doc(std::size_t i, std::size_t end, std::size_t marker) {
    std::size_t j = i + marker;
    bool indented = false;
    if (j < end && (code_[j] == '~' || code_[j] == '-')) {
      indented = true;
      ++j;
    }
    while (lang_ == Lang::kPhp && j < end && code_[j] == ' ') ++j;
    bool interpolate = true;
    char quote = 0;
    if (j < end && (code_[j] == '\'' || code_[j] == '"' || code_[j] == '`')) {
      quote = code_[j];
      interpolate = quote != '\'';
      ++j;
    }
    std::size_t tag_start = j;
    while (j < end && name_char(code_[j])) ++j;
    if (j == tag_start) return i;
    std::string_view tag = code_.substr(tag_start, j - tag_start);
    if (quote) {
      if (j >= end || code_[j] != quote) return i;
      ++j;
    }
    if (lang_ == Lang::kPhp) indented = true;
    std::string body = here_body(i, tag, indented);
    StringLiteral literal;
    literal.command = quote == '`';
    if (interpolate) {
      // Read the body as a double-quoted string of its own, whose quote
      // never closes.
      Tokenizer inner(lang_, body);
      inner.pieces(0, body.size(), '\0', '\0', true, true, literal, false);
      if (!literal.pieces.empty() && literal.pieces.back().code &&
          literal.pieces.back().text.starts_with('\x02')) {
        literal.pieces.pop_back();
      }
    } else {
      literal.pieces.push_back({false, std::move(body)});
    }
    push(Token::kString, code_.substr(i, 1), add_literal(std::move(literal)));
    return j;
  }

  std::size_t perl_special(std::size_t i, std::size_t end) {
    char c = code_[i];
    std::string_view rest = code_.substr(i, end - i);
    StringLiteral literal;
    auto push_string = [&](StringLiteral lit) {
      push(Token::kString, rest.substr(0, 1), add_literal(std::move(lit)));
    };
    if (c == '\'') {
      std::size_t next = quoted(i, end, c, c, false, false, literal, true);
      push_string(std::move(literal));
      return next;
    }
    if (c == '"' || c == '`') {
      literal.command = c == '`';
      std::size_t next = quoted(i, end, c, c, true, true, literal);
      push_string(std::move(literal));
      return next;
    }
    if (rest.starts_with("<<") && rest.size() > 2 &&
        (rest[2] == '~' || rest[2] == '"' || rest[2] == '\'' ||
         std::isupper(static_cast<unsigned char>(rest[2])))) {
      std::size_t next = here_doc(i, end, 2);
      if (next != i) return next;
    }
    // Variables: $name, @name, %name, $::name, ${…} and the special ones.
    if ((c == '$' || c == '@' || (c == '%' && !after_operand())) && rest.size() > 1) {
      std::size_t j = i + 1;
      if (c == '$' && rest[1] == '#') ++j;  // $#array
      if (j < end && (name_start(code_[j]) || code_[j] == ':')) {
        while (j < end && (name_char(code_[j]) || (code_[j] == ':' && j + 1 < end && code_[j + 1] == ':'))) {
          j += code_[j] == ':' ? 2 : 1;
        }
        push(Token::kVar, code_.substr(i, j - i));
        return j;
      }
      if (c == '$' && j < end &&
          std::string_view("_0123456789!@&;/\\,.").find(code_[j]) != std::string_view::npos) {
        push(Token::kVar, code_.substr(i, 2));
        return i + 2;
      }
      return i;
    }
    // Quote-like forms: q qq qw qx m qr s tr y.
    // (-s and the like are file tests.)
    if (name_start(c) && !(i > 0 && (name_char(code_[i - 1]) || code_[i - 1] == '$' || code_[i - 1] == '@' ||
                                     code_[i - 1] == '%' || code_[i - 1] == '&' || code_[i - 1] == '-'))) {
      std::size_t j = i;
      while (j < end && name_char(code_[j])) ++j;
      std::string_view word = code_.substr(i, j - i);
      static const std::unordered_set<std::string_view> quote_like = {"q",  "qq", "qw", "qx", "m",
                                                                      "qr", "s",  "tr", "y"};
      if (!quote_like.contains(word)) return i;
      std::size_t k = j;
      while (k < end && (code_[k] == ' ' || code_[k] == '\t')) ++k;
      if (k >= end || name_char(code_[k]) || code_[k] == ',' || code_[k] == ';' || code_[k] == ')' ||
          code_[k] == '=' || code_[k] == '\n' || (code_[k] == '}' && k == j)) {
        return i;
      }
      if (tokens_->size() > 0 && tokens_->back().kind == Token::kOp && tokens_->back().text == "->") return i;
      if (word == "q" || word == "qq" || word == "qw" || word == "qx") {
        literal.words = word == "qw";
        literal.command = word == "qx";
        bool interpolate = word == "qq" || (word == "qx" && code_[k] != '\'');
        std::size_t next = delimited(k, end, interpolate, literal);
        push_string(std::move(literal));
        return next;
      }
      std::size_t next = skip_delimited(k, end);
      if (word == "s" || word == "tr" || word == "y") {
        // The replacement: a second part, with its own delimiters when the
        // first were brackets.
        std::size_t second = next - 1;
        if (closing_of(code_[k]) != code_[k]) {
          std::size_t m = next;
          while (m < end && std::isspace(static_cast<unsigned char>(code_[m]))) ++m;
          if (m < end) next = skip_delimited(m, end);
        } else {
          StringLiteral ignored;
          next = quoted(second, end, code_[k], code_[k], false, false, ignored);
        }
        std::size_t flags = next;
        while (flags < end && std::isalpha(static_cast<unsigned char>(code_[flags]))) ++flags;
        if (word == "s" && code_.substr(next, flags - next).find('e') != std::string_view::npos) {
          // s///e runs its replacement as code.
          push(Token::kName, "\x02eval");
        }
        next = flags;
      } else {
        while (next < end && std::isalpha(static_cast<unsigned char>(code_[next]))) ++next;
      }
      push(Token::kPattern, code_.substr(i, next - i));
      return next;
    }
    if (c == '/' && !after_operand() && !rest.starts_with("//")) return regex(i, end);
    return i;
  }

  bool match_brackets() {
    std::vector<std::uint32_t> open;
    auto& tokens = *tokens_;
    for (std::uint32_t k = 0; k < tokens.size(); ++k) {
      tokens[k].match = static_cast<std::uint32_t>(tokens.size());
      if (tokens[k].kind != Token::kOp || tokens[k].text.size() != 1) continue;
      char c = tokens[k].text[0];
      if (c == '(' || c == '[' || c == '{') {
        open.push_back(k);
        if (open.size() > static_cast<std::size_t>(kMaxNesting)) too_deep_ = true;
      } else if (c == ')' || c == ']' || c == '}') {
        // Close the nearest opening of the same kind; unbalanced ones stay
        // unmatched.
        for (std::size_t n = open.size(); n > 0 && open.size() - n < 8; --n) {
          if (closing_of(tokens[open[n - 1]].text[0]) == c) {
            tokens[open[n - 1]].match = k;
            tokens[k].match = open[n - 1];
            open.resize(n - 1);
            break;
          }
        }
      }
    }
    return !too_deep_;
  }

  Lang lang_;
  std::string_view code_;
  std::vector<Token>* tokens_ = nullptr;
  std::vector<StringLiteral>* literals_ = nullptr;
  int depth_ = 0;
  bool too_deep_ = false;
  std::size_t resume_ = 0;
  bool unread_escape_ = false;  // set by escape() for an escape it does not compute
};

// ---------------------------------------------------------------------------
// The reading of one code text of a C-like language.

struct Code {
  std::vector<Token> tokens;
  std::vector<StringLiteral> literals;
};

// What a call does with its arguments.
enum class Act : std::uint8_t {
  kShell,           // runs its first argument as a shell text
  kShellOrArgv,     // one word: a shell text; more: a program and its arguments
  kSubprocess,      // Python's subprocess: a list, or a string with shell=True
  kExecL,           // os.execl*(path, arg0, args…)
  kExecV,           // os.execv*(path, argv)
  kSpawnL,          // os.spawnl*(mode, path, arg0, args…)
  kSpawnV,          // os.spawnv*(mode, path, argv)
  kPosixSpawn,      // os.posix_spawn(path, argv, env)
  kArgvOrProgram,   // a list: the words; a string: the program
  kArgs,            // every argument is a word
  kRemoveTree,      // rm -r of each argument
  kRemove,          // rm of each argument
  kRmdir,           // rmdir of each argument
  kKillPidSignal,   // kill(pid, signal)
  kKillGroup,       // killpg(group, signal)
  kKillSignalPids,  // kill(signal, pids…)
  kNodeKill,        // process.kill(pid, signal = TERM)
  kNodeSpawn,       // spawn(command, [args], [options])
  kNodeExecFile,    // execFile(file, [args], [options])
  kNodeFork,        // fork(module, [args])
  kNodeRemove,      // fs.rm(path, {recursive})
  kNodeRmdir,       // fs.rmdir(path, {recursive})
  kPerlOpen,        // open(handle, mode, command…) and open(handle, "cmd |")
  kPerlOpen3,       // open3(in, out, err, command…)
  kRubyOpen,        // open("|cmd")
  kProcOpen,        // proc_open(string or array, …), IO.popen(string or array, mode)
  kPcntlExec,       // pcntl_exec(path, args)
  kEval,            // code given as text: read when literal
  kChdir,           // changes the working folder
  kSend,            // Ruby\'s send(name, …): unknown unless the name is a harmless literal
  kUnknown,         // anything through it may run: unknown
};

struct CallEntry {
  std::string_view name;
  Act act;
};

// The calls each language reads, by the name they resolve to.
const std::unordered_map<std::string_view, Act>& calls_of(Lang lang) {
  static const auto make = [](std::initializer_list<CallEntry> entries) {
    std::unordered_map<std::string_view, Act> map;
    for (const auto& entry : entries) map.emplace(entry.name, entry.act);
    return map;
  };
  static const auto python = make({
      {"os.system", Act::kShell},
      {"os.popen", Act::kShell},
      {"subprocess.getoutput", Act::kShell},
      {"subprocess.getstatusoutput", Act::kShell},
      {"commands.getoutput", Act::kShell},
      {"commands.getstatusoutput", Act::kShell},
      {"asyncio.create_subprocess_shell", Act::kShell},
      {"subprocess.run", Act::kSubprocess},
      {"subprocess.call", Act::kSubprocess},
      {"subprocess.check_call", Act::kSubprocess},
      {"subprocess.check_output", Act::kSubprocess},
      {"subprocess.Popen", Act::kSubprocess},
      {"os.execl", Act::kExecL},
      {"os.execle", Act::kExecL},
      {"os.execlp", Act::kExecL},
      {"os.execlpe", Act::kExecL},
      {"os.execv", Act::kExecV},
      {"os.execve", Act::kExecV},
      {"os.execvp", Act::kExecV},
      {"os.execvpe", Act::kExecV},
      {"os.spawnl", Act::kSpawnL},
      {"os.spawnle", Act::kSpawnL},
      {"os.spawnlp", Act::kSpawnL},
      {"os.spawnlpe", Act::kSpawnL},
      {"os.spawnv", Act::kSpawnV},
      {"os.spawnve", Act::kSpawnV},
      {"os.spawnvp", Act::kSpawnV},
      {"os.spawnvpe", Act::kSpawnV},
      {"os.posix_spawn", Act::kPosixSpawn},
      {"os.posix_spawnp", Act::kPosixSpawn},
      {"pty.spawn", Act::kArgvOrProgram},
      {"asyncio.create_subprocess_exec", Act::kArgs},
      {"os.kill", Act::kKillPidSignal},
      {"os.killpg", Act::kKillGroup},
      {"shutil.rmtree", Act::kRemoveTree},
      {"os.remove", Act::kRemove},
      {"os.unlink", Act::kRemove},
      {"os.rmdir", Act::kRmdir},
      {"os.removedirs", Act::kRmdir},
      {"eval", Act::kEval},
      {"exec", Act::kEval},
      {"compile", Act::kUnknown},
      {"os.chdir", Act::kChdir},
      {"os.fchdir", Act::kUnknown},
      {"os.startfile", Act::kUnknown},
      {"__import__", Act::kUnknown},
      {"importlib.import_module", Act::kUnknown},
      {"importlib.__import__", Act::kUnknown},
      {"runpy.run_path", Act::kUnknown},
      {"runpy.run_module", Act::kUnknown},
  });
  static const auto perl = make({
      {"system", Act::kShellOrArgv},
      {"exec", Act::kShellOrArgv},
      {"readpipe", Act::kShell},
      {"kill", Act::kKillSignalPids},
      {"unlink", Act::kRemove},
      {"rmdir", Act::kRmdir},
      {"rmtree", Act::kRemoveTree},
      {"remove_tree", Act::kRemoveTree},
      {"File::Path::rmtree", Act::kRemoveTree},
      {"File::Path::remove_tree", Act::kRemoveTree},
      {"open", Act::kPerlOpen},
      {"open3", Act::kPerlOpen3},
      {"open2", Act::kPerlOpen3},
      {"IPC::Open3::open3", Act::kPerlOpen3},
      {"IPC::Open2::open2", Act::kPerlOpen3},
      {"eval", Act::kEval},
      {"chdir", Act::kChdir},
      {"syscall", Act::kUnknown},
      {"\x02eval", Act::kUnknown},
  });
  static const auto node = make({
      {"child_process.exec", Act::kShell},
      {"child_process.execSync", Act::kShell},
      {"child_process.spawn", Act::kNodeSpawn},
      {"child_process.spawnSync", Act::kNodeSpawn},
      {"child_process.execFile", Act::kNodeExecFile},
      {"child_process.execFileSync", Act::kNodeExecFile},
      {"child_process.fork", Act::kNodeFork},
      {"fs.rm", Act::kNodeRemove},
      {"fs.rmSync", Act::kNodeRemove},
      {"fs.promises.rm", Act::kNodeRemove},
      {"fs.rmdir", Act::kNodeRmdir},
      {"fs.rmdirSync", Act::kNodeRmdir},
      {"fs.promises.rmdir", Act::kNodeRmdir},
      {"fs.unlink", Act::kRemove},
      {"fs.unlinkSync", Act::kRemove},
      {"fs.promises.unlink", Act::kRemove},
      // The packages that remove trees.
      {"fs-extra.remove", Act::kRemoveTree},
      {"fs-extra.removeSync", Act::kRemoveTree},
      {"fs-extra.emptyDir", Act::kRemoveTree},
      {"fs-extra.emptyDirSync", Act::kRemoveTree},
      {"rimraf", Act::kRemoveTree},
      {"rimraf.sync", Act::kRemoveTree},
      {"rimraf.rimraf", Act::kRemoveTree},
      {"rimraf.rimrafSync", Act::kRemoveTree},
      {"process.kill", Act::kNodeKill},
      {"process.chdir", Act::kChdir},
      {"process.binding", Act::kUnknown},
      {"process.dlopen", Act::kUnknown},
      {"process.mainModule", Act::kUnknown},
      {"module.require", Act::kUnknown},
      {"eval", Act::kEval},
      {"Function", Act::kUnknown},
      {"vm", Act::kUnknown},
  });
  static const auto ruby = make({
      {"system", Act::kShellOrArgv},
      {"exec", Act::kShellOrArgv},
      {"spawn", Act::kShellOrArgv},
      {"Kernel.system", Act::kShellOrArgv},
      {"Kernel.exec", Act::kShellOrArgv},
      {"Kernel.spawn", Act::kShellOrArgv},
      {"Process.spawn", Act::kShellOrArgv},
      {"Process.exec", Act::kShellOrArgv},
      {"IO.popen", Act::kProcOpen},
      {"Open3.capture2", Act::kShellOrArgv},
      {"Open3.capture2e", Act::kShellOrArgv},
      {"Open3.capture3", Act::kShellOrArgv},
      {"Open3.popen2", Act::kShellOrArgv},
      {"Open3.popen2e", Act::kShellOrArgv},
      {"Open3.popen3", Act::kShellOrArgv},
      {"Open3.pipeline", Act::kUnknown},
      {"Open3.pipeline_r", Act::kUnknown},
      {"Open3.pipeline_w", Act::kUnknown},
      {"open", Act::kRubyOpen},
      {"Kernel.open", Act::kRubyOpen},
      {"FileUtils.rm_rf", Act::kRemoveTree},
      {"FileUtils.rm_r", Act::kRemoveTree},
      {"FileUtils.rmtree", Act::kRemoveTree},
      {"FileUtils.remove_dir", Act::kRemoveTree},
      {"FileUtils.remove_entry", Act::kRemoveTree},
      {"FileUtils.remove_entry_secure", Act::kRemoveTree},
      {"FileUtils.rm", Act::kRemove},
      {"FileUtils.rm_f", Act::kRemove},
      {"FileUtils.remove", Act::kRemove},
      {"FileUtils.remove_file", Act::kRemove},
      {"FileUtils.safe_unlink", Act::kRemove},
      {"FileUtils.rmdir", Act::kRmdir},
      {"File.delete", Act::kRemove},
      {"File.unlink", Act::kRemove},
      {"Dir.delete", Act::kRmdir},
      {"Dir.rmdir", Act::kRmdir},
      {"Dir.unlink", Act::kRmdir},
      {"Process.kill", Act::kKillSignalPids},
      {"Dir.chdir", Act::kChdir},
      {"eval", Act::kEval},
      {"Kernel.eval", Act::kEval},
      {"instance_eval", Act::kUnknown},
      {"class_eval", Act::kUnknown},
      {"module_eval", Act::kUnknown},
      {"send", Act::kSend},
      {"public_send", Act::kSend},
      {"__send__", Act::kSend},
      {"syscall", Act::kUnknown},
      {"Kernel.syscall", Act::kUnknown},
  });
  static const auto php = make({
      {"system", Act::kShell},
      {"exec", Act::kShell},
      {"shell_exec", Act::kShell},
      {"passthru", Act::kShell},
      {"popen", Act::kShell},
      {"proc_open", Act::kProcOpen},
      {"pcntl_exec", Act::kPcntlExec},
      {"unlink", Act::kRemove},
      {"rmdir", Act::kRmdir},
      {"posix_kill", Act::kKillPidSignal},
      {"chdir", Act::kChdir},
      {"eval", Act::kEval},
      {"assert", Act::kUnknown},
      {"create_function", Act::kUnknown},
      {"call_user_func", Act::kUnknown},
      {"call_user_func_array", Act::kUnknown},
      {"forward_static_call", Act::kUnknown},
      {"forward_static_call_array", Act::kUnknown},
      {"array_map", Act::kUnknown},
      {"array_walk", Act::kUnknown},
      {"array_filter", Act::kUnknown},
      {"usort", Act::kUnknown},
      {"register_shutdown_function", Act::kUnknown},
      {"ReflectionFunction", Act::kUnknown},
      {"FFI", Act::kUnknown},
  });
  static const auto lua = make({
      {"os.execute", Act::kShell},
      {"io.popen", Act::kShell},
      {"os.remove", Act::kRemove},
      {"load", Act::kEval},
      {"loadstring", Act::kEval},
      {"dofile", Act::kUnknown},
      {"loadfile", Act::kUnknown},
      {"package.loadlib", Act::kUnknown},
      {"lfs.chdir", Act::kChdir},
      {"lfs.rmdir", Act::kRmdir},
  });
  static const auto awk = make({
      {"system", Act::kShell},
  });
  static const std::array<const std::unordered_map<std::string_view, Act>*, 8> tables = {
      &python, &perl, &node, &ruby, &php, &lua, &awk, &awk};
  return *tables[static_cast<std::size_t>(lang)];
}

// Names that run, delete or kill in a way the reading may not see when
// they appear other than in a call it read: any such name left over makes
// the code unknown.
const std::unordered_set<std::string_view>& danger_names(Lang lang) {
  static const std::unordered_set<std::string_view> python = {"system",
                                                              "popen",
                                                              "execl",
                                                              "execle",
                                                              "execlp",
                                                              "execlpe",
                                                              "execv",
                                                              "execve",
                                                              "execvp",
                                                              "execvpe",
                                                              "spawnl",
                                                              "spawnle",
                                                              "spawnlp",
                                                              "spawnlpe",
                                                              "spawnv",
                                                              "spawnve",
                                                              "spawnvp",
                                                              "spawnvpe",
                                                              "posix_spawn",
                                                              "posix_spawnp",
                                                              "rmtree",
                                                              "getoutput",
                                                              "getstatusoutput",
                                                              "check_output",
                                                              "check_call",
                                                              "Popen",
                                                              "killpg",
                                                              "create_subprocess_exec",
                                                              "create_subprocess_shell",
                                                              "removedirs",
                                                              "__import__",
                                                              "import_module",
                                                              "exec",
                                                              "eval",
                                                              "compile",
                                                              "startfile",
                                                              "ctypes",
                                                              "cffi",
                                                              "pexpect",
                                                              "plumbum",
                                                              "sh",
                                                              "fabric",
                                                              "invoke",
                                                              "runpy",
                                                              "__builtins__",
                                                              "builtins"};
  static const std::unordered_set<std::string_view> perl = {
      "system",   "exec",  "kill",  "unlink", "rmdir",   "rmtree",  "remove_tree",
      "readpipe", "open3", "open2", "eval",   "syscall", "\x02eval"};
  static const std::unordered_set<std::string_view> node = {
      "child_process", "execSync",     "spawnSync", "execFileSync", "execFile",
      "spawn",         "rmSync",       "rmdirSync", "unlinkSync",   "eval",
      "Function",      "binding",      "dlopen",    "mainModule",   "vm",
      "removeSync",    "emptyDirSync", "rimraf",    "rimrafSync"};
  static const std::unordered_set<std::string_view> ruby = {"system",
                                                            "exec",
                                                            "spawn",
                                                            "popen",
                                                            "popen2",
                                                            "popen2e",
                                                            "popen3",
                                                            "capture2",
                                                            "capture2e",
                                                            "capture3",
                                                            "pipeline",
                                                            "pipeline_r",
                                                            "pipeline_w",
                                                            "rm_rf",
                                                            "rm_r",
                                                            "rmtree",
                                                            "remove_dir",
                                                            "remove_entry",
                                                            "remove_entry_secure",
                                                            "rm_f",
                                                            "safe_unlink",
                                                            "eval",
                                                            "instance_eval",
                                                            "class_eval",
                                                            "module_eval",
                                                            "send",
                                                            "public_send",
                                                            "__send__",
                                                            "syscall",
                                                            "Open3"};
  static const std::unordered_set<std::string_view> php = {"system",
                                                           "exec",
                                                           "shell_exec",
                                                           "passthru",
                                                           "popen",
                                                           "proc_open",
                                                           "pcntl_exec",
                                                           "unlink",
                                                           "rmdir",
                                                           "posix_kill",
                                                           "eval",
                                                           "assert",
                                                           "create_function",
                                                           "call_user_func",
                                                           "call_user_func_array",
                                                           "forward_static_call",
                                                           "forward_static_call_array",
                                                           "ReflectionFunction",
                                                           "FFI"};
  // exec, spawn and kill: the posix modules' calls.
  static const std::unordered_set<std::string_view> lua = {
      "execute", "popen", "load", "loadstring", "dofile", "loadfile", "loadlib", "exec", "spawn", "kill"};
  static const std::unordered_set<std::string_view> awk = {"system"};
  static const std::array<const std::unordered_set<std::string_view>*, 8> tables = {
      &python, &perl, &node, &ruby, &php, &lua, &awk, &awk};
  return *tables[static_cast<std::size_t>(lang)];
}

// Programs a shell text piped into runs as commands.
bool is_shell_program(std::string_view command) {
  std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  command.remove_prefix(start);
  std::string_view word = command.substr(0, command.find_first_of(" \t"));
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  static const std::unordered_set<std::string_view> shells = {"sh",  "bash", "dash", "zsh",  "ksh",    "mksh",
                                                              "ash", "csh",  "tcsh", "fish", "busybox"};
  return shells.contains(word);
}

bool is_interpreter_program(std::string_view command) {
  std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  command.remove_prefix(start);
  std::string_view word = command.substr(0, command.find_first_of(" \t"));
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return language_of(word).has_value() || word == "xargs" || word == "env";
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Whether a part the text does not show (an unknown piece, where the
// filter spliced a value it cannot read into the code) stands where a
// statement begins: first, or after ";", a line break, "{" or "}". There
// it is code the reading cannot see; elsewhere it is an operand.
bool unshown_statement(const std::vector<Token>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != Token::kOp || tokens[i].text != kUnknownPiece) continue;
    if (i == 0 || tokens[i - 1].kind == Token::kNewline) return true;
    const Token& before = tokens[i - 1];
    if (before.kind == Token::kOp && (before.text == ";" || before.text == "{" || before.text == "}"))
      return true;
  }
  return false;
}

class Reader {
 public:
  Reader(Lang lang, const CodeContext& context, Findings& findings, int eval_depth, bool home_changed)
      : lang_(lang),
        context_(context),
        findings_(findings),
        eval_depth_(eval_depth),
        home_changed_(home_changed) {}

  void read(std::string_view code) {
    Tokenizer tokenizer(lang_, code);
    if (!tokenizer.run(code_.tokens, code_.literals)) return findings_.unknown();
    if (!findings_.spend(static_cast<std::int64_t>(code_.tokens.size()))) return;
    if (unshown_statement(code_.tokens)) findings_.unknown();
    for (auto& token : code_.tokens) {
      if (token.kind == Token::kName) token.flags = keyword_flags(token.text);
    }
    if (lang_ == Lang::kAwk) {
      for (const auto& [name, value] : context_.variables) {
        variables_[name].values.push_back({nullptr, 0, 0});
        variables_[name].preset = Value::string(Tokenizer::decode(lang_, value));
      }
    }
    find_names();
    find_calls();
    if (lang_ == Lang::kAwk) find_awk_pipes();
    check_leftovers();
  }

 private:
  // --- names -------------------------------------------------------------

  struct Assignment {
    const Code* code;
    std::uint32_t begin;
    std::uint32_t end;
  };
  struct Variable {
    std::vector<Assignment> values;
    bool tainted = false;
    int state = 0;  // 0 not evaluated, 1 being evaluated, 2 done
    Value value;
    std::optional<Value> preset;
    std::vector<std::string_view> callees;  // the functions it is given to
  };

  bool is_variable_token(const Token& token) const {
    if (lang_ == Lang::kPerl || lang_ == Lang::kPhp) return token.kind == Token::kVar;
    return token.kind == Token::kName;
  }
  // Perl's $x, @x and %x (and $x[…]) share one name here.
  std::string_view variable_key(std::string_view text) const {
    if (lang_ == Lang::kPerl && !text.empty() && (text[0] == '$' || text[0] == '@' || text[0] == '%')) {
      text.remove_prefix(text.starts_with("$#") ? 2 : 1);
    }
    return text;
  }

  static bool is_op(const Token& token, std::string_view text) {
    return token.kind == Token::kOp && token.text == text;
  }
  static bool is_name(const Token& token, std::string_view text) {
    return token.kind == Token::kName && token.text == text;
  }
  const Token* at(const Code& code, std::size_t k) const {
    return k < code.tokens.size() ? &code.tokens[k] : nullptr;
  }

  bool is_boundary(const Code& code, std::size_t k, int depth) const {
    const Token& token = code.tokens[k];
    if (token.kind == Token::kNewline) return true;
    if (token.kind == Token::kOp) {
      if (token.text == ";") return true;
      if ((token.text == "{" || token.text == "}") && is_block_brace(code, k)) return true;
      if (lang_ == Lang::kPython && token.text == ":" && depth == 0) return true;
    }
    if (token.kind == Token::kName && (lang_ == Lang::kLua || lang_ == Lang::kRuby)) {
      return (token.flags & kBlockWord) != 0;
    }
    return false;
  }

  // Whether { and } open and close blocks of statements.
  bool braces_are_blocks() const { return lang_ != Lang::kPython && lang_ != Lang::kLua; }
  // Whether the brace at k opens or closes a block (Perl's $h{key} and
  // $r->{key} do not).
  bool is_block_brace(const Code& code, std::size_t k) const {
    if (!braces_are_blocks()) return false;
    const Token& token = code.tokens[k];
    std::size_t open = token.text == "}" ? token.match : k;
    if (open >= code.tokens.size() || open == 0) return true;
    const Token& before = code.tokens[open - 1];
    if (lang_ == Lang::kPerl && (before.kind == Token::kVar || is_op(before, "->"))) return false;
    return true;
  }

  static bool is_assign_op(const Token& token) {
    if (token.kind != Token::kOp) return false;
    std::string_view text = token.text;
    if (text == "=" || text == "=~" || text == "++" || text == "--") return true;
    // The compound assignments: an operator and "=" (not the comparisons).
    return text.size() >= 2 && text.back() == '=' && text != "==" && text != "!=" && text != "<=" &&
           text != ">=" && text != "===" && text != "!==" && text != "~=";
  }

  bool is_declaration(const Token& token) const {
    if (token.kind != Token::kName) return false;
    switch (lang_) {
      case Lang::kPerl:
        return token.text == "my" || token.text == "our";
      case Lang::kNode:
        return token.text == "let" || token.text == "const" || token.text == "var";
      case Lang::kLua:
        return token.text == "local";
      default:
        return false;
    }
  }

  void taint(std::string_view text) { variables_[std::string(variable_key(text))].tainted = true; }

  // The end of the value assigned from `begin`: the end of the statement.
  std::uint32_t value_end(const Code& code, std::uint32_t begin) {
    std::uint32_t k = begin;
    const auto n = static_cast<std::uint32_t>(code.tokens.size());
    while (k < n && findings_.spend(1)) {
      const Token& token = code.tokens[k];
      if (token.kind == Token::kNewline) break;
      if (token.kind == Token::kOp) {
        if (token.text == ";" || token.text == ")" || token.text == "]" || token.text == "}") break;
        if (token.text == "," && lang_ != Lang::kPython && lang_ != Lang::kPerl) break;
        if (token.text == "{" && is_block_brace(code, k)) break;
        if ((token.text == "(" || token.text == "[" || token.text == "{") && token.match < n) {
          k = token.match + 1;
          continue;
        }
      }
      if (token.kind == Token::kName && (lang_ == Lang::kPerl || lang_ == Lang::kRuby) &&
          (token.flags & kLowPrecedence)) {
        break;
      }
      if (token.kind == Token::kName && (lang_ == Lang::kLua || lang_ == Lang::kRuby) && k > begin) {
        if (token.flags & (kBlockWord | kLocal)) break;
      }
      ++k;
    }
    return k;
  }

  // Finds the assignments of names to values and the names bound or changed
  // in ways the reading does not follow.
  void find_names() {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    std::vector<char> brackets;          // the open brackets around each token
    std::vector<std::uint32_t> open_at;  // where each of them stands
    bool statement_start = true;
    std::uint32_t statement = 0;  // first token of the statement
    for (std::uint32_t k = 0; k < n; ++k) {
      const Token& token = tokens[k];
      const int depth = static_cast<int>(brackets.size());
      if (is_boundary(code_, k, depth)) {
        statement_start = true;
        statement = k + 1;
      } else if (statement_start) {
        statement_start = false;
        statement = k;
        statement_names(statement);
      }
      if (token.kind == Token::kOp && token.text.size() == 1) {
        char c = token.text[0];
        if (c == '(' || c == '[' ||
            (c == '{' && lang_ != Lang::kPerl && lang_ != Lang::kPhp && lang_ != Lang::kNode &&
             lang_ != Lang::kAwk)) {
          brackets.push_back(c);
          open_at.push_back(k);
        } else if ((c == ')' || c == ']' || c == '}') && !brackets.empty() &&
                   closing_of(brackets.back()) == c) {
          brackets.pop_back();
          open_at.pop_back();
        }
      }
      // Whole-table changes.
      if (lang_ == Lang::kPhp && token.kind == Token::kName &&
          (token.text == "extract" || token.text == "parse_str" || token.text == "compact")) {
        all_tainted_ = true;
      }
      if (lang_ == Lang::kPhp && token.kind == Token::kVar &&
          (token.text.starts_with("$$") || token.text == "$GLOBALS")) {
        all_tainted_ = true;
      }
      if (token.kind == Token::kName &&
          (token.text == "globals" || token.text == "locals" || token.text == "vars") &&
          lang_ == Lang::kPython) {
        all_tainted_ = true;
      }
      binding_forms(k, brackets);
      if (!is_variable_token(token)) continue;
      const Token* prev = k > 0 ? &tokens[k - 1] : nullptr;
      const Token* next = at(code_, k + 1);
      // An argument of a call: the function may change it in place.
      if (prev && (is_op(*prev, "(") || is_op(*prev, ",")) && !brackets.empty() && brackets.back() == '(' &&
          (!next || is_op(*next, ")") || is_op(*next, ","))) {
        std::uint32_t open = open_at.back();
        std::string_view callee =
            open > 0 && tokens[open - 1].kind == Token::kName ? tokens[open - 1].text : "";
        variables_[std::string(variable_key(token.text))].callees.push_back(callee);
      }
      if (prev && prev->kind == Token::kOp &&
          (prev->text == "." || prev->text == "->" || prev->text == "::") && lang_ != Lang::kPerl &&
          lang_ != Lang::kPhp) {
        continue;  // an attribute
      }
      if (next && is_assign_op(*next)) {
        // A keyword argument or a table field is no assignment.
        bool field = next->text == "=" && !brackets.empty() &&
                     ((lang_ == Lang::kPython && brackets.back() == '(') ||
                      (lang_ == Lang::kLua && brackets.back() == '{'));
        bool simple = next->text == "=" && k == simple_target_;
        if (!field && !simple) taint(token.text);
      }
      if (prev && (is_assign_op(*prev) && (prev->text == "++" || prev->text == "--"))) taint(token.text);
      if (prev && prev->kind == Token::kOp &&
          (prev->text == "\\" || prev->text == "&" || prev->text == "*")) {
        if (lang_ != Lang::kNode && lang_ != Lang::kAwk) taint(token.text);
      }
      if (prev && prev->kind == Token::kName && (prev->flags & kBinder) &&
          !(lang_ == Lang::kLua && (prev->flags & kLocal))) {
        taint(token.text);
      }
      if (next && next->kind == Token::kOp && (next->text == "." || next->text == "->")) {
        const Token* method = at(code_, k + 2);
        static const std::unordered_set<std::string_view> mutators = {
            "append", "extend",     "insert",  "push",   "unshift",    "splice",  "pop",    "shift",
            "remove", "clear",      "reverse", "sort",   "fill",       "replace", "concat", "prepend",
            "update", "setdefault", "add",     "delete", "copyWithin", "discard"};
        if (method && method->kind == Token::kName &&
            (mutators.contains(method->text) || method->text.ends_with('!'))) {
          taint(token.text);
        }
      }
      if (next && lang_ == Lang::kRuby && is_op(*next, "<<")) taint(token.text);
    }
  }

  // At the first token of a statement: a simple assignment NAME = value,
  // or the names of a complex left side.
  void statement_names(std::uint32_t start) {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    std::uint32_t k = start;
    if (k < n && is_declaration(tokens[k])) ++k;
    if (k + 1 < n && is_variable_token(tokens[k]) && is_op(tokens[k + 1], "=")) {
      simple_target_ = k;
      std::uint32_t begin = k + 2;
      std::uint32_t end = value_end(code_, begin);
      variables_[std::string(variable_key(tokens[k].text))].values.push_back({&code_, begin, end});
      return;
    }
    // Several targets (a, b = …; my ($a, $b) = …; [$a, $b] = …): each is
    // bound to something unknown.
    std::uint32_t end = value_end(code_, start);
    for (std::uint32_t m = start; m < end && m < n; ++m) {
      if (is_assign_op(tokens[m]) && tokens[m].text != "++" && tokens[m].text != "--") {
        for (std::uint32_t v = start; v < m; ++v) {
          if (is_variable_token(tokens[v])) taint(tokens[v].text);
        }
        break;
      }
      if (tokens[m].kind == Token::kOp && (tokens[m].text == "(" || tokens[m].text == "[") &&
          tokens[m].match < end) {
        // Brackets on the left: Perl's my (…) = and PHP's [$a, $b] = and
        // list(…) =.
        std::uint32_t close = tokens[m].match;
        if (close + 1 < n && is_op(tokens[close + 1], "=")) {
          for (std::uint32_t v = start; v < close; ++v) {
            if (is_variable_token(tokens[v])) taint(tokens[v].text);
          }
        }
        m = close;
      }
    }
  }

  // Names bound by loops, parameters and blocks.
  void binding_forms(std::uint32_t k, const std::vector<char>& brackets) {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    const Token& token = tokens[k];
    auto taint_range = [&](std::uint32_t from, std::uint32_t to) {
      for (std::uint32_t v = from; v < to && v < n; ++v) {
        if (is_variable_token(tokens[v])) taint(tokens[v].text);
      }
    };
    if (token.kind == Token::kName && (token.text == "for" || token.text == "foreach")) {
      std::uint32_t m = k + 1;
      if (m < n && is_op(tokens[m], "(")) ++m;
      std::uint32_t from = m;
      while (m < n && m - from < 64) {
        const Token& t = tokens[m];
        if (t.kind == Token::kNewline ||
            (t.kind == Token::kName && (t.text == "in" || t.text == "of" || t.text == "do")) ||
            (t.kind == Token::kOp &&
             (t.text == ";" || t.text == ":" || t.text == "(" || t.text == "{" || t.text == "="))) {
          break;
        }
        ++m;
      }
      taint_range(from, m);
      if (m < n && is_op(tokens[m], "=")) taint_range(from, m);
    }
    if (token.kind == Token::kName && token.text == "as" && lang_ == Lang::kPhp) {
      std::uint32_t m = k + 1;
      while (m < n && !is_op(tokens[m], ")") && m - k < 16) ++m;
      taint_range(k + 1, m);
    }
    static const std::unordered_set<std::string_view> definers = {"def", "function", "sub",
                                                                  "fn",  "catch",    "use"};
    if (token.kind == Token::kName && definers.contains(token.text)) {
      std::uint32_t m = k + 1;
      while (m < n && tokens[m].kind == Token::kName && m - k < 4) ++m;
      while (m < n && (is_op(tokens[m], ".") || is_op(tokens[m], ":")) && m + 1 < n) m += 2;  // a.b.c / a:b
      if (m < n && is_op(tokens[m], "(") && tokens[m].match < n) {
        taint_range(m + 1, tokens[m].match);
      } else if (lang_ == Lang::kRuby && token.text == "def") {
        while (m < n && tokens[m].kind != Token::kNewline && !is_op(tokens[m], ";")) {
          if (is_variable_token(tokens[m])) taint(tokens[m].text);
          ++m;
        }
      }
    }
    if (token.kind == Token::kName && token.text == "lambda") {
      std::uint32_t m = k + 1;
      while (m < n && !is_op(tokens[m], ":") && m - k < 64) ++m;
      taint_range(k + 1, m);
    }
    if (is_op(token, "=>") && lang_ == Lang::kNode && k > 0) {
      const Token& prev = tokens[k - 1];
      if (is_op(prev, ")") && prev.match < k) taint_range(prev.match + 1, k - 1);
      if (is_variable_token(prev)) taint(prev.text);
    }
    if (is_op(token, "|") && lang_ == Lang::kRuby && k > 0 &&
        (is_op(tokens[k - 1], "{") || is_name(tokens[k - 1], "do"))) {
      std::uint32_t m = k + 1;
      while (m < n && !is_op(tokens[m], "|") && m - k < 32) ++m;
      taint_range(k + 1, m);
    }
    if (lang_ == Lang::kAwk && token.kind == Token::kName &&
        (token.text == "split" || token.text == "sub" || token.text == "gsub" || token.text == "match" ||
         token.text == "patsplit")) {
      if (k + 1 < n && is_op(tokens[k + 1], "(") && tokens[k + 1].match < n)
        taint_range(k + 2, tokens[k + 1].match);
    }
    if (lang_ == Lang::kPhp && token.kind == Token::kName && k + 1 < n && is_op(tokens[k + 1], "(") &&
        tokens[k + 1].match < n) {
      static const std::unordered_set<std::string_view> by_reference = {
          "array_push",     "array_unshift", "array_splice", "array_pop", "array_shift",
          "settype",        "sort",          "rsort",        "shuffle",   "preg_match",
          "preg_match_all", "exec",          "str_replace",  "list",      "parse_str"};
      if (by_reference.contains(token.text)) taint_range(k + 2, tokens[k + 1].match);
    }
    (void)brackets;
  }

  Value variable(std::string_view text, int depth) {
    if (all_tainted_) return Value::unknown();
    auto it = variables_.find(variable_key(text));
    if (it == variables_.end()) return Value::unknown();
    Variable& var = it->second;
    if (var.tainted || var.values.empty()) return Value::unknown();
    if (var.state == 2) return var.value;
    if (var.state == 1) return Value::unknown();  // refers to itself
    var.state = 1;
    std::optional<Value> result;
    for (const auto& assignment : var.values) {
      Value value = assignment.code ? eval(*assignment.code, assignment.begin, assignment.end, depth + 1)
                                    : var.preset.value_or(Value::unknown());
      if (!value.known() || (result && !(*result == value))) {
        result = Value::unknown();
        break;
      }
      result = std::move(value);
    }
    var.value = result.value_or(Value::unknown());
    // A function given a list (or, in Perl, Ruby and PHP, any value) may
    // change it in place, unless it is one the reading knows.
    const bool changeable =
        var.value.kind == Value::kList || lang_ == Lang::kPerl || lang_ == Lang::kRuby || lang_ == Lang::kPhp;
    if (changeable && std::any_of(var.callees.begin(), var.callees.end(),
                                  [&](std::string_view callee) { return !leaves_arguments(callee); })) {
      var.value = Value::unknown();
    }
    var.state = 2;
    return var.value;
  }

  // Whether a function named so leaves its arguments as they are: the calls
  // the reading knows and the everyday ones that only look at them.
  bool leaves_arguments(std::string_view callee) const {
    static const std::unordered_set<std::string_view> everyday = {
        "print",  "len",     "str",    "repr",      "list",  "tuple", "sorted",        "join",
        "format", "puts",    "p",      "log",       "info",  "warn",  "die",           "echo",
        "printf", "sprintf", "count",  "strlen",    "isset", "empty", "say",           "defined",
        "scalar", "String",  "Number", "stringify", "dumps", "quote", "escapeshellarg"};
    if (callee.empty()) return false;
    if (everyday.contains(callee)) return true;
    for (const auto& [name, act] : calls_of(lang_)) {
      std::string_view tail =
          name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
      if (tail == callee && act != Act::kEval && act != Act::kUnknown) return true;
    }
    return false;
  }

  // --- values ------------------------------------------------------------

  Value home() const {
    if (home_changed_) return Value::unknown();
    return Value::string(std::string(findings_.home_text()));
  }

  bool concat_op(const Token& token) const {
    if (token.kind != Token::kOp) return false;
    switch (lang_) {
      case Lang::kPython:
        return token.text == "+" || token.text == "/";
      case Lang::kNode:
      case Lang::kRuby:
        return token.text == "+";
      case Lang::kPerl:
      case Lang::kPhp:
        return token.text == ".";
      case Lang::kLua:
        return token.text == "..";
      default:
        return false;
    }
  }

  static Value combine(const Value& left, const Value& right, std::string_view op) {
    if (!left.known() || !right.known()) return Value::unknown();
    if (op == "/") return join_paths({left, right});
    if (left.is_string() && right.is_string()) {
      if (left.text().size() + right.text().size() > kMaxValueSize) return Value::unknown();
      return Value::string(left.text() + right.text());
    }
    if (left.kind == Value::kList && right.kind == Value::kList && op == "+") {
      if (left.items.size() + right.items.size() > kMaxListItems) return Value::unknown();
      Value out = left;
      out.items.insert(out.items.end(), right.items.begin(), right.items.end());
      return out;
    }
    return Value::unknown();
  }

  // The value of tokens [begin, end) of `code`.
  Value eval(const Code& code, std::uint32_t begin, std::uint32_t end, int depth) {
    if (depth > kMaxNesting || begin >= end || !findings_.spend(end - begin)) return Value::unknown();
    // Python's tuple without brackets: a, b.
    if (lang_ == Lang::kPython || lang_ == Lang::kPerl) {
      auto parts = split_commas(code, begin, end);
      if (parts.size() > 1) return list_of(code, parts, depth);
    }
    Value result;
    std::uint32_t k = begin;
    bool first = true;
    std::string_view op;
    while (k < end) {
      if (!first) {
        if (lang_ != Lang::kAwk) {
          if (!concat_op(code.tokens[k])) return Value::unknown();
          op = code.tokens[k].text;
          ++k;
          if (k >= end) return Value::unknown();
        }
      }
      auto [value, next] = primary(code, k, end, depth);
      if (!value.known() || next <= k) return Value::unknown();
      result = first ? std::move(value) : combine(result, value, op.empty() ? "+" : op);
      if (!result.known()) return result;
      first = false;
      k = next;
    }
    if (result.known() && result.is_string() &&
        !findings_.spend(static_cast<std::int64_t>(result.text().size()))) {
      return Value::unknown();
    }
    return result;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> split_commas(const Code& code, std::uint32_t begin,
                                                                    std::uint32_t end) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;
    std::uint32_t start = begin;
    for (std::uint32_t k = begin; k < end; ++k) {
      const Token& token = code.tokens[k];
      if (token.kind == Token::kOp && (token.text == "(" || token.text == "[" || token.text == "{") &&
          token.match < end && token.match > k) {
        k = token.match;
        continue;
      }
      if (token.kind == Token::kOp && (token.text == "," || (token.text == "=>" && lang_ == Lang::kPerl))) {
        parts.emplace_back(start, k);
        start = k + 1;
      }
    }
    if (start < end) parts.emplace_back(start, end);
    return parts;
  }

  // A list of the values of the parts; Perl flattens lists in lists.
  Value list_of(const Code& code, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& parts,
                int depth) {
    std::vector<std::string> items;
    for (const auto& [b, e] : parts) {
      Value value = eval(code, b, e, depth + 1);
      if (!value.known()) return Value::unknown();
      if (value.kind == Value::kList && lang_ == Lang::kPerl) {
        items.insert(items.end(), value.items.begin(), value.items.end());
      } else if (value.is_string()) {
        items.push_back(value.text());
      } else {
        return Value::unknown();
      }
      if (items.size() > kMaxListItems) return Value::unknown();
    }
    return Value::list(std::move(items));
  }

  // The value of a string literal.
  Value literal_value(const StringLiteral& literal, int depth) {
    std::string text;
    for (const auto& piece : literal.pieces) {
      if (!piece.code) {
        text += piece.text;
        continue;
      }
      Value value = piece_value(piece.text, depth);
      if (!value.known()) return value;
      if (value.kind == Value::kList) {
        // Perl's "@list" joins with spaces.
        std::string joined;
        for (const auto& item : value.items) joined += (joined.empty() ? "" : " ") + item;
        text += joined;
      } else if (value.is_string()) {
        text += value.text();
      } else {
        return Value::unknown();
      }
      if (text.size() > kMaxValueSize) return Value::unknown();
    }
    if (literal.words) return Value::list(words_of(text));
    return Value::string(std::move(text));
  }

  // The value of an interpolated expression: {x} ${x} #{x} $x {$x}.
  Value piece_value(std::string_view source, int depth) {
    if (source.starts_with('\x02')) return Value::unknown();
    std::string_view inner = source;
    if (lang_ == Lang::kPython) {
      if (!inner.starts_with('{') || !inner.ends_with('}')) return Value::unknown();
      inner = inner.substr(1, inner.size() - 2);
      // Conversions and format specs change the text.
      if (inner.find_first_of("!:=") != std::string_view::npos) return Value::unknown();
    } else if (lang_ == Lang::kNode || lang_ == Lang::kRuby) {
      if (inner.size() < 3) return Value::unknown();
      inner = inner.substr(2, inner.size() - 3);
    } else if (lang_ == Lang::kPhp && inner.starts_with("{$")) {
      inner = inner.substr(1, inner.size() - 2);
    } else if (inner.starts_with("${") && inner.ends_with('}')) {
      // ${name} in Perl and PHP.
      std::string name = std::string("$") + std::string(inner.substr(2, inner.size() - 3));
      auto& stored = sources_.emplace_back(std::move(name));
      inner = stored;
    }
    auto& code = pieces_.emplace_back();
    Tokenizer tokenizer(lang_, inner);
    if (!tokenizer.run(code.tokens, code.literals)) return Value::unknown();
    while (!code.tokens.empty() && code.tokens.back().kind == Token::kNewline) code.tokens.pop_back();
    for (auto& token : code.tokens) {
      if (token.kind == Token::kName) token.flags = keyword_flags(token.text);
    }
    return eval(code, 0, static_cast<std::uint32_t>(code.tokens.size()), depth + 1);
  }

  // The chain of names at k: a.b.c (with :: and -> where the language has
  // them), and Node's require('m') as its first part. Returns the canonical
  // name and the index after the chain.
  std::pair<std::string, std::uint32_t> chain(const Code& code, std::uint32_t k) {
    const auto& tokens = code.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    std::vector<std::string_view> parts;
    std::string module;  // the name required, which parts.front() then refers to
    std::uint32_t m = k;
    if (lang_ == Lang::kNode && is_name(tokens[m], "require") && m + 3 < n && is_op(tokens[m + 1], "(") &&
        tokens[m + 2].kind == Token::kString && is_op(tokens[m + 3], ")")) {
      const auto& literal = code.literals[tokens[m + 2].literal];
      if (literal.pieces.size() == 1 && !literal.pieces[0].code) {
        module = module_name(literal.pieces[0].text);
        parts.push_back(module);
        m += 4;
        if (!(m + 1 < n && is_op(tokens[m], ".") && tokens[m + 1].kind == Token::kName)) {
          return {std::string(parts.front()), m};
        }
        ++m;
      }
    }
    while (m < n && tokens[m].kind == Token::kName) {
      parts.push_back(tokens[m].text);
      ++m;
      bool dot = m + 1 < n && tokens[m + 1].kind == Token::kName &&
                 (is_op(tokens[m], ".") || (lang_ == Lang::kRuby && is_op(tokens[m], "::")) ||
                  (lang_ == Lang::kPerl && is_op(tokens[m], "->")) ||
                  (lang_ == Lang::kPhp && is_op(tokens[m], "::")));
      if (!dot || parts.size() > 16) break;
      ++m;
    }
    // Resolve the first part through the imports.
    std::string name;
    auto it = aliases_.find(std::string(parts.empty() ? std::string_view() : parts.front()));
    if (it != aliases_.end()) {
      name = it->second;
    } else if (!parts.empty()) {
      name = std::string(parts.front());
      for (const auto& module : star_modules_) {
        std::string candidate = module + "." + name;
        if (calls_of(lang_).contains(candidate) || value_function(candidate)) {
          name = candidate;
          break;
        }
      }
    }
    for (std::size_t p = 1; p < parts.size(); ++p) name += "." + std::string(parts[p]);
    if (lang_ == Lang::kPython && name.starts_with("posix.")) name = "os." + name.substr(6);
    if (lang_ == Lang::kPython && name.starts_with("nt.")) name = "os." + name.substr(3);
    if (lang_ == Lang::kRuby && name.starts_with("Kernel.") && !calls_of(lang_).contains(name))
      name = name.substr(7);
    if (lang_ == Lang::kRuby && name.starts_with("::")) name = name.substr(2);
    if (lang_ == Lang::kPerl && name.starts_with("CORE::")) {
      name = name.substr(name.starts_with("CORE::GLOBAL::") ? 14 : 6);
    }
    return {name, m};
  }

  static std::string module_name(std::string_view name) {
    if (name.starts_with("node:")) name.remove_prefix(5);
    if (name == "fs/promises") return "fs.promises";
    return std::string(name);
  }

  static bool value_function(std::string_view name) {
    static const std::unordered_set<std::string_view> names = {"os.path.expanduser",
                                                               "os.path.join",
                                                               "os.getenv",
                                                               "os.environ.get",
                                                               "pathlib.Path",
                                                               "pathlib.PurePath",
                                                               "pathlib.PosixPath",
                                                               "pathlib.Path.home",
                                                               "str",
                                                               "os.fspath",
                                                               "os.path.abspath",
                                                               "os.path.realpath",
                                                               "os.path.normpath",
                                                               "os.homedir",
                                                               "path.join",
                                                               "path.resolve",
                                                               "String",
                                                               "File.expand_path",
                                                               "File.join",
                                                               "Dir.home",
                                                               "File::Spec.catfile",
                                                               "File::Spec.catdir",
                                                               "getenv",
                                                               "os.environ"};
    return names.contains(name);
  }

  struct Arg {
    std::uint32_t begin;
    std::uint32_t end;
    std::string_view keyword;  // name= / name: arguments; "*" for a splat
  };

  std::vector<Arg> arguments(const Code& code, std::uint32_t begin, std::uint32_t end) const {
    std::vector<Arg> args;
    for (auto [b, e] : split_commas(code, begin, end)) {
      while (b < e && code.tokens[b].kind == Token::kNewline) ++b;
      Arg arg{b, e, {}};
      const Token* first = at(code, b);
      const Token* second = at(code, b + 1);
      if (first && second && b + 1 < e && first->kind == Token::kName &&
          ((lang_ == Lang::kPython && is_op(*second, "=")) ||
           ((lang_ == Lang::kRuby || lang_ == Lang::kPhp) && is_op(*second, ":")))) {
        arg = {b + 2, e, first->text};
      } else if (first && second && b + 1 < e && lang_ == Lang::kRuby && first->kind == Token::kString &&
                 is_op(*second, "=>")) {
        arg = {b + 2, e, "=>"};
      } else if (first && first->kind == Token::kOp &&
                 (first->text == "*" || first->text == "**" || first->text == "..." || first->text == "&")) {
        arg.keyword = "*";
      }
      args.push_back(arg);
    }
    return args;
  }

  // The value of a call of a function that builds a path or reads the home.
  Value call_value(const Code& code, std::string_view name, std::uint32_t open, int depth) {
    const Token& paren = code.tokens[open];
    auto args = arguments(code, open + 1, paren.match);
    std::vector<Value> values;
    for (const auto& arg : args) {
      if (!arg.keyword.empty()) return Value::unknown();
      values.push_back(eval(code, arg.begin, arg.end, depth + 1));
    }
    auto is_home_key = [&](std::size_t index) {
      return values.size() > index && values[index].is_string() && values[index].text() == "HOME";
    };
    if (name == "os.path.expanduser" || name == "File.expand_path") {
      if (values.size() != 1) return Value::unknown();
      Value expanded = expand_user(values[0], findings_.home_text());
      if (home_changed_ && values[0].is_string() && values[0].text().starts_with('~'))
        return Value::unknown();
      if (name == "File.expand_path" && expanded.is_string() && !expanded.text().starts_with('/') &&
          !expanded.text().starts_with(kHomeMark)) {
        return Value::unknown();
      }
      return expanded;
    }
    if (name == "os.path.join" || name == "pathlib.Path" || name == "pathlib.PurePath" ||
        name == "pathlib.PosixPath" || name == "File::Spec.catfile" || name == "File::Spec.catdir") {
      if (values.empty()) return Value::string(".");
      return join_paths(values);
    }
    if (name == "path.join" || name == "File.join") {
      // These join every part, absolute or not.
      std::string out;
      for (const auto& value : values) {
        if (!value.is_string()) return Value::unknown();
        if (!out.empty() && !out.ends_with('/')) out += '/';
        out += value.text().starts_with('/') && !out.empty() ? value.text().substr(1) : value.text();
      }
      return Value::string(std::move(out));
    }
    if (name == "path.resolve") {
      Value joined = join_paths(values);
      if (!joined.is_string() || !(joined.text().starts_with('/') || joined.text().starts_with(kHomeMark))) {
        return Value::unknown();
      }
      return joined;
    }
    if (name == "os.getenv" || name == "os.environ.get" || name == "getenv" || name == "ENV.fetch") {
      return is_home_key(0) ? home() : Value::unknown();
    }
    if (name == "pathlib.Path.home" || name == "os.homedir" || name == "Dir.home") {
      return values.empty() ? home() : Value::unknown();
    }
    if (name == "str" || name == "os.fspath" || name == "String" || name == "os.path.normpath") {
      return values.size() == 1 ? values[0] : Value::unknown();
    }
    if (name == "os.path.abspath" || name == "os.path.realpath") {
      if (values.size() == 1 && values[0].is_string() &&
          (values[0].text().starts_with('/') || values[0].text().starts_with(kHomeMark))) {
        return values[0];
      }
      return Value::unknown();
    }
    return Value::unknown();
  }

  // A primary expression at k with what follows it (subscripts, methods).
  std::pair<Value, std::uint32_t> primary(const Code& code, std::uint32_t k, std::uint32_t end, int depth) {
    const auto& tokens = code.tokens;
    const Token& token = tokens[k];
    Value value;
    std::uint32_t next = k + 1;
    if (token.kind == Token::kString) {
      value = literal_value(code.literals[token.literal], depth);
      if (code.literals[token.literal].command) value = Value::unknown();
      // Adjacent literals join (Python, awk).
      while (value.known() && next < end && tokens[next].kind == Token::kString &&
             (lang_ == Lang::kPython || lang_ == Lang::kAwk)) {
        value = combine(value, literal_value(code.literals[tokens[next].literal], depth), "+");
        ++next;
      }
    } else if (token.kind == Token::kNumber) {
      value = Value::string(std::string(token.text));
    } else if (token.kind == Token::kOp && token.text == "-" && next < end &&
               tokens[next].kind == Token::kNumber) {
      value = Value::string("-" + std::string(tokens[next].text));
      ++next;
    } else if (token.kind == Token::kOp &&
               (token.text == "(" || token.text == "[" || (token.text == "{" && lang_ == Lang::kLua))) {
      if (token.match >= end) return {Value::unknown(), end};
      auto parts = split_commas(code, k + 1, token.match);
      bool list = token.text != "(" || parts.size() > 1 ||
                  (lang_ == Lang::kPython && token.match > k + 1 && is_op(tokens[token.match - 1], ","));
      if (lang_ == Lang::kPerl && token.text == "(") list = true;
      value = list ? list_of(code, parts, depth) : eval(code, k + 1, token.match, depth + 1);
      if (lang_ == Lang::kPerl && token.text == "(" && value.kind == Value::kList &&
          value.items.size() == 1) {
        value = Value::string(value.items[0]);
      }
      next = token.match + 1;
    } else if (token.kind == Token::kVar) {
      std::string_view text = token.text;
      if (text == "$ENV" || text == "$_SERVER" || text == "$_ENV") {
        value.kind = Value::kEnvironment;
      } else {
        value = variable(text, depth);
        // An element of an array or hash.
        if (next < end && (is_op(tokens[next], "[") || (is_op(tokens[next], "{") && lang_ == Lang::kPerl) ||
                           is_op(tokens[next], "->"))) {
          value = Value::unknown();
        }
      }
    } else if (token.kind == Token::kOp && token.text == "$" && lang_ == Lang::kPerl && next + 2 < end &&
               is_op(tokens[next], "{") && tokens[next + 1].kind == Token::kName &&
               is_op(tokens[next + 2], "}")) {
      value = variable(std::string("$") + std::string(tokens[next + 1].text), depth);
      next += 3;
    } else if (token.kind == Token::kName) {
      std::string_view word = token.text;
      if (word == "True" || word == "true") {
        value.kind = Value::kTrue;
      } else if (word == "False" || word == "false" || word == "None" || word == "nil" || word == "null" ||
                 word == "undefined") {
        value.kind = Value::kFalse;
      } else {
        auto [name, after] = chain(code, k);
        next = after;
        if (next < end && is_op(tokens[next], "(") && tokens[next].match < end) {
          value = call_value(code, name, next, depth);
          next = tokens[next].match + 1;
        } else if (name == "os.environ" || name == "process.env" || name == "ENV" || name == "ENVIRON") {
          value.kind = Value::kEnvironment;
        } else if (name == "process.env.HOME" || name == "Dir.home" || name == "os.homedir") {
          value = home();
        } else if (name == "sys.executable" || name == "process.execPath") {
          // The interpreter itself, by the name the filter knows it by.
          value = Value::string(lang_ == Lang::kPython ? "python3" : "node");
        } else if (auto last = name.substr(name.rfind('.') + 1);
                   last.size() > 3 && last.starts_with("SIG") &&
                   std::all_of(last.begin(), last.end(), [](char c) {
                     return std::isupper(static_cast<unsigned char>(c)) ||
                            std::isdigit(static_cast<unsigned char>(c));
                   })) {
          value = Value::string(last);  // signal.SIGKILL
        } else if (after == k + 1) {
          value = variable(word, depth);
        }
      }
    }
    // Subscripts and methods.
    while (value.known() && next < end) {
      const Token& t = tokens[next];
      if (value.kind == Value::kEnvironment && t.kind == Token::kOp && (t.text == "[" || t.text == "{") &&
          t.match < end) {
        Value key = eval(code, next + 1, t.match, depth + 1);
        if (!key.is_string() && t.match == next + 2 && tokens[next + 1].kind == Token::kName) {
          key = Value::string(std::string(tokens[next + 1].text));  // $ENV{HOME}
        }
        value = key.is_string() && key.text() == "HOME" ? home() : Value::unknown();
        next = t.match + 1;
        continue;
      }
      if (!(is_op(t, ".") || (lang_ == Lang::kRuby && is_op(t, "::"))) || next + 1 >= end ||
          tokens[next + 1].kind != Token::kName) {
        break;
      }
      std::string_view method = tokens[next + 1].text;
      std::uint32_t after = next + 2;
      std::vector<Value> args;
      if (after < end && is_op(tokens[after], "(") && tokens[after].match < end) {
        for (const auto& arg : arguments(code, after + 1, tokens[after].match)) {
          args.push_back(arg.keyword.empty() ? eval(code, arg.begin, arg.end, depth + 1) : Value::unknown());
        }
        after = tokens[after].match + 1;
      }
      if (value.kind == Value::kEnvironment) {
        bool home_key =
            (method == "HOME" && args.empty()) || ((method == "get" || method == "fetch") && !args.empty() &&
                                                   args[0].is_string() && args[0].text() == "HOME");
        value = home_key ? home() : Value::unknown();
      } else if (method == "joinpath") {
        std::vector<Value> parts = {value};
        parts.insert(parts.end(), args.begin(), args.end());
        value = join_paths(parts);
      } else if (method == "expanduser" && args.empty()) {
        value = home_changed_ && value.is_string() && value.text().starts_with('~')
                    ? Value::unknown()
                    : expand_user(value, findings_.home_text());
      } else if (method == "join" && value.is_string() && args.size() == 1 && args[0].kind == Value::kList) {
        std::string joined;
        for (std::size_t i = 0; i < args[0].items.size(); ++i) {
          if (i > 0) joined += value.text();
          joined += args[0].items[i];
          if (joined.size() > kMaxValueSize) return {Value::unknown(), end};
        }
        value = Value::string(std::move(joined));
      } else if (method == "split" && value.is_string() && args.size() <= 1 &&
                 (args.empty() || (args[0].is_string() && !args[0].text().empty()))) {
        // Python's str.split(), and split at a literal separator.
        std::vector<std::string> words;
        const std::string& text = value.text();
        if (args.empty()) {
          words = words_of(text);
        } else {
          const std::string& separator = args[0].text();
          std::size_t i = 0;
          for (std::size_t at; (at = text.find(separator, i)) != std::string::npos;
               i = at + separator.size()) {
            words.push_back(text.substr(i, at - i));
          }
          words.push_back(text.substr(i));
        }
        if (words.size() > kMaxListItems) return {Value::unknown(), end};
        value = Value::list(std::move(words));
      } else if ((method == "to_s" || method == "toString" || method == "resolve" || method == "absolute") &&
                 args.empty() && value.is_string()) {
        if ((method == "resolve" || method == "absolute") &&
            !(value.text().starts_with('/') || value.text().starts_with(kHomeMark))) {
          value = Value::unknown();
        }
      } else {
        value = Value::unknown();
      }
      next = after;
    }
    return {std::move(value), next};
  }

  // --- calls -------------------------------------------------------------

  void read_imports() {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    for (std::uint32_t k = 0; k < n; ++k) {
      const Token& token = tokens[k];
      if (lang_ == Lang::kPython && token.kind == Token::kName &&
          (token.text == "import" || token.text == "from") && (k == 0 || is_boundary(code_, k - 1, 0))) {
        k = python_import(k);
        continue;
      }
      if (lang_ == Lang::kNode) node_import(k);
    }
  }

  // import a.b as c, d / from a import b as c, (d, e), *
  std::uint32_t python_import(std::uint32_t k) {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    auto dotted = [&](std::uint32_t& m) {
      std::string name;
      while (m < n && tokens[m].kind == Token::kName) {
        name += tokens[m].text;
        tokens_in_imports_.insert(m);
        ++m;
        if (!(m + 1 < n && is_op(tokens[m], ".") && tokens[m + 1].kind == Token::kName)) break;
        name += '.';
        ++m;
      }
      return name;
    };
    std::uint32_t m = k + 1;
    std::string from;
    if (tokens[k].text == "from") {
      from = dotted(m);
      if (m < n && is_name(tokens[m], "import")) ++m;
    }
    bool parens = m < n && is_op(tokens[m], "(");
    if (parens) ++m;
    while (m < n) {
      if (is_op(tokens[m], "*")) {
        star_modules_.push_back(from);
        ++m;
      } else {
        std::string name = dotted(m);
        if (name.empty()) break;
        std::string target = from.empty() ? name : from + "." + name;
        std::string local = name.substr(0, name.find('.'));
        if (!from.empty()) local = name;
        if (from.empty() && name.find('.') != std::string::npos) target = local;
        if (m + 1 < n && is_name(tokens[m], "as") && tokens[m + 1].kind == Token::kName) {
          tokens_in_imports_.insert(m + 1);
          local = std::string(tokens[m + 1].text);
          target = from.empty() ? name : from + "." + name;
          m += 2;
        }
        if (target.starts_with("posix")) target = "os" + target.substr(5);
        aliases_[local] = target;
      }
      if (m < n && is_op(tokens[m], ",")) {
        ++m;
        while (m < n && tokens[m].kind == Token::kNewline) ++m;
        continue;
      }
      break;
    }
    if (parens) {
      while (m < n && !is_op(tokens[m], ")")) ++m;
    }
    return m;
  }

  // const x = require('m'); const {a, b: c} = require('m');
  // import x from 'm'; import * as x from 'm'; import {a, b as c} from 'm'
  void node_import(std::uint32_t k) {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    const Token& token = tokens[k];
    auto module_at = [&](std::uint32_t m) -> std::optional<std::string> {
      if (m < n && tokens[m].kind == Token::kString) {
        const auto& literal = code_.literals[tokens[m].literal];
        if (literal.pieces.size() == 1 && !literal.pieces[0].code) return module_name(literal.pieces[0].text);
      }
      return std::nullopt;
    };
    auto bind_names = [&](std::uint32_t open, std::uint32_t close, const std::string& module, bool as_word) {
      for (std::uint32_t m = open + 1; m < close; ++m) {
        if (tokens[m].kind != Token::kName) continue;
        std::string_view source = tokens[m].text;
        std::string_view local = source;
        if (m + 2 < close && (as_word ? is_name(tokens[m + 1], "as") : is_op(tokens[m + 1], ":")) &&
            tokens[m + 2].kind == Token::kName) {
          local = tokens[m + 2].text;
          m += 2;
        }
        aliases_[std::string(local)] = module + "." + std::string(source);
      }
      for (std::uint32_t m = open; m <= close; ++m) tokens_in_imports_.insert(m);
    };
    if (is_name(token, "require") && k + 3 < n && is_op(tokens[k + 1], "(") && is_op(tokens[k + 3], ")") &&
        k >= 2 && is_op(tokens[k - 1], "=")) {
      auto module = module_at(k + 2);
      if (!module) return;
      tokens_in_imports_.insert(k + 2);
      const Token& target = tokens[k - 2];
      // const spawn = require('child_process').spawn
      if (target.kind == Token::kName && k + 5 < n && is_op(tokens[k + 4], ".") &&
          tokens[k + 5].kind == Token::kName &&
          !(k + 6 < n && (is_op(tokens[k + 6], "(") || is_op(tokens[k + 6], ".")))) {
        aliases_[std::string(target.text)] = *module + "." + std::string(tokens[k + 5].text);
        for (std::uint32_t m = k - 2; m <= k + 5; ++m) tokens_in_imports_.insert(m);
        return;
      }
      if (target.kind == Token::kName) {
        aliases_[std::string(target.text)] = *module;
        tokens_in_imports_.insert(k - 2);
      } else if (is_op(target, "}") && target.match < k) {
        bind_names(target.match, k - 2, *module, false);
      }
      return;
    }
    // const exec = util.promisify(cp.exec): calls the same function.
    if (is_name(token, "promisify") && k + 1 < n && is_op(tokens[k + 1], "(") && tokens[k + 1].match < n) {
      std::uint32_t start =
          k >= 2 && is_op(tokens[k - 1], ".") && tokens[k - 2].kind == Token::kName ? k - 2 : k;
      if (start < 2 || !is_op(tokens[start - 1], "=") || tokens[start - 2].kind != Token::kName) return;
      auto [name, after] = chain(code_, k + 2);
      if (after != tokens[k + 1].match || !calls_of(lang_).contains(name)) return;
      aliases_[std::string(tokens[start - 2].text)] = name;
      for (std::uint32_t m = start - 2; m <= after; ++m) tokens_in_imports_.insert(m);
      return;
    }
    if (is_name(token, "import") && (k == 0 || is_boundary(code_, k - 1, 0))) {
      std::uint32_t m = k + 1;
      std::uint32_t from = m;
      while (from < n && !is_name(tokens[from], "from") && from - k < 64) ++from;
      auto module = module_at(from + 1);
      if (!module) return;
      tokens_in_imports_.insert(from + 1);
      while (m < from) {
        tokens_in_imports_.insert(m);
        if (is_op(tokens[m], "*") && m + 2 < from && is_name(tokens[m + 1], "as")) {
          aliases_[std::string(tokens[m + 2].text)] = *module;
          tokens_in_imports_.insert(m + 2);
          m += 3;
        } else if (is_op(tokens[m], "{") && tokens[m].match < from) {
          bind_names(m, tokens[m].match, *module, true);
          m = tokens[m].match + 1;
        } else if (tokens[m].kind == Token::kName) {
          aliases_[std::string(tokens[m].text)] = *module;
          ++m;
        } else {
          ++m;
        }
      }
    }
  }

  // The end of the arguments of a call written without brackets.
  std::uint32_t bare_arguments_end(std::uint32_t begin) {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    std::uint32_t k = begin;
    while (k < n && findings_.spend(1)) {
      const Token& t = tokens[k];
      if (t.kind == Token::kNewline) break;
      if (t.kind == Token::kOp) {
        if (t.text == ";" || t.text == ")" || t.text == "]" || t.text == "}" || t.text == "||" ||
            t.text == "&&" || t.text == "==" || t.text == "!=" || t.text == "?") {
          break;
        }
        if ((t.text == "(" || t.text == "[" || t.text == "{") && t.match < n) {
          k = t.match + 1;
          continue;
        }
      }
      if (t.kind == Token::kName && (t.flags & (kLowPrecedence | kDoThen))) break;
      ++k;
    }
    return k;
  }

  void find_calls() {
    read_imports();
    auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    const auto& calls = calls_of(lang_);
    // Code run from text shares the names: it may set any of them.
    for (std::uint32_t k = 0; k < n; ++k) {
      if (tokens[k].kind != Token::kName || tokens_in_imports_.contains(k)) continue;
      auto it = calls.find(tokens[k].text);
      if (it == calls.end() || it->second != Act::kEval) continue;
      if (lang_ == Lang::kPerl && k + 1 < n && is_op(tokens[k + 1], "{")) continue;  // eval { … }
      if (k > 0 && (is_op(tokens[k - 1], ".") || is_op(tokens[k - 1], "->"))) continue;
      all_tainted_ = true;
    }
    for (std::uint32_t k = 0; k < n && !findings_.exhausted(); ++k) {
      Token& token = tokens[k];
      if (token.kind == Token::kString && code_.literals[token.literal].command) {
        findings_.shell(literal_value(code_.literals[token.literal], 0));
        continue;
      }
      if ((lang_ == Lang::kPhp || lang_ == Lang::kRuby) && token.kind == Token::kString) {
        // A function named by a string or symbol: call_user_func('system', …),
        // method(:system).
        Value value = literal_value(code_.literals[token.literal], 0);
        if (value.is_string() && value.text() != "chdir" && value.text() != "open" &&
            (calls.contains(value.text()) ||
             (lang_ == Lang::kRuby && danger_names(lang_).contains(value.text())))) {
          findings_.unknown();
        }
        continue;
      }
      if (lang_ == Lang::kNode && token.kind == Token::kString && !token.consumed &&
          !tokens_in_imports_.contains(k)) {
        // The module loaded some way the reading does not follow.
        Value value = literal_value(code_.literals[token.literal], 0);
        if (value.is_string() && module_name(value.text()) == "child_process") findings_.unknown();
        continue;
      }
      if (lang_ == Lang::kPhp && token.kind == Token::kVar && k + 1 < n && is_op(tokens[k + 1], "(")) {
        // $f(…): a function named by a variable.
        Value value = variable(token.text, 0);
        if (!value.is_string() || calls.contains(value.text())) findings_.unknown();
        continue;
      }
      if (token.kind != Token::kName || tokens_in_imports_.contains(k)) continue;
      const Token* prev = k > 0 ? &tokens[k - 1] : nullptr;
      if (prev && prev->kind == Token::kOp &&
          (prev->text == "." || prev->text == "->" || (prev->text == "::" && lang_ != Lang::kRuby))) {
        if (lang_ == Lang::kPython && !token.consumed && (token.text == "unlink" || token.text == "rmdir") &&
            k + 1 < n && is_op(tokens[k + 1], "(")) {
          path_method(k);
        }
        continue;
      }
      if (lang_ == Lang::kPhp && prev && (is_name(*prev, "function") || is_op(*prev, "->"))) continue;
      if (prev && prev->kind == Token::kName &&
          (prev->text == "def" || prev->text == "function" || prev->text == "sub")) {
        token.consumed = true;  // a definition of a function of that name
        continue;
      }
      auto [name, after] = chain(code_, k);
      auto it = calls.find(name);
      if (it == calls.end() && lang_ == Lang::kRuby) {
        // Any object's send calls the method it names.
        std::string_view tail =
            std::string_view(name).substr(name.rfind('.') == std::string::npos ? 0 : name.rfind('.') + 1);
        it = calls.find(tail);
        if (it != calls.end() && it->second != Act::kSend) it = calls.end();
      }
      if (it == calls.end()) {
        module_reference(k, after, name);
        // A known call's own attributes (os.system.__call__, exec.call)
        // call it in a way the reading does not follow.
        for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0;
             dot = name.rfind('.', dot - 1)) {
          if (calls.contains(std::string_view(name).substr(0, dot))) {
            findings_.unknown();
            break;
          }
        }
        if (lang_ == Lang::kPython && name.find(".__") != std::string::npos) {
          static const std::array<std::string_view, 6> modules = {"os.",  "subprocess.", "shutil.",
                                                                  "pty.", "commands.",   "asyncio."};
          for (auto module : modules) {
            if (name.starts_with(module)) findings_.unknown();
          }
        }
        continue;
      }
      for (std::uint32_t m = k; m < after; ++m) tokens[m].consumed = true;
      std::uint32_t begin;
      std::uint32_t end;
      if (after < n && is_op(tokens[after], "(") && tokens[after].match < n) {
        begin = after + 1;
        end = tokens[after].match;
        // Perl: system("a") . "b" is still system's list in brackets.
      } else if (lang_ == Lang::kPerl || lang_ == Lang::kRuby ||
                 (lang_ == Lang::kLua && after < n && tokens[after].kind == Token::kString)) {
        begin = after;
        end = lang_ == Lang::kLua ? after + 1 : bare_arguments_end(after);
        if (lang_ == Lang::kPerl && begin < end && is_op(tokens[begin], "{")) {
          if (it->second == Act::kShellOrArgv) findings_.unknown_start();  // exec {program} list
          continue;                                                        // eval { … } is a block
        }
        // A word used as a name, not called (open in Ruby's File.open…).
        if (lang_ == Lang::kRuby && begin == end && it->second != Act::kShellOrArgv) continue;
      } else {
        // A function used as a value: it may be called anywhere.
        if (it->second == Act::kChdir) continue;
        findings_.unknown();
        continue;
      }
      act(it->second, name, begin, end);
    }
  }

  // A tracked module's object used other than through one of its names.
  void module_reference(std::uint32_t k, std::uint32_t after, const std::string& name) {
    static const std::unordered_set<std::string_view> python = {"os",  "subprocess", "shutil",
                                                                "pty", "posix",      "commands"};
    if (lang_ == Lang::kNode && name == "require" && after < code_.tokens.size() &&
        is_op(code_.tokens[after], "(")) {
      // require of a name the reading cannot see may load anything.
      return findings_.unknown();
    }
    if (!(lang_ == Lang::kPython && python.contains(name)) &&
        !(lang_ == Lang::kNode && name == "child_process")) {
      return;
    }
    if (after != k + 1) return;  // part of a longer chain
    // `os` alone: getattr(os, …), os passed on.
    findings_.unknown();
  }

  // Python's path.unlink() and path.rmdir(): the path before the dot.
  void path_method(std::uint32_t k) {
    const auto& tokens = code_.tokens;
    std::uint32_t dot = k - 1;
    std::uint32_t start = dot;
    while (start > 0) {
      const Token& t = tokens[start - 1];
      if (is_op(t, ")") || is_op(t, "]")) {
        if (t.match >= start - 1) break;
        start = t.match;
      } else if (t.kind == Token::kName || t.kind == Token::kString || is_op(t, ".")) {
        --start;
      } else {
        break;
      }
    }
    tokens_consumed(k);
    Value path = start < dot ? eval(code_, start, dot, 0) : Value::unknown();
    findings_.remove(tokens[k].text == "rmdir" ? "rmdir" : "rm", path);
  }
  void tokens_consumed(std::uint32_t k) { code_.tokens[k].consumed = true; }

  Value arg_value(const std::vector<Arg>& args, std::size_t index) {
    if (index >= args.size() || !args[index].keyword.empty()) return Value::unknown();
    return eval(code_, args[index].begin, args[index].end, 0);
  }
  const Arg* keyword(const std::vector<Arg>& args, std::string_view name) const {
    for (const auto& arg : args) {
      if (arg.keyword == name) return &arg;
    }
    return nullptr;
  }
  std::size_t positional_count(const std::vector<Arg>& args) const {
    return static_cast<std::size_t>(
        std::count_if(args.begin(), args.end(), [](const Arg& arg) { return arg.keyword.empty(); }));
  }
  bool has_splat(const std::vector<Arg>& args) const {
    return std::any_of(args.begin(), args.end(), [](const Arg& arg) { return arg.keyword == "*"; });
  }

  // A JavaScript object literal's entry: {key: value}. nullopt when the
  // argument is no literal object; an unknown value when the key is there
  // but its value unknown; false when the key is absent.
  std::optional<Value> object_entry(const Arg& arg, std::string_view key) {
    const auto& tokens = code_.tokens;
    if (arg.begin >= arg.end || !is_op(tokens[arg.begin], "{") || tokens[arg.begin].match + 1 != arg.end) {
      return std::nullopt;
    }
    for (auto [b, e] : split_commas(code_, arg.begin + 1, arg.end - 1)) {
      if (b + 1 < e &&
          (is_name(tokens[b], key) ||
           (tokens[b].kind == Token::kString &&
            literal_value(code_.literals[tokens[b].literal], 0) == Value::string(std::string(key)))) &&
          is_op(tokens[b + 1], ":")) {
        return eval(code_, b + 2, e, 0);
      }
      if (b < e && (is_op(tokens[b], "...") || tokens[b].kind != Token::kName)) {
        if (!(tokens[b].kind == Token::kString)) return Value::unknown();
      }
      if (b + 1 == e && is_name(tokens[b], key)) return Value::unknown();  // {shell} shorthand
    }
    Value absent;
    absent.kind = Value::kFalse;
    return absent;
  }

  // A JavaScript function given as an argument (a callback).
  bool is_function(const Arg& arg) const {
    const auto& tokens = code_.tokens;
    if (arg.begin >= arg.end) return false;
    if (is_name(tokens[arg.begin], "function") || is_name(tokens[arg.begin], "async")) return true;
    for (std::uint32_t k = arg.begin; k < arg.end; ++k) {
      if (is_op(tokens[k], "(") && tokens[k].match < arg.end) {
        k = tokens[k].match;
        continue;
      }
      if (is_op(tokens[k], "=>")) return true;
    }
    return false;
  }

  static bool truthy(const Value& value) {
    if (value.kind == Value::kTrue) return true;
    if (value.kind == Value::kFalse) return false;
    if (value.is_string()) return !value.text().empty() && value.text() != "0";
    return true;
  }

  // The words of a run: a program and its arguments, from a list of values.
  void start_words(const std::vector<Value>& values, bool flatten) {
    std::vector<std::string> words;
    for (const auto& value : values) {
      if (value.is_string()) {
        words.push_back(value.text());
      } else if (value.kind == Value::kList && flatten) {
        words.insert(words.end(), value.items.begin(), value.items.end());
      } else {
        return findings_.unknown_start();
      }
    }
    findings_.start(words);
  }

  // A call, with the working folder it gives what it starts.
  void act(Act act, std::string_view name, std::uint32_t begin, std::uint32_t end) {
    auto args = arguments(code_, begin, end);
    std::optional<Value> folder;
    for (const auto& arg : args) {
      if ((lang_ == Lang::kPython && arg.keyword == "cwd") ||
          (lang_ == Lang::kRuby && arg.keyword == "chdir")) {
        folder = eval(code_, arg.begin, arg.end, 0);
      } else if (lang_ == Lang::kNode) {
        if (auto entry = object_entry(arg, "cwd"); entry && entry->kind != Value::kFalse) folder = *entry;
      }
    }
    if (folder && !folder->is_string()) findings_.unknown();
    findings_.set_call_folder(folder && folder->is_string() ? std::optional(folder->text()) : std::nullopt);
    act_on(act, name, args, begin);
    findings_.set_call_folder(std::nullopt);
  }

  void act_on(Act act, std::string_view name, const std::vector<Arg>& args, std::uint32_t begin) {
    auto positional = [&](std::size_t index) { return arg_value(args, index); };
    auto values_from = [&](std::size_t from) {
      std::vector<Value> values;
      for (std::size_t i = from; i < args.size(); ++i) {
        // Ruby's options (chdir: "/x", :in => …) are no words.
        if (lang_ == Lang::kRuby && !args[i].keyword.empty() && args[i].keyword != "*") continue;
        if (!args[i].keyword.empty()) {
          values.push_back(Value::unknown());
          continue;
        }
        values.push_back(eval(code_, args[i].begin, args[i].end, 0));
      }
      return values;
    };
    switch (act) {
      case Act::kShell: {
        if (lang_ == Lang::kLua && args.empty()) return;  // os.execute(): is a shell there?
        if (lang_ == Lang::kPhp && name == "popen" && args.empty()) return findings_.unknown_start();
        return findings_.shell(positional(0));
      }
      case Act::kShellOrArgv: {
        std::vector<Value> values = values_from(0);
        // Ruby: an environment hash first, options last.
        if (lang_ == Lang::kRuby && !args.empty() && args[0].begin < args[0].end &&
            is_op(code_.tokens[args[0].begin], "{")) {
          values.erase(values.begin());
        }
        if (has_splat(args)) return findings_.unknown_start();
        std::vector<std::string> words;
        for (const auto& value : values) {
          if (value.is_string()) {
            words.push_back(value.text());
          } else if (value.kind == Value::kList) {
            words.insert(words.end(), value.items.begin(), value.items.end());
          } else {
            return findings_.unknown_start();
          }
        }
        // One word: the shell runs it when it has its characters (and a
        // program of that name is run otherwise, which sh also does).
        if (words.size() == 1 &&
            !(lang_ == Lang::kRuby && values.size() == 1 && values[0].kind == Value::kList)) {
          return findings_.shell(Value::string(words[0]));
        }
        return findings_.start(words);
      }
      case Act::kSubprocess: {
        if (keyword(args, "executable") || has_splat(args)) return findings_.unknown_start();
        Value command = positional_count(args) > 0 ? positional(0) : Value::unknown();
        if (const Arg* a = keyword(args, "args")) command = eval(code_, a->begin, a->end, 0);
        bool shell = false;
        if (const Arg* s = keyword(args, "shell")) {
          Value flag = eval(code_, s->begin, s->end, 0);
          if (!flag.known()) return findings_.unknown_start();
          shell = truthy(flag);
        }
        if (shell) {
          if (command.kind == Value::kList && !command.items.empty()) {
            return findings_.shell(Value::string(command.items[0]));
          }
          return findings_.shell(command);
        }
        Value argv = command.is_string() ? Value::list({command.text()}) : command;
        // A shell given its commands as input=: they are a shell text.
        if (const Arg* input = keyword(args, "input");
            input && argv.kind == Value::kList && !argv.items.empty() && is_shell_program(argv.items[0]) &&
            reads_commands_from_input(argv.items)) {
          findings_.start(argv.items, false);
          return findings_.shell(eval(code_, input->begin, input->end, 0));
        }
        return findings_.start(argv);
      }
      case Act::kExecL:
      case Act::kSpawnL: {
        std::size_t first = act == Act::kSpawnL ? 1 : 0;
        std::vector<Value> values = values_from(first);
        if (name.ends_with("e") && !values.empty()) values.pop_back();  // the environment
        if (values.size() < 1 || has_splat(args)) return findings_.unknown_start();
        // The path, then argv[0] (a name only), then the arguments.
        std::vector<Value> words = {values[0]};
        for (std::size_t i = 2; i < values.size(); ++i) words.push_back(values[i]);
        return start_words(words, false);
      }
      case Act::kExecV:
      case Act::kSpawnV:
      case Act::kPosixSpawn: {
        std::size_t first = act == Act::kSpawnV ? 1 : 0;
        Value path = positional(first);
        Value argv = positional(first + 1);
        if (!path.is_string() || argv.kind != Value::kList) return findings_.unknown_start();
        std::vector<std::string> words = {path.text()};
        for (std::size_t i = 1; i < argv.items.size(); ++i) words.push_back(argv.items[i]);
        return findings_.start(words);
      }
      case Act::kArgvOrProgram: {
        Value command = positional(0);
        return findings_.start(command.is_string() ? Value::list({command.text()}) : command);
      }
      case Act::kArgs: {
        if (has_splat(args)) return findings_.unknown_start();
        std::vector<Value> values;
        for (const auto& arg : args) {
          if (arg.keyword.empty()) values.push_back(eval(code_, arg.begin, arg.end, 0));
        }
        return start_words(values, false);
      }
      case Act::kRemoveTree:
      case Act::kRemove:
      case Act::kRmdir: {
        std::string_view program = act == Act::kRemoveTree ? "rm -r" : act == Act::kRemove ? "rm" : "rmdir";
        std::vector<Value> values;
        if (lang_ == Lang::kPython || lang_ == Lang::kNode || lang_ == Lang::kPhp || lang_ == Lang::kLua) {
          values.push_back(positional(0));  // the rest are options
        } else {
          values = values_from(0);
          // Perl's rmtree and remove_tree take an options hash last.
          if (lang_ == Lang::kPerl && !args.empty() && args.back().begin < args.back().end &&
              is_op(code_.tokens[args.back().begin], "{")) {
            values.pop_back();
          }
          // Flags after the paths: Ruby's remove_dir(path, true), Perl's
          // rmtree(path, 0, 1).
          while (act == Act::kRemoveTree && values.size() > 1 &&
                 (values.back().kind == Value::kTrue || values.back().kind == Value::kFalse ||
                  (lang_ == Lang::kPerl && values.back().is_string() &&
                   (values.back().text() == "0" || values.back().text() == "1")))) {
            values.pop_back();
          }
        }
        if (values.empty() || has_splat(args)) {
          return findings_.unknown();  // Perl's unlink of $_
        }
        for (const auto& value : values) {
          if (value.kind == Value::kList) {
            for (const auto& item : value.items) findings_.remove(program, Value::string(item));
            if (value.items.empty()) findings_.unknown();
          } else {
            findings_.remove(program, value);
          }
        }
        return;
      }
      case Act::kKillPidSignal:
        return findings_.kill(positional(1), positional(0));
      case Act::kKillGroup: {
        Value group = positional(0);
        if (group.is_string() && group.text() == "0") {
          // The caller's own group.
        } else if (group.is_string() && is_process_id(group.text()) && !group.text().starts_with('-')) {
          group = Value::string("-" + group.text());
        } else {
          group = Value::unknown();
        }
        return findings_.kill(positional(1), group);
      }
      case Act::kKillSignalPids: {
        std::vector<Value> values = values_from(0);
        if (values.size() < 2 || has_splat(args)) return findings_.unknown();
        Value signal = values[0];
        std::vector<std::string> pids;
        for (std::size_t i = 1; i < values.size(); ++i) {
          auto words = values[i].words();
          if (!words) return findings_.unknown();
          pids.insert(pids.end(), words->begin(), words->end());
        }
        // A negative signal in Perl kills process groups.
        bool groups = lang_ == Lang::kPerl && signal.is_string() && signal.text().starts_with('-');
        for (auto pid : pids) {
          if (groups && !pid.starts_with('-')) pid = "-" + pid;
          findings_.kill(signal, Value::string(pid));
        }
        if (pids.empty()) findings_.unknown();
        return;
      }
      case Act::kNodeKill: {
        Value signal = args.size() > 1 ? positional(1) : Value::string("TERM");
        return findings_.kill(signal, positional(0));
      }
      case Act::kNodeSpawn:
      case Act::kNodeExecFile: {
        if (args.empty() || has_splat(args)) return findings_.unknown_start();
        Value command = positional(0);
        Value list = Value::list({});
        std::optional<std::size_t> options;
        if (args.size() > 1) {
          const Token& first = code_.tokens[args[1].begin];
          if (is_op(first, "{")) {
            options = 1;
          } else {
            list = positional(1);
            if (args.size() > 2) options = 2;
          }
        }
        bool shell = false;
        if (options && !is_function(args[*options])) {
          auto entry = object_entry(args[*options], "shell");
          // Options the reading cannot see (a variable) may set shell.
          if (!entry || !entry->known()) return findings_.unknown_start();
          shell = truthy(*entry);
        }
        if (!command.is_string() || list.kind != Value::kList) return findings_.unknown_start();
        if (shell) {
          std::string text = command.text();
          for (const auto& item : list.items) text += " " + item;
          return findings_.shell(Value::string(text));
        }
        std::vector<std::string> words = {command.text()};
        words.insert(words.end(), list.items.begin(), list.items.end());
        return findings_.start(words);
      }
      case Act::kNodeFork: {
        Value module = positional(0);
        Value list =
            args.size() > 1 && !is_op(code_.tokens[args[1].begin], "{") ? positional(1) : Value::list({});
        if (!module.is_string() || list.kind != Value::kList) return findings_.unknown_start();
        std::vector<std::string> words = {"node", module.text()};
        words.insert(words.end(), list.items.begin(), list.items.end());
        return findings_.start(words);
      }
      case Act::kNodeRemove:
      case Act::kNodeRmdir: {
        bool recursive = false;
        if (args.size() > 1 && !is_function(args[1])) {
          auto entry = object_entry(args[1], "recursive");
          // Options the reading cannot see: take them as recursive.
          recursive = !entry || !entry->known() || truthy(*entry);
        }
        std::string_view program = recursive ? "rm -r" : act == Act::kNodeRmdir ? "rmdir" : "rm";
        return findings_.remove(program, positional(0));
      }
      case Act::kPerlOpen: {
        if (args.size() < 2) return findings_.unknown();
        Value mode = positional(1);
        if (!mode.is_string()) return findings_.unknown();
        std::string text = mode.text();
        if (args.size() == 2) {
          // open(FH, "cmd |") and open(FH, "| cmd").
          std::size_t a = text.find_first_not_of(" \t");
          std::size_t b = text.find_last_not_of(" \t");
          if (a == std::string::npos) return;
          if (text[a] == '|') return findings_.shell(Value::string(text.substr(a + 1)));
          if (text[b] == '|') return findings_.shell(Value::string(text.substr(0, b)));
          if (text == "-|" || text == "|-") return findings_.unknown_start();  // a fork
          return;
        }
        std::string trimmed;
        for (char c : text) {
          if (c != ' ' && c != '\t') trimmed.push_back(c);
        }
        if (trimmed != "-|" && trimmed != "|-") return;
        std::vector<Value> values = values_from(2);
        if (values.size() == 1 && values[0].is_string()) return findings_.shell(values[0]);
        return start_words(values, true);
      }
      case Act::kPerlOpen3: {
        std::vector<Value> values = values_from(name.ends_with("3") ? 3 : 2);
        if (values.size() == 1 && values[0].is_string()) return findings_.shell(values[0]);
        return start_words(values, true);
      }
      case Act::kRubyOpen: {
        Value path = positional(0);
        if (!path.is_string()) {
          if (args.empty()) return;
          return findings_.unknown();  // a name that may start with |
        }
        if (path.text().starts_with('|')) return findings_.shell(Value::string(path.text().substr(1)));
        return;
      }
      case Act::kProcOpen: {
        Value command = positional(0);
        if (command.kind == Value::kList) return findings_.start(command);
        return findings_.shell(command);
      }
      case Act::kPcntlExec: {
        Value path = positional(0);
        Value list = args.size() > 1 ? positional(1) : Value::list({});
        if (!path.is_string() || list.kind != Value::kList) return findings_.unknown_start();
        std::vector<std::string> words = {path.text()};
        words.insert(words.end(), list.items.begin(), list.items.end());
        return findings_.start(words);
      }
      case Act::kEval: {
        if (args.empty()) {
          if (lang_ == Lang::kPerl) return;  // eval { … } is a block
          return findings_.unknown();
        }
        if (lang_ == Lang::kPerl && is_op(code_.tokens[begin], "{")) return;
        Value text = positional(0);
        if (!text.is_string()) return findings_.unknown();
        if (eval_depth_ >= kMaxEvalDepth) return findings_.unknown();
        Reader inner(lang_, context_, findings_, eval_depth_ + 1, home_changed_);
        inner.read(text.text());
        return;
      }
      case Act::kChdir:
        return findings_.chdir(positional(0));
      case Act::kSend: {
        Value method = positional(0);
        if (!method.is_string() || calls_of(lang_).contains(method.text()) ||
            danger_names(lang_).contains(method.text()) || method.text() == "open") {
          findings_.unknown();
        }
        return;
      }
      case Act::kUnknown:
        return findings_.unknown();
    }
  }

  // awk: print … | "cmd", "cmd" | getline, and gawk's |& coprocesses.
  void find_awk_pipes() {
    const auto& tokens = code_.tokens;
    const auto n = static_cast<std::uint32_t>(tokens.size());
    std::uint32_t statement = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (is_boundary(code_, k, 0)) {
        statement = k + 1;
        continue;
      }
      if (!(is_op(tokens[k], "|") || is_op(tokens[k], "|&"))) continue;
      if (k + 1 < n && is_name(tokens[k + 1], "getline")) {
        // The command is the operand before the pipe.
        std::uint32_t start = k;
        while (start > statement && k - start < 64) {
          const Token& t = tokens[start - 1];
          if (is_op(t, ")") && t.match < start - 1) {
            start = t.match;
          } else if (t.kind == Token::kString || t.kind == Token::kNumber ||
                     (t.kind == Token::kName && t.text != "while" && t.text != "if" && t.text != "print" &&
                      t.text != "return" && t.text != "printf")) {
            --start;
          } else {
            break;
          }
        }
        if (start > statement && is_op(tokens[start - 1], "$")) --start;  // a field
        Value command = start < k ? eval(code_, start, k, 0) : Value::unknown();
        findings_.shell(command, false);
        continue;
      }
      // print … | command: the command runs the statement's output.
      std::uint32_t end = value_end(code_, k + 1);
      Value command = eval(code_, k + 1, end, 0);
      findings_.shell(command, false);
      if (!command.is_string() || is_shell_program(command.text()) ||
          is_interpreter_program(command.text())) {
        std::uint32_t from = statement;
        if (from < k && (is_name(tokens[from], "print") || is_name(tokens[from], "printf"))) ++from;
        Value data = from < k ? eval(code_, from, k, 0) : Value::unknown();
        if (command.is_string() && is_shell_program(command.text()) && data.is_string()) {
          findings_.shell(data);
        } else {
          findings_.unknown_start();
        }
      }
    }
  }

  void check_leftovers() {
    const auto& danger = danger_names(lang_);
    for (std::uint32_t k = 0; k < code_.tokens.size(); ++k) {
      const Token& token = code_.tokens[k];
      if (token.kind == Token::kName && !token.consumed && danger.contains(token.text) &&
          !tokens_in_imports_.contains(k) && !another_objects_method(k)) {
        findings_.unknown();
        return;
      }
    }
  }

  // Whether the name at k is a method or field of some other object than
  // the modules that run commands: platform.system(), re.compile(),
  // model.eval(), PDO's ->exec(), a Lua table's field.
  bool another_objects_method(std::uint32_t k) const {
    const auto& tokens = code_.tokens;
    const Token* next = at(code_, k + 1);
    if (lang_ == Lang::kLua &&
        (tokens[k].text == "exec" || tokens[k].text == "spawn" || tokens[k].text == "kill")) {
      return !next || !(is_op(*next, "(") || next->kind == Token::kString || is_op(*next, "{"));
    }
    std::string_view name = tokens[k].text;
    if (lang_ == Lang::kPython && (k == 0 || !is_op(tokens[k - 1], "."))) {
      // A bare name is a local one unless imported (from os import
      // system, import sh) or a builtin.
      static const std::unordered_set<std::string_view> builtins = {"eval",       "exec",         "compile",
                                                                    "__import__", "__builtins__", "builtins"};
      return !builtins.contains(name) && !aliases_.contains(std::string(name)) && star_modules_.empty();
    }
    if (k == 0) return false;
    const Token& dot = tokens[k - 1];
    if (lang_ == Lang::kPhp) return is_op(dot, "->") || is_op(dot, "::");
    if (lang_ != Lang::kPython || !is_op(dot, ".")) return false;
    if (name == "eval" || name == "exec" || name == "compile") return true;  // the builtins have no receiver
    // The receiver: a call's result, or a chain of names whose first one
    // is no module that runs commands (those are read as calls).
    if (k < 2) return false;
    const Token& receiver = tokens[k - 2];
    if (is_op(receiver, ")")) return true;
    std::uint32_t head = k - 2;
    while (head >= 2 && tokens[head].kind == Token::kName && is_op(tokens[head - 1], ".") &&
           tokens[head - 2].kind == Token::kName) {
      head -= 2;
    }
    if (tokens[head].kind != Token::kName) return false;
    std::string module(tokens[head].text);
    if (auto it = aliases_.find(module); it != aliases_.end())
      module = it->second.substr(0, it->second.find('.'));
    static const std::unordered_set<std::string_view> runners = {
        "os",      "posix", "subprocess", "shutil",       "pty",       "commands",
        "asyncio", "sys",   "builtins",   "__builtins__", "importlib", "ctypes"};
    return !runners.contains(module);
  }

  Lang lang_;
  const CodeContext& context_;
  Findings& findings_;
  int eval_depth_;
  bool home_changed_;
  Code code_;
  std::deque<Code> pieces_;
  std::deque<std::string> sources_;
  std::unordered_map<std::string, Variable, TextHash, std::equal_to<>> variables_;
  std::unordered_map<std::string, std::string> aliases_;
  std::vector<std::string> star_modules_;
  std::unordered_set<std::uint32_t> tokens_in_imports_;
  std::uint32_t simple_target_ = static_cast<std::uint32_t>(-1);
  bool all_tainted_ = false;
};

// ---------------------------------------------------------------------------
// Tcl (and expect): commands of words, braces, quotes and substitutions.

class TclReader {
 public:
  TclReader(const CodeContext& context, Findings& findings, bool home_changed, int eval_depth)
      : context_(context), findings_(findings), home_changed_(home_changed), eval_depth_(eval_depth) {}

  void read(std::string_view code) {
    if (!parse_script(code, 0)) {
      // Text the parse could not close: unknown when it may run anything.
      static constexpr std::array<std::string_view, 10> words = {
          "exec", "open", "file", "eval", "spawn", "system", "send", "uplevel", "subst", "source"};
      for (auto word : words) {
        if (code.find(word) != std::string_view::npos) findings_.unknown();
      }
    }
    const bool outer = findings_.speculative();  // eval of text found in data
    for (const auto& command : commands_) {
      if (findings_.exhausted()) break;
      findings_.set_speculative(outer || command.speculative);
      run(command);
    }
    findings_.set_speculative(outer);
  }

 private:
  struct Part {
    enum Kind : std::uint8_t { kText, kVariable, kCommand, kExpand } kind;
    std::string text;  // literal text, a variable's name, a command's script
  };
  struct Word {
    std::vector<Part> parts;
    bool braced = false;
  };
  struct Command {
    std::vector<Word> words;
    // Found in a braced word that may be data rather than code: a command
    // name it cannot read there is no reason to ask.
    bool speculative = false;
  };
  enum class BodyKind { kScript, kExpression, kData };

  // How the command named `name` uses its braced word at `index`.
  static BodyKind body_kind(std::string_view name, const std::vector<Word>& words, std::size_t index) {
    static const std::unordered_set<std::string_view> scripts = {
        "eval",   "uplevel", "catch",     "try",      "time",    "after",      "namespace",
        "interp", "apply",   "dict",      "lmap",     "foreach", "proc",       "switch",
        "bind",   "trace",   "coroutine", "timerate", "method",  "constructor"};
    if (name == "expr") return BodyKind::kExpression;
    if (name == "if") {
      if (index == 1) return BodyKind::kExpression;
      auto previous = literal_word(words[index - 1]);
      if (previous.is_string() && previous.text() == "elseif") return BodyKind::kExpression;
      return BodyKind::kScript;
    }
    if (name == "while") return index == 1 ? BodyKind::kExpression : BodyKind::kScript;
    if (name == "for") return index == 2 ? BodyKind::kExpression : BodyKind::kScript;
    if (scripts.contains(name)) return BodyKind::kScript;
    return BodyKind::kData;
  }

  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

  // The index of the bracket that closes the one at text[open] (backslash
  // escapes skipped), or npos.
  static std::size_t closing_bracket(std::string_view text, std::size_t open) {
    const char opening = text[open];
    const char close = closing_of(opening);
    int nest = 0;
    for (std::size_t j = open; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
        continue;
      }
      if (text[j] == opening) ++nest;
      if (text[j] == close && --nest == 0) return j;
    }
    return std::string_view::npos;
  }

  // Parses a script into commands_, each nested braced word and command
  // substitution as a script of its own. False when it does not close.
  bool parse_script(std::string_view text, int depth, bool speculative = false) {
    if (depth > 32 || !findings_.spend(static_cast<std::int64_t>(text.size()))) {
      findings_.unknown();
      return true;
    }
    std::size_t i = 0;
    bool closed = true;
    while (i < text.size()) {
      while (i < text.size() && (space(text[i]) || text[i] == '\n' || text[i] == ';')) ++i;
      if (i >= text.size()) break;
      if (text[i] == '#') {
        while (i < text.size() && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
        continue;
      }
      Command command;
      while (i < text.size() && text[i] != '\n' && text[i] != ';') {
        if (space(text[i])) {
          ++i;
          continue;
        }
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
          i += 2;
          continue;
        }
        Word word;
        if (!parse_word(text, i, word, depth, speculative)) closed = false;
        command.words.push_back(std::move(word));
        if (command.words.size() > 4096) break;
      }
      if (command.words.empty()) continue;
      command.speculative = speculative;
      // The braced words: bodies, expressions or data.
      Value name = literal_word(command.words[0]);
      for (std::size_t w = 1; w < command.words.size(); ++w) {
        const Word& word = command.words[w];
        if (!word.braced) continue;
        const std::string& body = word.parts[0].text;
        switch (name.is_string() ? body_kind(name.text(), command.words, w) : BodyKind::kData) {
          case BodyKind::kScript:
            parse_script(body, depth + 1, speculative);
            break;
          case BodyKind::kExpression:
            parse_expression(body, depth + 1, speculative);
            break;
          case BodyKind::kData:
            parse_script(body, depth + 1, true);
            break;
        }
      }
      commands_.push_back(std::move(command));
    }
    return closed;
  }

  // An expression's command substitutions.
  void parse_expression(std::string_view text, int depth, bool speculative) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] != '[') continue;
      std::size_t j = closing_bracket(text, i);
      if (j == std::string_view::npos) return;
      parse_script(text.substr(i + 1, j - i - 1), depth + 1, speculative);
      i = j;
    }
  }

  bool parse_word(std::string_view text, std::size_t& i, Word& word, int depth, bool speculative) {
    if (text.substr(i).starts_with("{*}") && i + 3 < text.size() && !space(text[i + 3])) {
      word.parts.push_back({Part::kExpand, ""});
      i += 3;
    }
    if (text[i] == '{') {
      std::size_t j = closing_bracket(text, i);
      if (j == std::string_view::npos) {
        i = text.size();
        return false;
      }
      std::string_view body = text.substr(i + 1, j - i - 1);
      word.braced = true;
      word.parts.push_back({Part::kText, std::string(body)});
      i = j + 1;
      return true;
    }
    bool quoted = text[i] == '"';
    if (quoted) ++i;
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) word.parts.push_back({Part::kText, std::move(literal)});
      literal.clear();
    };
    while (i < text.size()) {
      char c = text[i];
      if (quoted && c == '"') {
        ++i;
        flush();
        return true;
      }
      if (!quoted && (space(c) || c == '\n' || c == ';')) break;
      if (c == '\\' && i + 1 < text.size()) {
        char e = text[i + 1];
        switch (e) {
          case 'n':
            literal.push_back('\n');
            break;
          case 't':
            literal.push_back('\t');
            break;
          case 'r':
            literal.push_back('\r');
            break;
          case '\n':
            literal.push_back(' ');
            break;
          case 'x':
          case 'u': {
            std::uint32_t value = 0;
            std::size_t n = 0;
            while (n < (e == 'x' ? 2u : 4u) && i + 2 + n < text.size() && hex_digit(text[i + 2 + n]) >= 0) {
              value = value * 16 + static_cast<std::uint32_t>(hex_digit(text[i + 2 + n]));
              ++n;
            }
            if (n == 0) {
              literal.push_back(e);
            } else {
              append_code_point(literal, value);
              i += n;
            }
            break;
          }
          default:
            if (e >= '0' && e <= '7') {
              std::uint32_t value = 0;
              std::size_t n = 0;
              while (n < 3 && i + 1 + n < text.size() && text[i + 1 + n] >= '0' && text[i + 1 + n] <= '7') {
                value = value * 8 + static_cast<std::uint32_t>(text[i + 1 + n] - '0');
                ++n;
              }
              append_code_point(literal, value & 0xFF);
              i += n - 1;
            } else {
              literal.push_back(e);
            }
        }
        i += 2;
        continue;
      }
      if (c == '[') {
        std::size_t j = closing_bracket(text, i);
        if (j == std::string_view::npos) {
          i = text.size();
          return false;
        }
        flush();
        std::string_view script = text.substr(i + 1, j - i - 1);
        word.parts.push_back({Part::kCommand, std::string(script)});
        parse_script(script, depth + 1, speculative);
        i = j + 1;
        continue;
      }
      if (c == '$' && i + 1 < text.size()) {
        std::size_t j = i + 1;
        std::string name;
        if (text[j] == '{') {
          std::size_t close = text.find('}', j);
          if (close == std::string_view::npos) {
            i = text.size();
            return false;
          }
          name = std::string(text.substr(j + 1, close - j - 1));
          j = close + 1;
        } else {
          while (j < text.size() &&
                 (name_char(text[j]) || (text[j] == ':' && j + 1 < text.size() && text[j + 1] == ':'))) {
            j += text[j] == ':' ? 2 : 1;
          }
          if (j < text.size() && text[j] == '(' && j > i + 1) {
            std::size_t close = text.find(')', j);
            if (close == std::string_view::npos) {
              i = text.size();
              return false;
            }
            j = close + 1;
          }
          name = std::string(text.substr(i + 1, j - i - 1));
        }
        if (name.empty()) {
          literal.push_back('$');
          ++i;
          continue;
        }
        flush();
        word.parts.push_back({Part::kVariable, std::move(name)});
        i = j;
        continue;
      }
      literal.push_back(c);
      ++i;
    }
    flush();
    return !quoted;
  }

  // --- values ------------------------------------------------------------

  Value home() const {
    if (home_changed_) return Value::unknown();
    return Value::string(std::string(findings_.home_text()));
  }

  Value variable(const std::string& name) {
    std::string_view key = name;
    if (key.starts_with("::")) key.remove_prefix(2);
    if (key == "env(HOME)") return home();
    auto it = values_.find(std::string(key));
    if (it == values_.end() || bound_.contains(std::string(key))) return Value::unknown();
    return it->second;
  }

  // The value of a command substitution the reading can compute.
  Value substitution(const std::string& script) {
    if (substitutions_ > 32) return Value::unknown();
    ++substitutions_;
    Value result = compute_substitution(script);
    --substitutions_;
    return result;
  }
  Value compute_substitution(const std::string& script) {
    std::vector<Command> saved;
    saved.swap(commands_);
    bool closed = parse_script(script, 30);
    std::vector<Command> parsed;
    parsed.swap(commands_);
    commands_.swap(saved);
    if (!closed || parsed.empty()) return Value::unknown();
    // The command of the substitution is the last one parsed (its braced
    // words come first).
    const Command& command = parsed.back();
    std::vector<Value> words;
    for (const auto& word : command.words) words.push_back(value(word));
    if (words.size() >= 2 && words[0].is_string() && words[0].text() == "file" && words[1].is_string()) {
      const std::string& sub = words[1].text();
      std::vector<Value> rest(words.begin() + 2, words.end());
      if (sub == "normalize" && rest.size() == 1) return tilde(rest[0]);
      if (sub == "join" && !rest.empty()) {
        for (auto& part : rest) part = tilde(part);
        return join_paths(rest);
      }
      if (sub == "home" && rest.empty()) return home();
    }
    return Value::unknown();
  }

  // Tcl 8's file names take ~ as the home folder.
  Value tilde(const Value& path) {
    if (home_changed_ && path.is_string() && path.text().starts_with('~')) return Value::unknown();
    return expand_user(path, findings_.home_text());
  }

  Value value(const Word& word) {
    std::string out;
    for (const auto& part : word.parts) {
      switch (part.kind) {
        case Part::kText:
          out += part.text;
          break;
        case Part::kVariable: {
          Value v = variable(part.text);
          if (!v.is_string()) return Value::unknown();
          out += v.text();
          break;
        }
        case Part::kCommand: {
          Value v = substitution(part.text);
          if (!v.is_string()) return Value::unknown();
          out += v.text();
          break;
        }
        case Part::kExpand:
          return Value::unknown();
      }
      if (out.size() > kMaxValueSize) return Value::unknown();
    }
    return Value::string(std::move(out));
  }

  // Tcl's list words of a literal: split at white space, braces grouping.
  static std::vector<std::string> list_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) break;
      if (text[i] == '{') {
        std::size_t j = std::min(closing_bracket(text, i), text.size());
        words.emplace_back(text.substr(i + 1, j - i - 1));
        i = j + 1;
        continue;
      }
      std::size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      words.emplace_back(text.substr(i, j - i));
      i = j;
    }
    return words;
  }

  // --- commands ----------------------------------------------------------

  // Whether a command of the script may set a name: any but those known
  // to set none (commands found in data aside).
  bool may_set_names() const {
    static const std::unordered_set<std::string_view> setting_none = {
        "exec",   "open",       "file",   "puts",     "close",  "flush", "spawn", "exp_spawn",
        "system", "exp_system", "send",   "exp_send", "expect", "cd",    "pwd",   "after",
        "exit",   "list",       "string", "expr",     "format", "join"};
    return std::any_of(commands_.begin(), commands_.end(), [](const Command& command) {
      if (command.speculative) return false;  // found in data
      Value name = literal_word(command.words[0]);
      return !name.is_string() || !setting_none.contains(name.text());
    });
  }

  void collect_names() {
    for (const auto& entry : commands_) {
      const auto& command = entry.words;
      Value name = literal_word(command[0]);
      bool set = name.is_string() && name.text() == "set" && command.size() == 3;
      for (std::size_t i = 1; i < command.size(); ++i) {
        Value word = literal_word(command[i]);
        if (!word.is_string()) continue;
        // ::name and name are the same name at the top level.
        std::string key = word.text().starts_with("::") ? word.text().substr(2) : word.text();
        if (set && i == 1) {
          assignments_[key].push_back(&command[2]);
        } else {
          bound_.insert(key);
        }
      }
    }
  }

  static Value literal_word(const Word& word) {
    if (word.parts.size() == 1 && word.parts[0].kind == Part::kText) return Value::string(word.parts[0].text);
    if (word.parts.empty()) return Value::string("");
    return Value::unknown();
  }

  void resolve_names() {
    // A name set once (or always to the same value) to something readable.
    for (int round = 0; round < 4; ++round) {
      for (const auto& [name, words] : assignments_) {
        if (bound_.contains(name) || values_.contains(name)) continue;
        std::optional<Value> result;
        for (const Word* word : words) {
          Value v = value(*word);
          if (!v.known() || (result && !(*result == v))) {
            result = Value::unknown();
            break;
          }
          result = std::move(v);
        }
        if (result && result->known()) values_.emplace(name, *result);
      }
    }
  }

  void run(const Command& entry) {
    if (!names_resolved_) {
      names_resolved_ = true;
      collect_names();
      resolve_names();
    }
    const auto& command = entry.words;
    Value name = value(command[0]);
    if (!name.is_string()) {
      // A command named by a value the reading cannot compute.
      if (entry.speculative) return;
      return findings_.unknown();
    }
    std::string program = name.text();
    if (program.starts_with("::")) program = program.substr(2);
    std::vector<Value> args;
    for (std::size_t i = 1; i < command.size(); ++i) args.push_back(value(command[i]));
    auto all_known = [&](std::size_t from) {
      for (std::size_t i = from; i < args.size(); ++i) {
        if (!args[i].is_string()) return false;
      }
      return true;
    };
    if (program == "exec") {
      std::size_t i = 0;
      while (i < args.size() && args[i].is_string() && args[i].text().starts_with('-')) {
        bool end = args[i].text() == "--";
        ++i;
        if (end) break;
      }
      if (!all_known(i) || i >= args.size()) return findings_.unknown_start();
      std::string text;
      static const std::unordered_set<std::string_view> operators = {
          "|", "|&", "<", "<@", ">", "2>", ">&", ">>", "2>>", ">>&", "&", "2>@1", ">@"};
      for (std::size_t k = i; k < args.size(); ++k) {
        const std::string& word = args[k].text();
        if (!text.empty()) text += ' ';
        if (operators.contains(word)) {
          text += word;
        } else if (word == "<<") {
          text += "<<<";
        } else {
          text += quote_word(word, context_.home);
        }
      }
      return findings_.start_text(text);
    }
    if (program == "open" && !args.empty()) {
      if (!args[0].is_string()) return findings_.unknown();
      if (args[0].text().starts_with('|')) {
        auto words = list_words(std::string_view(args[0].text()).substr(1));
        return findings_.start(words);
      }
      return;
    }
    if (program == "file" && !args.empty() && args[0].is_string() && args[0].text() == "delete") {
      bool force = false;
      std::size_t i = 1;
      while (i < args.size() && args[i].is_string() && args[i].text().starts_with('-')) {
        if (args[i].text() == "-force") force = true;
        bool end = args[i].text() == "--";
        ++i;
        if (end) break;
      }
      // -force removes trees and write-protected files without asking.
      for (; i < args.size(); ++i) findings_.remove(force ? "rm -rf" : "rm", tilde(args[i]));
      return;
    }
    if (program == "eval" || program == "uplevel" || program == "namespace" || program == "interp" ||
        program == "subst" || program == "apply" || program == "try" || program == "catch" ||
        program == "if") {
      if (program == "eval" || program == "uplevel") {
        std::size_t from = program == "uplevel" && !args.empty() && args[0].is_string() &&
                                   (std::isdigit(static_cast<unsigned char>(args[0].text()[0])) ||
                                    args[0].text().starts_with('#'))
                               ? 1
                               : 0;
        if (!all_known(from)) return findings_.unknown();
        std::string script;
        for (std::size_t i = from; i < args.size(); ++i) script += (i > from ? " " : "") + args[i].text();
        // Literal text was read as a body already when braced.
        bool braced = command.size() == from + 2 && command[from + 1].braced;
        if (braced) return;
        if (eval_depth_ >= kMaxEvalDepth) return findings_.unknown();
        TclReader inner(context_, findings_, home_changed_, eval_depth_ + 1);
        inner.read(script);
        // Text run as a script shares the names: one that may set a name
        // makes what was read of the names uncertain.
        if (inner.may_set_names()) findings_.unknown();
        return;
      }
      if (program == "subst") {
        for (const auto& arg : args) {
          if (!arg.is_string() || arg.text().find('[') != std::string::npos) return findings_.unknown();
        }
        return;
      }
      // Another interpreter runs what it is given under names of its own.
      if (program == "interp") return findings_.unknown();
      if (program == "namespace" && !args.empty() && args[0].is_string() && args[0].text() == "inscope") {
        return findings_.unknown();
      }
      return;
    }
    if (program == "rename") {
      static const std::unordered_set<std::string_view> guarded = {
          "exec", "open", "file", "eval", "uplevel", "spawn", "system", "send", "exp_send"};
      if (!args.empty() && (!args[0].is_string() || guarded.contains(args[0].text()))) findings_.unknown();
      return;
    }
    if (program == "source" || program == "load") return findings_.unknown();
    if (program == "cd") {
      if (findings_.speculative()) return;
      return findings_.chdir(args.empty() ? home() : tilde(args[0]));
    }
    // expect
    if (program == "spawn" || program == "exp_spawn") {
      std::size_t i = 0;
      while (i < args.size() && args[i].is_string() && args[i].text().starts_with('-')) ++i;
      if (!all_known(i) || i >= args.size()) {
        spawned_shell_ = true;
        return findings_.unknown_start();
      }
      std::vector<std::string> words;
      for (std::size_t k = i; k < args.size(); ++k) words.push_back(args[k].text());
      static const std::unordered_set<std::string_view> remote = {
          "ssh", "su", "sudo", "telnet", "rsh", "docker", "kubectl", "nc", "ncat", "socat"};
      std::string_view base = words[0];
      if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
      if (is_shell_program(words[0]) || remote.contains(base) || is_interpreter_program(words[0])) {
        spawned_shell_ = true;
      }
      return findings_.start(words, false);  // what it sends is read below
    }
    if (program == "system" || program == "exp_system") {
      if (!all_known(0)) return findings_.unknown_start();
      std::string text;
      for (std::size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i].text();
      return findings_.shell(Value::string(text));
    }
    if ((program == "send" || program == "exp_send") && spawned_shell_) {
      std::size_t i = 0;
      while (i + 1 < args.size() && args[i].is_string() && args[i].text().starts_with('-')) {
        bool takes = args[i].text() == "-i";
        ++i;
        if (takes) ++i;
      }
      if (i >= args.size()) return;
      if (!args[i].is_string()) return findings_.unknown_start();
      std::string text = args[i].text();
      for (char& c : text) {
        if (c == '\r') c = '\n';
      }
      return findings_.shell(Value::string(text));
    }
  }

  const CodeContext& context_;
  Findings& findings_;
  bool home_changed_;
  int eval_depth_;
  std::vector<Command> commands_;
  std::unordered_map<std::string, std::vector<const Word*>> assignments_;
  std::unordered_map<std::string, Value> values_;
  std::unordered_set<std::string> bound_;
  bool names_resolved_ = false;
  bool spawned_shell_ = false;
  int substitutions_ = 0;  // substitutions being computed, one inside another
};

// Code that changes HOME in its environment: home spellings no longer name
// the home folder.
bool changes_home(std::string_view code) {
  std::size_t at = 0;
  while ((at = code.find("HOME", at)) != std::string_view::npos) {
    std::size_t k = at + 4;
    while (k < code.size() && (code[k] == '\'' || code[k] == '"' || code[k] == ']' || code[k] == '}' ||
                               code[k] == ')' || code[k] == ' ')) {
      ++k;
    }
    if (k < code.size() && code[k] == '=' &&
        !(k + 1 < code.size() && (code[k + 1] == '=' || code[k + 1] == '~'))) {
      return true;
    }
    // Tcl: set env(HOME) …
    if (at >= 8 && code.substr(at - 4, 4) == "env(" && code.substr(0, at).ends_with("set env(")) return true;
    if (at >= 10 && code.substr(0, at).ends_with("set ::env(")) return true;
    at += 4;
  }
  for (std::string_view word : {"putenv", "setenv", "environ.update", "environ.setdefault", "ENV.update",
                                "ENV.replace", "ENV.store", "Object.assign(process.env"}) {
    if (code.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// A network connection opened by the code: the calls of each language that
// open one (a mention of sockets alone, socket.gethostname(), is none).
bool opens_connection(Lang lang, std::string_view code) {
  auto has = [&](std::initializer_list<std::string_view> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view marker) { return code.find(marker) != std::string_view::npos; });
  };
  switch (lang) {
    case Lang::kPython:
      return has({"socket.socket(", "socket(AF_", "socket(socket.", "create_connection(", "socket.fromfd(",
                  "connect(("});
    case Lang::kPerl:
      return has({"IO::Socket", "socket("});
    case Lang::kNode:
      return has({"net.connect(", "net.createConnection(", "net.Socket(", "tls.connect(", "dgram."}) ||
             (has({"require('net')", "require(\"net\")", "from 'net'", "from \"net\"", "node:net"}) &&
              has({"connect(", "createConnection(", "Socket("}));
    case Lang::kRuby:
      return has({"TCPSocket", "UDPSocket", "Socket.new", "Socket.tcp", "Socket.udp"});
    case Lang::kPhp:
      return has({"fsockopen", "stream_socket_client", "socket_connect", "socket_create"});
    case Lang::kLua:
      return has({"socket.tcp", "socket.udp", "socket.connect"});
    case Lang::kAwk:
      return has({"/inet/", "/inet4/", "/inet6/"});
    case Lang::kTcl:
      return has({"socket "});
  }
  return false;
}

}  // namespace

std::optional<CodeReading> read_code(std::string_view program, std::string_view code,
                                     const CodeContext& context) {
  auto lang = language_of(program);
  if (!lang) return std::nullopt;
  if (code.size() > kMaxCodeSize) {
    CodeReading reading;
    reading.unknown = true;
    return reading;
  }
  Findings findings(context.home, code.size());
  const bool home_changed = changes_home(code);
  if (*lang == Lang::kTcl) {
    TclReader reader(context, findings, home_changed, 0);
    reader.read(code);
  } else {
    Reader reader(*lang, context, findings, 0, home_changed);
    reader.read(code);
  }
  const bool starts = findings.starts();
  CodeReading reading = findings.take();
  reading.remote_shell = starts && opens_connection(*lang, code);
  return reading;
}

}  // namespace torvik::tools::security
