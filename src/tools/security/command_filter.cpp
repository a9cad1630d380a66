#include "tools/security/command_filter.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>

#include "tools/security/path_text.h"
#include "tools/security/pattern_table.h"
#include "tools/security/sh_tokens.h"
#include "tools/security/sh_words.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

// Critical commands, tested in order against the whole text.
constexpr std::array<const char*, 22> kDangerousCommandPatterns = {
    R"((?i)^shutdown)",
    R"((?i)^format\s)",
    R"((?i)^del\s+/s\s+/q)",
    R"((?i)^rd\s+/s\s+/q)",
    R"((?i)^rmdir\s+/s)",
    R"((?i)^net\s+user.*\/add)",
    R"((?i)^net\s+user.*\/delete)",
    R"((?i)^reg\s+delete)",
    R"((?i)^cipher\s+/w)",
    R"(^rm\s+-rf\s)",
    R"(^dd\s+if=/dev/(zero|random))",
    R"(^mkfs\.)",
    R"(^chown\s+-R)",
    R"((?i)^curl.*\|\s*sh)",
    R"((?i)^wget.*\|\s*bash)",
    R"((?i)nc\s+-l.*-e\s+/bin/(sh|bash))",
    R"((?i)^Remove-Item.*-Recurse.*-Force)",
    R"((?i)^Stop-Computer)",
    R"((?i)^Restart-Computer)",
    R"((?i)^Clear-RecycleBin.*-Force)",
    R"((?i)^Set-ExecutionPolicy\s+Unrestricted)",
    // PowerShell with an encoded command. The option is preceded by white
    // space: a word boundary before "-" would need a letter in front of it
    // and so would never match the option as it is written.
    R"((?i)\bpowershell(\.exe)?\b[^\n]*\s-enc\s+[A-Za-z0-9+/=]+\b)",
};

// High-risk keywords, tested in order against the whole text.
constexpr std::array<const char*, 24> kDangerousKeywordPatterns = {
    R"((?i)\bshutdown\b)",
    R"((?i)\bdiskpart\b)",
    R"((?i)\bbcdedit\b)",
    R"((?i)\bbootrec\b)",
    R"((?i)\breg(\.exe)?\b\s+add\b)",
    R"((?i)\breg(\.exe)?\b\s+import\b)",
    R"((?i)\breg(\.exe)?\b\s+copy\b)",
    R"((?i)\bregedit(\.exe)?\b[^\n]*\s+/s\b)",
    R"((?i)\bset-itemproperty\b)",
    R"((?i)\bnew-itemproperty\b)",
    R"((?i)\bremove-itemproperty\b)",
    R"((?i)\bstop-process\b)",
    R"((?i)\btaskkill\b)",
    R"((?i)\btskill\b)",
    R"((?i)\bwmic\b[^\n]*\bprocess\b[^\n]*\bcall\b[^\n]*\bterminate\b)",
    R"((?i)\bremove-item\b)",
    R"((?i)\bdel\b)",
    R"((?i)\brmdir\b)",
    R"((?i)\brd\b)",
    R"((?i)\bhalt\b)",
    R"((?i)\bpoweroff\b)",
    R"((?i)\breboot\b)",
    R"((?i)\binit\s+[06]\b)",
    R"((?i)\btelinit\b)",
};

// High-risk substrings, compared without regard to ASCII letter case.
constexpr std::array<std::string_view, 7> kDangerousMarkers = {
    "/dev/sda",        "/dev/hda",      "IEX(",           "Invoke-Expression(",
    "DownloadString(", "DownloadFile(", "Msxml2.XMLHTTP",
};

// Critical substrings, compared as written.
constexpr std::array<std::string_view, 5> kSpecialOperations = {
    "| sh", "| bash", "| powershell", "> /etc/", R"(> C:\Windows\)",
};

const PatternTable& dangerous_command_patterns() {
  static const PatternTable patterns = compile_patterns(kDangerousCommandPatterns);
  return patterns;
}

const PatternTable& dangerous_keyword_patterns() {
  static const PatternTable patterns = compile_patterns(kDangerousKeywordPatterns);
  return patterns;
}

const std::unordered_set<std::string>& safe_command_whitelist() {
  static const std::unordered_set<std::string> words = {
      "ls",       "dir",      "pwd",     "cd",         "cat",      "type", "echo",   "print", "whoami",
      "hostname", "date",     "time",    "systeminfo", "uname",    "df",   "du",     "free",  "top",
      "ps",       "tasklist", "netstat", "ipconfig",   "ifconfig", "ping", "ffmpeg",
  };
  return words;
}

bool any_matches(const PatternTable& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const regex::Regex& re) { return re.partial_match(text); });
}

bool has_special_operation(std::string_view command) {
  for (auto op : kSpecialOperations) {
    if (command.find(op) != std::string_view::npos) return true;
  }
  if (!command.starts_with("rm ")) return false;
  bool forced_recursive =
      command.find("-rf") != std::string_view::npos || command.find("-fr") != std::string_view::npos;
  return forced_recursive && command.find_first_of("/~*") != std::string_view::npos;
}

// The text that the markers are looked for in: lower case, with the blanks
// in front of each "(" left out, since PowerShell calls "iex (…)" as it
// calls "iex(…)".
std::string marker_text(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  std::size_t i = 0;
  while (i < command.size()) {
    std::size_t blanks = i;
    while (blanks < command.size() && (command[blanks] == ' ' || command[blanks] == '\t')) ++blanks;
    if (blanks > i) {
      if (blanks == command.size() || command[blanks] != '(') out.append(command.substr(i, blanks - i));
      i = blanks;
      continue;
    }
    out.push_back(text::ascii_lower(command[i]));
    ++i;
  }
  return out;
}

// PowerShell's fetch-and-run: Invoke-Expression of what a download call
// returns ("iex (iwr …)", "iex((New-Object Net.WebClient).DownloadString(…))"),
// which rates as "curl … | sh" does. `lowered` is the marker text.
bool runs_downloaded_powershell(std::string_view lowered) {
  if (lowered.find("iex(") == std::string_view::npos &&
      lowered.find("invoke-expression(") == std::string_view::npos) {
    return false;
  }
  static const regex::Regex download = regex::Regex::fixed(
      R"((?:^|[^a-z0-9_-])(?:iwr|irm|invoke-webrequest|invoke-restmethod|curl|wget|downloadstring|downloadfile)(?:[^a-z0-9_-]|$))");
  return download.partial_match(lowered);
}

