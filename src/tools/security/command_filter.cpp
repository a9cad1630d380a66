#include "tools/security/command_filter.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "tools/security/pattern_table.h"
#include "tools/security/sh_tokens.h"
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

// The rating of one text by the tables, with or without the harmless first
// word step.
RiskLevel rate(std::string_view command, bool use_whitelist) {
  if (any_matches(dangerous_command_patterns(), command)) return kRiskCritical;
  if (any_matches(dangerous_keyword_patterns(), command)) return kRiskHigh;
  std::string lowered = text::ascii_lower(command);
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

RiskLevel rate_command(std::string_view command, int depth);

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
  };
  return table;
}

// Reserved words of sh that may stand before a command.
bool is_reserved_prefix(std::string_view word) {
  static const std::unordered_set<std::string_view> words = {
      "!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until",
  };
  return words.contains(word);
}

// A variable assignment written before a command ("NAME=value").
bool is_assignment(std::string_view raw) {
  auto eq = raw.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (raw[0] >= '0' && raw[0] <= '9') return false;
  return std::all_of(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string_view program_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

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
// Command texts that env -S splits into words are added to `inner`.
std::size_t find_program(const std::vector<ShWord>& words, std::vector<std::string_view>& inner) {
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

RiskLevel rate_simple_command(const SimpleCommand& command, int depth) {
  RiskLevel level = rate(command.text, true);
  auto raise = [&](RiskLevel other) { level = std::max(level, other); };
  for (const auto& redirect : command.redirects) {
    bool output = redirect.op != "<" && redirect.op != "<<" && redirect.op != "<<-" && redirect.op != "<<<" &&
                  redirect.op != "<&";
    if (output && names_block_device(redirect.target.value)) raise(kRiskHigh);
  }

  std::vector<std::string_view> inner;
  std::size_t at = find_program(command.words, inner);
  for (auto text : inner) raise(rate_command(text, depth + 1));
  if (at >= command.words.size()) return level;

  std::string_view name = program_name(command.words[at].value);
  std::vector<ShWord> args(command.words.begin() + static_cast<std::ptrdiff_t>(at) + 1, command.words.end());
  std::string unwrapped(name);
  for (const auto& arg : args) {
    unwrapped.push_back(' ');
    unwrapped += arg.value;
  }
  raise(rate(unwrapped, true));

  bool has_path = false;
  for (const auto& arg : args) {
    has_path = has_path || arg.raw.find_first_of("/~*") != std::string_view::npos;
    std::string_view value = arg.value;
    if (value.starts_with("of=")) value.remove_prefix(3);
    if (names_block_device(value)) raise(kRiskHigh);
    if (name == "dd" && (arg.value.starts_with("if=/dev/zero") || arg.value.starts_with("if=/dev/random") ||
                         arg.value.starts_with("if=/dev/urandom"))) {
      raise(kRiskCritical);
    }
  }
  if (name == "rm" && has_path && rm_forced_recursive(args)) raise(kRiskCritical);

  const Interpreter* interpreter = find_interpreter(name);
  if (!interpreter) return level;
  auto source = program_source(*interpreter, args);
  if (is_shell(name) && source.from_option) {
    if (source.operand) raise(rate_command(source.operand->value, depth + 1));
    return level;
  }
  if (source.from_option) return level;
  bool reads_stdin = source.from_stdin_option || !source.operand || source.operand->value == "-";
  if (source.operand && source.operand->process_substitution) raise(kRiskCritical);
  if (!reads_stdin) return level;
  if (command.piped_in) raise(kRiskCritical);
  for (const auto& redirect : command.redirects) {
    if (redirect.op == "<" && redirect.target.process_substitution) raise(kRiskCritical);
    if (redirect.op == "<<<" && is_shell(name)) raise(rate_command(redirect.target.value, depth + 1));
  }
  return level;
}

RiskLevel rate_command(std::string_view command, int depth) {
  if (depth > kMaxInnerCommands) return kRiskCritical;
  RiskLevel level = rate_segments(command);
  auto tokens = tokenize_sh(command);
  if (tokens.too_deep) return kRiskCritical;
  for (const auto& simple : tokens.commands) level = std::max(level, rate_simple_command(simple, depth));
  return level;
}

}  // namespace

std::vector<std::string> command_segments(std::string_view command) {
  std::vector<std::string> segments;
  split_segments(command, segments);
  return segments;
}

RiskLevel classify_command_risk(std::string_view command) { return rate_command(command, 0); }

}  // namespace torvik::tools::security