// The rating of one text by the tables, with or without the harmless first
// word step.
RiskLevel rate(std::string_view command, bool use_whitelist) {
  if (any_matches(dangerous_command_patterns(), command)) return kRiskCritical;
  if (any_matches(dangerous_keyword_patterns(), command)) return kRiskHigh;
  std::string lowered = marker_text(command);
  if (runs_downloaded_powershell(lowered)) return kRiskCritical;
  for (auto marker : kDangerousMarkers) {
    if (lowered.find(text::ascii_lower(marker)) != std::string::npos) return kRiskHigh;
  }
  if (use_whitelist &&
      safe_command_whitelist().contains(text::ascii_lower(text::first_ascii_word(command)))) {
    return kRiskHarmless;
  }
  if (has_special_operation(command)) return kRiskCritical;
  return kRiskUnrated;
}

// The index of the ")" that closes a "(" whose inside starts at `from`, or
// npos when it is not closed.
std::size_t closing_paren(std::string_view text, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Substitutions nested deeper than kMaxShellNesting are not split further
// (the sh reading rates such a command critical), which keeps the work
// linear in the length of the text and the stack shallow.
void split_segments(std::string_view text, std::vector<std::string>& out, int depth = 0) {
  std::string current;
  auto flush = [&] {
    auto trimmed = text::trim_ascii_space(current);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    current.clear();
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if ((c == '$' && next == '(') || c == '`') {
      std::size_t inner_start = i + (c == '`' ? 1 : 2);
      std::size_t close = c == '`' ? text.find('`', inner_start) : closing_paren(text, inner_start);
      std::size_t inner_end = close == std::string_view::npos ? text.size() : close;
      if (depth < kMaxShellNesting) {
        split_segments(text.substr(inner_start, inner_end - inner_start), out, depth + 1);
      }
      std::size_t after = close == std::string_view::npos ? text.size() : close + 1;
      current.append(text.substr(i, after - i));
      i = after;
    } else if (c == ';' || c == '\n') {
      flush();
      i += 1;
    } else if (c == '&' || c == '|') {
      flush();
      i += next == c ? 2 : 1;
    } else {
      current.push_back(c);
      i += 1;
    }
  }
  flush();
}

// The rating of the text by its segments (see classify_command_risk).
RiskLevel rate_segments(std::string_view command) {
  std::vector<std::string> segments;
  split_segments(command, segments);
  if (segments.size() <= 1) return rate(command, true);
  RiskLevel level = rate(command, false);
  for (const auto& segment : segments) level = std::max(level, rate(segment, true));
  return level;
}

// Shell commands given as an argument (sh -c, env -S) or here-string are
// rated in turn; deeper than this they are taken as critical.
constexpr int kMaxInnerCommands = 8;

struct Scope;
RiskLevel rate_command(std::string_view command, int depth, const Scope* parent);

// The options of a program that are followed by an argument of their own.
struct OptionArguments {
  std::string_view letters;                  // short options
  std::vector<std::string_view> long_names;  // long options, without "=value"

  bool takes(std::string_view option) const {
    if (option.size() == 1) return letters.find(option[0]) != std::string_view::npos;
    return std::find(long_names.begin(), long_names.end(), option) != long_names.end();
  }
};

// How a program that only runs the command after it takes its own options.
struct Wrapper {
  std::string_view name;
  OptionArguments arguments;
  int operands = 0;  // operands of its own before the command (timeout's duration)
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> table = {
      {"sudo",
       {"ugCDhprtUT",
        {"--user", "--group", "--chdir", "--host", "--prompt", "--role", "--type", "--other-user",
         "--command-timeout", "--close-from"}}},
      {"doas", {"uC", {}}},
      {"time", {"fo", {"--format", "--output"}}},
      {"nice", {"n", {"--adjustment"}}},
      {"nohup", {}},
      {"env", {"uCS", {"--unset", "--chdir", "--split-string"}}},
      {"command", {}},
      {"exec", {"a", {}}},
      {"xargs",
       {"adEILnPs",
        {"--arg-file", "--delimiter", "--max-lines", "--max-args", "--max-procs", "--max-chars",
         "--process-slot-var"}}},
      {"timeout", {"sk", {"--signal", "--kill-after"}}, 1},
      {"stdbuf", {"ioe", {"--input", "--output", "--error"}}},
      {"builtin", {}},
  };
  return table;
}

std::string_view program_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

// Where the option at words[i] of a program ends: the index of the next
// word that is not its argument. A short option with an argument ends its
// cluster: the argument is the rest of the word or, at its end, the next word.
std::size_t skip_option(const std::vector<ShWord>& words, std::size_t i, const OptionArguments& arguments) {
  std::string_view option = words[i].value;
  if (option.starts_with("--")) {
    bool separate = option.find('=') == std::string_view::npos && arguments.takes(option);
    return i + (separate ? 2 : 1);
  }
  for (std::size_t k = 1; k < option.size(); ++k) {
    if (arguments.takes(option.substr(k, 1))) return i + (k + 1 == option.size() ? 2 : 1);
  }
  return i + 1;
}

// The index of the word that runs once the wrappers, reserved words and
// assignments in front of it are removed (words.size() when none does).
// Command texts that env -S splits into words are added to `inner`;
// `from_input` tells whether xargs, which adds arguments read from its
// input, stands in front of the program.
std::size_t find_program(const std::vector<ShWord>& words, std::vector<std::string_view>& inner,
                         bool* from_input = nullptr) {
  std::size_t i = 0;
  while (i < words.size()) {
    if (is_reserved_prefix(words[i].value) || is_assignment(words[i].raw)) {
      ++i;
      continue;
    }
    auto name = program_name(words[i].value);
    auto wrapper =
        std::find_if(wrappers().begin(), wrappers().end(), [&](const Wrapper& w) { return w.name == name; });
    if (wrapper == wrappers().end()) return i;
    if (from_input && name == "xargs") *from_input = true;
    ++i;
    int operands = wrapper->operands;
    while (i < words.size()) {
      std::string_view word = words[i].value;
      if (word == "--") {
        ++i;
        break;
      }
      if (word.size() > 1 && word[0] == '-') {
        std::size_t after = skip_option(words, i, wrapper->arguments);
        if (name == "env" && (word.starts_with("-S") || word == "--split-string") && after == i + 2 &&
            after <= words.size()) {
          inner.push_back(words[i + 1].value);
        } else if (name == "env" && word.starts_with("-S") && word.size() > 2) {
          inner.push_back(word.substr(2));
        } else if (word.starts_with("--split-string=")) {
          inner.push_back(word.substr(word.find('=') + 1));
        }
        i = after;
      } else if (name == "env" && is_assignment(words[i].raw)) {
        ++i;
      } else if (operands > 0) {
        --operands;
        ++i;
      } else {
        break;
      }
    }
  }
  return i;
}

// A program name as the filter compares it: the last part of its path, in
// lower case, without ".exe".
std::string lower_program_name(std::string_view word) {
  auto name = text::ascii_lower(program_name(word));
  if (auto backslash = name.rfind('\\'); backslash != std::string::npos) name.erase(0, backslash + 1);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Programs that fetch from the network and write what they fetched.
bool is_fetcher(std::string_view lower_name) {
  static const std::unordered_set<std::string_view> names = {
      "curl", "wget", "fetch",  "aria2c", "iwr", "irm", "invoke-webrequest", "invoke-restmethod",
      "nc",   "ncat", "netcat", "socat",
  };
  return names.contains(lower_name);
}

bool is_shell(std::string_view name);

// Whether a command of `text` fetches from the network, in a substitution,
// a pipeline or a shell it runs too.
bool fetches(std::string_view text, int depth = 0) {
  if (depth > kMaxInnerCommands) return true;
  auto tokens = tokenize_sh(text);
  if (tokens.too_deep) return true;
  for (const auto& simple : tokens.commands) {
    std::vector<std::string_view> inner;
    std::size_t at = find_program(simple.words, inner);
    for (auto command : inner) {
      if (fetches(command, depth + 1)) return true;
    }
    if (at >= simple.words.size()) continue;
    auto name = lower_program_name(simple.words[at].value);
    if (is_fetcher(name)) return true;
    if (is_shell(name) || name == "eval") {
      for (std::size_t k = at + 1; k < simple.words.size(); ++k) {
        if (fetches(simple.words[k].value, depth + 1)) return true;
      }
    }
  }
  return false;
}

// The file name of an address's path ("https://x.test/i.sh?v=1" -> "i.sh").
std::string_view address_file_name(std::string_view address) {
  return program_name(address.substr(0, address.find_first_of("?#")));
}

// Records the base names of the files that a fetching program writes: its
// output option (curl -o, wget -O, iwr -OutFile and the like), the names
// taken from the addresses (curl -O, wget without -O) and a redirection of
// its output.
void note_downloads(const SimpleCommand& command, std::vector<std::string>& out) {
  std::vector<std::string_view> inner;
  std::size_t at = find_program(command.words, inner);
  if (at >= command.words.size()) return;
  auto name = lower_program_name(command.words[at].value);
  if (!is_fetcher(name)) return;
  auto add = [&](std::string_view path) {
    auto base = program_name(path);
    if (!base.empty() && path != "-") out.emplace_back(base);
  };
  for (const auto& redirect : command.redirects) {
    bool output = redirect.op == ">" || redirect.op == ">>" || redirect.op == ">|" || redirect.op == "&>" ||
                  redirect.op == "&>>";
    if (output && (!redirect.fd || *redirect.fd == 1)) add(redirect.target.value);
  }
  std::string_view argument_letters = name == "curl"   ? "AbcCdDeEFHKmoPQrtTuUwxXyYz"
                                      : name == "wget" ? "aABDeIloOPQRtTUwX"
                                                       : "o";
  char output_letter = name == "wget" ? 'O' : 'o';
  bool named_by_address = name == "wget";
  std::vector<std::string_view> operands;
  const auto& words = command.words;
  for (std::size_t i = at + 1; i < words.size(); ++i) {
    std::string_view word = words[i].value;
    if (word == "--") {
      for (++i; i < words.size(); ++i) operands.push_back(words[i].value);
      break;
    }
    if (word.starts_with("--")) {
      auto key = word.substr(0, word.find('='));
      named_by_address = named_by_address || key == "--remote-name" || key == "--remote-name-all";
      if (key != "--output" && key != "--output-document" && key != "--out") continue;
      if (key.size() < word.size()) {
        add(word.substr(key.size() + 1));
      } else if (i + 1 < words.size()) {
        add(words[++i].value);
      }
      continue;
    }
    if (!is_option(word)) {
      operands.push_back(word);
      continue;
    }
    // PowerShell's -OutFile, or any leading part of it.
    auto lower = text::ascii_lower(word.substr(1));
    if (lower.size() > 1 && std::string_view("outfile").starts_with(lower)) {
      if (i + 1 < words.size()) add(words[++i].value);
      continue;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (name == "curl" && word[k] == 'O') named_by_address = true;
      if (argument_letters.find(word[k]) == std::string_view::npos) continue;
      std::string_view value = k + 1 < word.size() ? word.substr(k + 1) : "";
      if (k + 1 == word.size() && i + 1 < words.size()) value = words[++i].value;
      if (word[k] == output_letter) add(value);
      break;
    }
  }
  if (named_by_address) {
    for (auto operand : operands) add(address_file_name(operand));
  }
}

// What one command text shows to the readings of its words: the variables
// it assigns and the files it fetches, with those of the text that runs it
// (for a text given to sh -c or eval).
struct Scope {
  Scope(std::string_view text, const Scope* parent, int& budget)
      : variables(text, parent ? &parent->variables : nullptr, budget), parent(parent) {}

  // A file of that base name was fetched by this text or one that runs it.
  bool downloaded(std::string_view path) const {
    auto name = program_name(path);
    for (const Scope* scope = this; scope; scope = scope->parent) {
      if (std::find(scope->downloads.begin(), scope->downloads.end(), name) != scope->downloads.end())
        return true;
    }
    return false;
  }

  ShellVariables variables;
  const Scope* parent;
  std::vector<std::string> downloads;
};

// The letters of rm's short options ("-r -f" and "-rf" alike) and its long
// recursive and force options, up to "--".
bool rm_forced_recursive(const std::vector<ShWord>& args) {
  bool recursive = false;
  bool force = false;
  for (const auto& arg : args) {
    std::string_view word = arg.value;
    if (word == "--") break;
    if (word == "--recursive") recursive = true;
    if (word == "--force") force = true;
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') continue;
    recursive = recursive || word.find_first_of("rR") != std::string_view::npos;
    force = force || word.find('f') != std::string_view::npos;
  }
  return recursive && force;
}

// A block device that a write would destroy.
bool names_block_device(std::string_view path) {
  for (std::string_view prefix : {"/dev/sd", "/dev/nvme", "/dev/vd", "/dev/mmcblk"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

// How an interpreter takes its program.
struct Interpreter {
  std::string_view program_letters;  // options whose presence gives the program (-c, -e, -m)
  std::string_view stdin_letters;    // options that read the program from standard input (-s)
  OptionArguments arguments;
  std::vector<std::string_view> long_with_program;
  bool plus_options = false;  // "+o" and the like are options too
};

bool is_shell(std::string_view name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh";
}

const Interpreter* find_interpreter(std::string_view name) {
  static const Interpreter shell{"c", "s", {"oO", {"--rcfile", "--init-file"}}, {}, true};
  static const Interpreter python{"cm", "", {"WX", {}}, {}};
  static const Interpreter perl{"eE", "", {}, {}};
  static const Interpreter ruby{"e", "", {"Ir", {}}, {}};
  static const Interpreter node{"ep", "", {"r", {"--require", "--import"}}, {"--eval", "--print"}};
  if (is_shell(name)) return &shell;
  if (name.starts_with("python")) return &python;
  if (name == "perl") return &perl;
  if (name == "ruby") return &ruby;
  if (name == "node") return &node;
  // "." and source read their program from the file named first.
  static const Interpreter sourcing{"", "", {}, {}};
  if (name == "." || name == "source") return &sourcing;
  return nullptr;
}

// How an interpreter's arguments give its program.
struct ProgramSource {
  bool from_option = false;         // -c, -e, -m and the like
  bool from_stdin_option = false;   // -s
  const ShWord* operand = nullptr;  // the first operand: a script, or the -c text
};

ProgramSource program_source(const Interpreter& interpreter, const std::vector<ShWord>& args) {
  ProgramSource source;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view word = args[i].value;
    if (word == "--") {
      ++i;
      break;
    }
    bool option = word.size() > 1 && (word[0] == '-' || (word[0] == '+' && interpreter.plus_options));
    if (!option) break;
    if (word.starts_with("--")) {
      auto name = word.substr(0, word.find('='));
      if (std::find(interpreter.long_with_program.begin(), interpreter.long_with_program.end(), name) !=
          interpreter.long_with_program.end()) {
        source.from_option = true;
      }
    } else {
      for (std::size_t k = 1; k < word.size(); ++k) {
        char letter = word[k];
        if (interpreter.program_letters.find(letter) != std::string_view::npos) {
          source.from_option = true;
          break;  // the rest of the word is the program (python -cCODE)
        }
        if (interpreter.stdin_letters.find(letter) != std::string_view::npos) source.from_stdin_option = true;
        if (interpreter.arguments.letters.find(letter) != std::string_view::npos) break;
      }
    }
    i = skip_option(args, i, interpreter.arguments);
  }
  if (i < args.size()) source.operand = &args[i];
  return source;
}

// An argument that stands for a path the filter cannot confine: one that
// holds "/", "~" or "*".
bool names_wide_path(const ShWord& word) {
  return word.raw.find_first_of("/~*") != std::string_view::npos ||
         word.value.find_first_of("/~*") != std::string::npos;
}

// What the arguments of xargs and find -exec stand for: any path.
ShWord any_path() { return ShWord{"/", "/", false}; }

// `value` with each "{}", which find -exec replaces by a path it found,
// standing for any path.
std::string any_path_for_braces(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.substr(i, 2) == "{}") {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// A system file whose overwriting the special operations "> /etc/" and
// "> C:\Windows\" rate critical, written in any form that leads there.
bool names_system_file(std::string_view path) {
  auto lower = text::ascii_lower(normalize_absolute_lexically(path));
  return lower == "/etc" || lower.starts_with("/etc/") || lower == R"(c:\windows)" ||
         lower.starts_with(R"(c:\windows\)");
}

// The word as sh reads it, or as written: an unquoted Windows path keeps its
// backslashes only in the latter.
bool names_system_file(const ShWord& word) {
  return names_system_file(word.value) || names_system_file(word.raw);
}

// The root folder or the home folder, in full ("/", "/*", "~/", "$HOME").
bool names_root_or_home(std::string_view path) {
  if (path.ends_with("/*")) path.remove_suffix(1);
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "~" || path == "$HOME" || path == "${HOME}") return true;
  return path.starts_with('/') && normalize_absolute_lexically(path) == "/";
}

// A file of private keys: SSH and GnuPG folders, SSH key names and the
// usual extensions of key and certificate stores.
bool names_key_file(std::string_view path) {
  if (path.find(".ssh/") != std::string_view::npos || path.find(".gnupg/") != std::string_view::npos) {
    return true;
  }
  auto name = program_name(path);
  if (name.starts_with("id_") && !name.ends_with(".pub")) return true;
  for (std::string_view ending : {"_key", ".key", ".pem", ".p12", ".pfx"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

// A short option cluster ("-Rf") that holds `letter`.
bool cluster_has(std::string_view word, char letter) {
  return is_option(word) && word[1] != '-' && word.find(letter, 1) != std::string_view::npos;
}

// The operands of a program: the words that are neither options nor their
// arguments, and every word after "--".
std::vector<const ShWord*> operands_of(const std::vector<ShWord>& args, const OptionArguments& arguments) {
  std::vector<const ShWord*> out;
  std::size_t i = 0;
  while (i < args.size()) {
    if (args[i].value == "--") {
      for (++i; i < args.size(); ++i) out.push_back(&args[i]);
      break;
    }
    if (is_option(args[i].value)) {
      i = skip_option(args, i, arguments);
      continue;
    }
    out.push_back(&args[i]);
    ++i;
  }
  return out;
}

// cp, mv and install write their last operand or the folder given with -t
// (install -d creates each operand); mv also removes its sources.
bool copies_over_system_file(std::string_view name, const std::vector<ShWord>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i].value;
    if (word == "--") break;
    if (word.starts_with("--target-directory=") && names_system_file(word.substr(word.find('=') + 1))) {
      return true;
    }
    if (word == "--target-directory" || (cluster_has(word, 't') && word.back() == 't')) {
      if (i + 1 < args.size() && names_system_file(args[i + 1])) return true;
    } else if (cluster_has(word, 't') && names_system_file(word.substr(word.find('t') + 1))) {
      return true;
    }
  }
  auto operands = name == "install" ? operands_of(args, {"gmoSt",
                                                         {"--group", "--mode", "--owner", "--suffix",
                                                          "--target-directory", "--strip-program"}})
                                    : operands_of(args, {"tS", {"--target-directory", "--suffix"}});
  if (operands.empty()) return false;
  bool creates_folders = name == "install" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
                           return w.value == "--directory" || cluster_has(w.value, 'd');
                         });
  if (name == "mv" || creates_folders)
    return std::any_of(operands.begin(), operands.end(), [](auto* w) { return names_system_file(*w); });
  return names_system_file(*operands.back());
}

// kill given -1 as a process: every process the user may signal.
bool kills_every_process(const std::vector<ShWord>& args) {
  std::size_t i = 0;
  if (i < args.size() && is_option(args[i].value) && args[i].value != "--") {
    std::string_view option = args[i].value;
    if (option == "-l" || option == "-L" || option == "--list" || option == "--table") return false;
    i += option == "-s" || option == "-n" || option == "--signal" ? 2 : 1;
  }
  if (i < args.size() && args[i].value == "--") ++i;
  return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end(),
                     [](const ShWord& w) { return w.value == "-1"; });
}

// nc, ncat and netcat told to run a program for the connection.
bool connects_a_program(const std::vector<ShWord>& args) {
  constexpr std::string_view kArgumentLetters = "bgGiImMoOpqsStTVwxX";
  for (const auto& arg : args) {
    std::string_view word = arg.value;
    if (word == "--") break;
    auto name = word.substr(0, word.find('='));
    if (name == "--exec" || name == "--sh-exec" || name == "--lua-exec") return true;
    if (!is_option(word) || word[1] == '-') continue;
    for (char letter : word.substr(1)) {
      if (letter == 'e' || letter == 'c') return true;
      if (kArgumentLetters.find(letter) != std::string_view::npos) break;
    }
  }
  return false;
}

// PowerShell takes any leading part of a parameter's name, after "-", "--"
// or "/"; "-ec" is EncodedCommand's alias.
bool runs_encoded_command(const std::vector<ShWord>& args) {
  return std::any_of(args.begin(), args.end(), [](const ShWord& arg) {
    std::string_view word = arg.value;
    if (word.starts_with("--")) {
      word.remove_prefix(2);
    } else if (word.starts_with('-') || word.starts_with('/')) {
      word.remove_prefix(1);
    } else {
      return false;
    }
    // PowerShell also takes "-Name:value".
    auto lower = text::ascii_lower(word.substr(0, word.find(':')));
    return lower == "ec" || (!lower.empty() && std::string_view("encodedcommand").starts_with(lower));
  });
}

// rd, rmdir, del and erase with both /s and /q, in any order and letter
// case, as words of their own or run together ("/s/q"). A word is taken as
// switches only when each part after a "/" is one letter, so that a POSIX
// path is not.
bool removes_tree_quietly(const std::vector<ShWord>& args) {
  bool tree = false;
  bool quiet = false;
  for (const auto& arg : args) {
    std::string_view word = arg.value;
    if (word.size() < 2 || word.size() % 2 != 0) continue;
    bool switches = true;
    for (std::size_t i = 0; i < word.size(); i += 2)
      switches = switches && word[i] == '/' && word[i + 1] != '/';
    if (!switches) continue;
    for (std::size_t i = 1; i < word.size(); i += 2) {
      tree = tree || text::ascii_lower(word[i]) == 's';
      quiet = quiet || text::ascii_lower(word[i]) == 'q';
    }
  }
  return tree && quiet;
}

RiskLevel rate_simple_command(const SimpleCommand& command, int depth, const Scope& scope);

// find's tests that choose the entries it acts on by name or path.
bool is_name_test(std::string_view word) {
  return word == "-name" || word == "-iname" || word == "-path" || word == "-ipath" || word == "-regex" ||
         word == "-iregex" || word == "-wholename" || word == "-iwholename";
}

// A name or path pattern (a regular expression when `regex`) that names no
// literal character, so that it matches every entry or nearly every one
// ("*", "?*", "*/*", "[!.]*", ".*" as a regular expression): only wildcards,
// separators and bracket expressions.
bool matches_everything(std::string_view pattern, bool regex) {
  const std::string_view wildcards = regex ? "*/.^$+?" : "*?/";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      const std::size_t close = pattern.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      i = close;
      continue;
    }
    if (wildcards.find(pattern[i]) == std::string_view::npos) return false;
  }
  return true;
}

// A folder of the system: the operating system's own folders (and all
// below them) and the folders that hold every user's or volume's files.
bool names_system_folder(std::string_view path) {
  auto lower = text::ascii_lower(normalize_absolute_lexically(path));
  auto at_or_below = [&](std::string_view folder, char separator) {
    return lower == folder ||
           (lower.starts_with(folder) && lower.size() > folder.size() && lower[folder.size()] == separator);
  };
  for (std::string_view folder : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                  "/boot", "/root", "/sys", "/proc", "/dev", "/opt", "/srv", "/var"}) {
    if (at_or_below(folder, '/')) return true;
  }
  for (std::string_view folder :
       {R"(c:\windows)", R"(c:\program files)", R"(c:\program files (x86))", R"(c:\programdata)"}) {
    if (at_or_below(folder, '\\')) return true;
  }
  return lower == "/home" || lower == "/mnt" || lower == "/media" || lower == "/run" ||
         lower == R"(c:\users)";
}

// A starting point that covers the whole system or all of the user's
// files: the root or home folder, a drive, a system folder.
bool names_broad_start(std::string_view path) {
  if (names_root_or_home(path) || names_system_folder(path)) return true;
  bool drive = path.size() >= 2 && path[1] == ':' && text::ascii_lower(path[0]) >= 'a' &&
               text::ascii_lower(path[0]) <= 'z';
  return drive && path.find_first_not_of("\\/", 2) == std::string_view::npos;
}

// find's actions: -delete removes what it finds under its starting points
// (rated as rm -rf of them; "." when none is given), and -exec, -execdir,
// -ok and -okdir run a command in which "{}" stands for any path; rm,
// shred or unlink run so from the root or home folder, a drive or a system
// folder are critical. A name or path test in front of the action limits
// it to the entries that match: -delete then removes those alone, and rm
// run by it removes those (the "{}" of its command is what the test chose).
// A test counts unless it is negated, every entry matches it, or the
// expression has alternatives (-o, ","), which an action may follow
// without the test.
RiskLevel rate_find(const std::vector<ShWord>& args, int depth, const Scope& scope) {
  RiskLevel level = kRiskHarmless;
  std::size_t i = 0;
  while (i < args.size() && (args[i].value == "-H" || args[i].value == "-L" || args[i].value == "-P" ||
                             args[i].value.starts_with("-O") || args[i].value.starts_with("-D"))) {
    i += args[i].value == "-D" ? 2 : 1;
  }
  bool wide = false;
  bool broad = false;
  for (; i < args.size() && !is_option(args[i].value) && args[i].value != "(" && args[i].value != "!"; ++i) {
    broad = broad || names_broad_start(args[i].value);
    wide = wide || broad || names_wide_path(args[i]);
  }
  bool alternatives =
      std::any_of(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(),
                  [](const ShWord& w) { return w.value == "-o" || w.value == "-or" || w.value == ","; });
  bool filtered = false;
  bool negated = false;
  while (i < args.size()) {
    std::string_view word = args[i].value;
    ++i;
    if (word == "!" || word == "-not") {
      negated = true;
      continue;
    }
    if (is_name_test(word)) {
      const bool regex = word.find("regex") != std::string_view::npos;
      if (i < args.size() && !negated && !alternatives && !matches_everything(args[i].value, regex)) {
        filtered = true;
      }
      ++i;
      negated = false;
      continue;
    }
    negated = false;
    if (word == "-delete" && wide && !filtered) level = std::max(level, kRiskCritical);
    if (word != "-exec" && word != "-execdir" && word != "-ok" && word != "-okdir") continue;
    std::vector<ShWord> words;
    for (; i < args.size() && args[i].value != ";" && args[i].value != "+"; ++i) words.push_back(args[i]);
    std::vector<std::string_view> unused;
    std::size_t at = find_program(words, unused);
    std::string program = at < words.size() ? lower_program_name(words[at].value) : "";
    bool removes = program == "rm" || program == "shred" || program == "unlink";
    if (removes && broad && !filtered) level = std::max(level, kRiskCritical);
    SimpleCommand inner;
    std::string text;
    for (auto& part : words) {
      if (filtered && program == "rm" && part.value == "{}") continue;
      part.value = any_path_for_braces(part.value);
      if (!text.empty()) text.push_back(' ');
      text += part.value;
      inner.words.push_back(std::move(part));
    }
    inner.text = text;
    if (!inner.words.empty()) level = std::max(level, rate_simple_command(inner, depth + 1, scope));
  }
  return level;
}

// The texts of an eval read from its arguments' expansions; with more, it
// is rated as written alone.
constexpr std::size_t kMaxEvalTexts = 16;

// What one program does with its arguments, for the programs whose danger
// lies there rather than in their name; 0 when no rule applies (the other
// steps rate the command).
RiskLevel rate_program(std::string_view name, const std::vector<ShWord>& args, int depth,
                       const Scope& scope) {
  std::string lower = text::ascii_lower(name);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  auto operand_matches = [&](const OptionArguments& arguments, auto&& test) {
    auto operands = operands_of(args, arguments);
    return std::any_of(operands.begin(), operands.end(), [&](const ShWord* w) { return test(*w); });
  };

  // eval runs its arguments, joined by blanks, as a command: rated as
  // written (their expansions read again in the text it runs) and, where
  // the text shows what they expand to, as each text they may make.
  if (name == "eval" && !args.empty()) {
    std::string inner;
    std::vector<std::string> texts = {""};
    for (const auto& arg : args) {
      if (!inner.empty()) inner.push_back(' ');
      inner += arg.value;
      auto values = texts.empty() ? std::nullopt : read_word_texts(arg.raw, scope.variables);
      std::vector<std::string> joined;
      for (const auto& text : texts) {
        for (const auto& value : values.value_or(std::vector<std::string>{})) {
          joined.push_back(text.empty() ? value : text + " " + value);
        }
      }
      texts = joined.size() <= kMaxEvalTexts ? std::move(joined) : std::vector<std::string>{};
    }
    RiskLevel level = rate_command(inner, depth + 1, &scope);
    for (const auto& text : texts) {
      if (text != inner) level = std::max(level, rate_command(text, depth + 1, &scope));
    }
    return level;
  }
  if (lower == "cmd") {
    auto run = std::find_if(args.begin(), args.end(), [](const ShWord& w) {
      return text::equals_ignore_ascii_case(w.value, "/c") || text::equals_ignore_ascii_case(w.value, "/k");
    });
    if (run == args.end() || run + 1 == args.end()) return kRiskHarmless;
    std::string inner;
    for (auto it = run + 1; it != args.end(); ++it) {
      if (!inner.empty()) inner.push_back(' ');
      inner += it->value;
    }
    return rate_command(inner, depth + 1, &scope);
  }
  if ((lower == "powershell" || lower == "pwsh") && runs_encoded_command(args)) return kRiskCritical;
  if ((lower == "rd" || lower == "rmdir" || lower == "del" || lower == "erase") &&
      removes_tree_quietly(args)) {
    return kRiskCritical;
  }
  if (name == "find") return rate_find(args, depth, scope);
  if ((name == "cp" || name == "mv" || name == "install") && copies_over_system_file(name, args)) {
    return kRiskCritical;
  }
  if (name == "tee" && operand_matches({}, [](const ShWord& w) { return names_system_file(w); })) {
    return kRiskCritical;
  }
  if (name == "dd" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
        return w.value.starts_with("of=") && names_system_file(std::string_view(w.value).substr(3));
      })) {
    return kRiskCritical;
  }
  if (name == "chmod" || name == "chown" || name == "chgrp") {
    bool recursive = std::any_of(args.begin(), args.end(), [](const ShWord& w) {
      return w.value == "--recursive" || cluster_has(w.value, 'R');
    });
    if (recursive && operand_matches({}, [](const ShWord& w) { return names_root_or_home(w.value); })) {
      return kRiskCritical;
    }
  }
  if (name == "kill" && kills_every_process(args)) return kRiskCritical;
  // killall5 signals every process but those of its own session.
  if (name == "killall5") return kRiskCritical;
  if (name == "mkfs" || name.starts_with("mkfs.") || name == "mke2fs") return kRiskCritical;
  if (name == "wipefs" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
        return w.value == "--all" || w.value.starts_with("--offset") || cluster_has(w.value, 'a') ||
               cluster_has(w.value, 'o');
      })) {
    return kRiskCritical;
  }
  if (name == "shred" &&
      operand_matches({"ns", {"--iterations", "--size", "--random-source"}}, [](const ShWord& w) {
        return w.value.starts_with("/dev/") || names_key_file(w.value);
      })) {
    return kRiskCritical;
  }
  if ((name == "nc" || name == "ncat" || name == "netcat") && connects_a_program(args)) return kRiskCritical;
  return kRiskHarmless;
}

// A network connection that bash opens for a redirection.
bool names_network_socket(std::string_view path) {
  return path.starts_with("/dev/tcp/") || path.starts_with("/dev/udp/");
}

// The programs the filter rates by name, which a pattern in a command word
// ("/bin/r?") may name.
const std::vector<std::string_view>& programs_rated_by_name() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out = {
        "rm",       "dd",     "mkfs",      "mke2fs",     "wipefs",    "shred",    "unlink",  "chmod",
        "chown",    "chgrp",  "cp",        "mv",         "install",   "tee",      "kill",    "killall5",
        "nc",       "ncat",   "netcat",    "find",       "eval",      "source",   "sh",      "bash",
        "dash",     "zsh",    "python",    "python3",    "perl",      "ruby",     "node",    "curl",
        "wget",     "iex",    "cmd",       "powershell", "pwsh",      "rd",       "rmdir",   "del",
        "erase",    "format", "shutdown",  "reboot",     "halt",      "poweroff", "telinit", "init",
        "diskpart", "reg",    "mkfs.ext4", "mkfs.xfs",   "mkfs.vfat",
    };
    for (const auto& wrapper : wrappers()) out.push_back(wrapper.name);
    return out;
  }();
  return names;
}

// The offset of `part` in `text`, when it lies there.
std::optional<std::size_t> offset_in(std::string_view text, std::string_view part) {
  std::less<const char*> less;
  if (less(part.data(), text.data()) || less(text.data() + text.size(), part.data() + part.size())) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(part.data() - text.data());
}

// `command` with its word at `at` replaced by `words`, rated.
RiskLevel rate_spliced(const SimpleCommand& command, std::size_t at, const std::vector<ShWord>& words,
                       int depth, const Scope& scope) {
  SimpleCommand spliced;
  spliced.redirects = command.redirects;
  spliced.piped_in = command.piped_in;
  const auto at_offset = static_cast<std::ptrdiff_t>(at);
  spliced.words.assign(command.words.begin(), command.words.begin() + at_offset);
  spliced.words.insert(spliced.words.end(), words.begin(), words.end());
  spliced.words.insert(spliced.words.end(), command.words.begin() + at_offset + 1, command.words.end());
  // The text as written around the word, or the words joined.
  std::string text;
  std::string_view raw = command.words[at].raw;
  auto offset = offset_in(command.text, raw);
  if (offset) text.append(command.text.substr(0, *offset));
  for (const auto& word : offset ? words : spliced.words) {
    if (!text.empty() && !text.ends_with(' ')) text.push_back(' ');
    text.append(word.raw);
  }
  if (offset) text.append(command.text.substr(*offset + raw.size()));
  spliced.text = text;
  return rate_simple_command(spliced, depth + 1, scope);
}

// A command whose program is named through an expansion, quoting, a pattern
// or braces is rated as each program the text shows that it may name (see
// sh_words.h). One whose output fetched from the network names it is
// critical. Where the name may be one that the text does not show, the last
// part of a path that is literal names the program ("$HOME/bin/cargo");
// otherwise the command is high risk, and the words after the name are also
// rated as a command of their own, as that name may be a wrapper (sudo,
// env) of them.
RiskLevel rate_read_command(const SimpleCommand& command, std::size_t at, int depth, const Scope& scope) {
  const ShWord& word = command.words[at];
  if (auto braces = expand_braces(word.raw)) {
    auto tokens = tokenize_sh(*braces);
    if (tokens.commands.size() == 1 && tokens.commands[0].redirects.empty()) {
      return rate_spliced(command, at, tokens.commands[0].words, depth, scope);
    }
    // The words hold substitutions of their own: the expanded text with
    // the words after it, rated as a command.
    std::string text = *braces;
    for (std::size_t k = at + 1; k < command.words.size(); ++k) text.append(" ").append(command.words[k].raw);
    return rate_command(text, depth + 1, &scope);
  }
  auto readings = read_command_word(word.raw, scope.variables, programs_rated_by_name());
  if (readings.too_deep) return kRiskCritical;
  for (const auto& substitution : readings.substitutions) {
    if (fetches(substitution)) return kRiskCritical;
  }
  RiskLevel level = kRiskHarmless;
  for (const auto& fields : readings.ways) {
    // Each way counts against the steps of the rating, as the commands it
    // runs may hold such words in turn.
    if (--scope.variables.budget() < 0) return kRiskCritical;
    std::deque<std::string> quoted;
    std::vector<ShWord> words;
    for (const auto& field : fields) {
      quoted.push_back(text::sh_single_quoted(field.text));
      words.push_back(ShWord{quoted.back(), field.text, false});
    }
    level = std::max(level, rate_spliced(command, at, words, depth, scope));
  }
  if (!readings.unknown) return level;
  if (auto last = literal_last_part(word.raw)) {
    std::string quoted = text::sh_single_quoted(*last);
    return std::max(level, rate_spliced(command, at, {ShWord{quoted, *last, false}}, depth, scope));
  }
  level = std::max(level, kRiskHigh);
  std::string rest;
  for (std::size_t k = at + 1; k < command.words.size(); ++k) {
    if (!rest.empty()) rest.push_back(' ');
    rest.append(command.words[k].raw);
  }
  if (!rest.empty()) level = std::max(level, rate_command(rest, depth + 1, &scope));
  return level;
}

RiskLevel rate_simple_command(const SimpleCommand& command, int depth, const Scope& scope) {
  if (depth > kMaxInnerCommands) return kRiskCritical;
  RiskLevel level = rate(command.text, true);
  auto raise = [&](RiskLevel other) { level = std::max(level, other); };
  for (const auto& redirect : command.redirects) {
    bool output = redirect.op != "<" && redirect.op != "<<" && redirect.op != "<<-" && redirect.op != "<<<" &&
                  redirect.op != "<&";
    if (output && names_block_device(redirect.target.value)) raise(kRiskHigh);
    // A write to a system file rates as the special operation "> /etc/"
    // does, however the redirection is written.
    if (output && names_system_file(redirect.target)) raise(kRiskCritical);
  }

  std::vector<std::string_view> inner;
  bool from_input = false;
  std::size_t at = find_program(command.words, inner, &from_input);
  for (auto text : inner) raise(rate_command(text, depth + 1, &scope));
  if (at >= command.words.size()) return level;
  if (!is_literal_command_word(command.words[at].raw)) {
    raise(rate_read_command(command, at, depth, scope));
    return level;
  }

  std::string_view name = program_name(command.words[at].value);
  // PowerShell runs what a pipe gives Invoke-Expression, as sh runs what a
  // pipe gives it.
  auto lower = lower_program_name(name);
  if (command.piped_in && (lower == "iex" || lower == "invoke-expression")) raise(kRiskCritical);
  // A file that this command fetched, run as a program.
  std::string_view path = command.words[at].value;
  if (path.find('/') != std::string_view::npos && scope.downloaded(path)) raise(kRiskCritical);
  std::vector<ShWord> args(command.words.begin() + static_cast<std::ptrdiff_t>(at) + 1, command.words.end());
  if (from_input) {
    // xargs adds the words it reads, which may be any path, and puts them
    // in place of "{}" with -I {}.
    for (auto& arg : args) {
      if (arg.value == "{}") arg = any_path();
    }
    args.push_back(any_path());
  }
  std::string unwrapped(name);
  for (const auto& arg : args) {
    unwrapped.push_back(' ');
    unwrapped += arg.value;
  }
  raise(rate(unwrapped, true));

  bool has_path = false;
  for (const auto& arg : args) {
    has_path = has_path || names_wide_path(arg);
    std::string_view value = arg.value;
    if (value.starts_with("of=")) value.remove_prefix(3);
    if (names_block_device(value)) raise(kRiskHigh);
    if (name == "dd" && (arg.value.starts_with("if=/dev/zero") || arg.value.starts_with("if=/dev/random") ||
                         arg.value.starts_with("if=/dev/urandom"))) {
      raise(kRiskCritical);
    }
  }
  if (name == "rm" && has_path && rm_forced_recursive(args)) raise(kRiskCritical);
  raise(rate_program(name, args, depth, scope));

  const Interpreter* interpreter = find_interpreter(name);
  if (!interpreter) return level;
  // A shell or interpreter whose streams are a network connection serves
  // whoever is at its other end.
  for (const auto& redirect : command.redirects) {
    if (names_network_socket(redirect.target.value)) raise(kRiskCritical);
  }
  auto source = program_source(*interpreter, args);
  // A program given as the output of a fetch ("python3 -c \"$(curl …)\"").
  if (source.from_option && source.operand && fetches(source.operand->raw)) raise(kRiskCritical);
  if (is_shell(name) && source.from_option) {
    if (source.operand) raise(rate_command(source.operand->value, depth + 1, &scope));
    return level;
  }
  if (source.from_option) return level;
  // A script that this command fetched.
  if (source.operand && scope.downloaded(source.operand->value)) raise(kRiskCritical);
  bool reads_stdin = source.from_stdin_option || !source.operand || source.operand->value == "-" ||
                     source.operand->value == "/dev/stdin" || source.operand->value == "/dev/fd/0";
  // A script read from a process substitution: "." and source run the
  // output of a program as the other shells would run a file, unless the
  // program fetches it.
  bool sources = name == "." || name == "source";
  if (source.operand && source.operand->process_substitution && (!sources || fetches(source.operand->raw))) {
    raise(kRiskCritical);
  }
  if (!reads_stdin) return level;
  if (command.piped_in) raise(kRiskCritical);
  for (const auto& redirect : command.redirects) {
    if (redirect.op == "<" && redirect.target.process_substitution) raise(kRiskCritical);
    if (redirect.op == "<<<" && is_shell(name)) raise(rate_command(redirect.target.value, depth + 1, &scope));
  }
  return level;
}

// A shell function that runs itself: every run starts more runs, without
// end (":(){ :|:& };:" and the like). Each function body is read apart, so
// a text of more than kMaxShellNesting definitions is not read further and
// counts as holding such a function.
bool defines_recursive_function(std::string_view command) {
  static const regex::Regex head = regex::Regex::fixed(
      R"((?:^|[\s;&|(){}])(?:function\s+([^\s;&|(){}<>'"]+)\s*(?:\(\s*\))?|([^\s;&|(){}<>'"=$`]+)\s*\(\s*\))\s*)");
  std::size_t from = 0;
  int definitions = 0;
  while (auto match = head.find(command, from)) {
    if (++definitions > kMaxShellNesting) return true;
    std::string_view name = (*match)[1].empty() ? (*match)[2] : (*match)[1];
    std::size_t body = match->end();
    from = std::max(body, match->start() + 1);
    if (body >= command.size() || (command[body] != '{' && command[body] != '(')) continue;
    char open = command[body];
    char close = open == '{' ? '}' : ')';
    std::size_t end = body + 1;
    for (int nesting = 1; end < command.size() && nesting > 0; ++end) {
      if (command[end] == open) ++nesting;
      if (command[end] == close) --nesting;
    }
    for (const auto& simple : tokenize_sh(command.substr(body, end - body)).commands) {
      std::vector<std::string_view> inner;
      std::size_t at = find_program(simple.words, inner);
      if (at < simple.words.size() && simple.words[at].value == name) return true;
    }
  }
  return false;
}

// sh splits words at spaces and tabs only and commands at line feeds;
// PowerShell also splits words at the other Unicode blanks (U+00A0 and the
// like, vertical tab, form feed) and commands at carriage returns. The
// command is rated as written and, when it holds such a character, also
// with each of them read as a blank and with the line ends among them read
// as line feeds; the highest rating counts.
std::vector<std::string> other_readings(std::string_view command) {
  std::string blanks;
  std::string lines;
  bool other = false;
  std::size_t pos = 0;
  while (pos < command.size()) {
    std::size_t start = pos;
    auto cp = text::next_code_point(command, pos);
    bool line_end = cp && (*cp == '\r' || *cp == 0x85 || *cp == 0x2028 || *cp == 0x2029);
    bool blank = cp && (*cp == '\v' || *cp == '\f' || (*cp >= 0x80 && text::is_white_space(*cp)));
    if (line_end || blank) {
      other = true;
      blanks.push_back(' ');
      lines.push_back(line_end ? '\n' : ' ');
    } else {
      blanks.append(command.substr(start, pos - start));
      lines.append(command.substr(start, pos - start));
    }
  }
  if (!other) return {};
  return {std::move(blanks), std::move(lines)};
}

// Steps that the readings of the words of one rating may take; beyond them
// the command is critical.
constexpr int kMaxReadingSteps = 4096;

RiskLevel rate_command(std::string_view command, int depth, const Scope* parent) {
  if (depth > kMaxInnerCommands) return kRiskCritical;
  RiskLevel level = rate_segments(command);
  auto tokens = tokenize_sh(command);
  if (tokens.too_deep) return kRiskCritical;
  if (defines_recursive_function(command)) return kRiskCritical;
  int budget = kMaxReadingSteps;
  Scope scope(command, parent, parent ? parent->variables.budget() : budget);
  for (const auto& simple : tokens.commands) {
    scope.variables.note(simple);
    note_downloads(simple, scope.downloads);
  }
  for (const auto& simple : tokens.commands)
    level = std::max(level, rate_simple_command(simple, depth, scope));
  for (const auto& reading : other_readings(command))
    level = std::max(level, rate_command(reading, depth, parent));
  return level;
}

}  // namespace

std::vector<std::string> command_segments(std::string_view command) {
  std::vector<std::string> segments;
  split_segments(command, segments);
  return segments;
}

RiskLevel classify_command_risk(std::string_view command) { return rate_command(command, 0, nullptr); }

}  // namespace torvik::tools::security
