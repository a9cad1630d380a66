#include "tools/security/command_filter.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "tools/security/interpreter_code.h"
#include "tools/security/path_text.h"
#include "tools/security/pattern_table.h"
#include "tools/security/program_rules.h"
#include "tools/security/sh_tokens.h"
#include "tools/security/sh_words.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::security::command_filter";

// Critical commands, tested in order against the whole text (dd of random
// data: see kRandomDataPattern).
constexpr std::array<const char*, 21> kDangerousCommandPatterns = {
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

// dd of zeros or random data: critical, unless it writes a regular file
// (a test file of random bytes), which is high risk.
constexpr const char* kRandomDataPattern = R"(^dd\s+if=/dev/(zero|random))";

// Whether a dd command's text writes a regular file: its of= names no
// device and no system file.
bool dd_writes_regular_file(std::string_view command) {
  std::size_t at = command.find(" of=");
  if (at == std::string_view::npos) return false;
  std::string_view rest = command.substr(at + 4);
  std::string_view target = rest.substr(0, rest.find_first_of(" \t\n;|&<>"));
  return !target.empty() && !target.starts_with("/dev/") &&
         target.find_first_of("$`'\"") == std::string_view::npos && !names_system_file(target);
}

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

const regex::Regex& dangerous_command_patterns() {
  static const regex::Regex pattern = combine_patterns(kDangerousCommandPatterns);
  return pattern;
}

const regex::Regex& dangerous_keyword_patterns() {
  static const regex::Regex pattern = combine_patterns(kDangerousKeywordPatterns);
  return pattern;
}

const std::unordered_set<std::string>& safe_command_whitelist() {
  static const std::unordered_set<std::string> words = {
      "ls",       "dir",      "pwd",     "cd",         "cat",      "type", "echo",   "print", "whoami",
      "hostname", "date",     "time",    "systeminfo", "uname",    "df",   "du",     "free",  "top",
      "ps",       "tasklist", "netstat", "ipconfig",   "ifconfig", "ping", "ffmpeg",
  };
  return words;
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

// The markers, in any letter case; those ending in "(" also with blanks in
// front of the "(", since PowerShell calls "iex (…)" as it calls "iex(…)".
const regex::Regex& dangerous_markers() {
  static const regex::Regex pattern = [] {
    std::string joined = "(?i)";
    for (std::string_view marker : kDangerousMarkers) {
      if (joined.size() > 4) joined.push_back('|');
      bool call = marker.ends_with('(');
      if (call) marker.remove_suffix(1);
      for (char c : marker) {
        if (std::string_view(".()[]{}\\|*+?^$").find(c) != std::string_view::npos) joined.push_back('\\');
        joined.push_back(c);
      }
      if (call) joined.append("[ \t]*\\(");
    }
    return regex::Regex::fixed(joined);
  }();
  return pattern;
}

// PowerShell's fetch-and-run: Invoke-Expression, Invoke-Command or a
// script block made of what a download call returns ("iex (iwr …)",
// "& ([scriptblock]::Create((iwr …)))"), which rates as "curl … | sh" does.
bool runs_downloaded_powershell(std::string_view command) {
  static const regex::Regex runner = regex::Regex::fixed(
      R"((?i)(?:^|[^a-z0-9_-])(?:iex|invoke-expression|invoke-command|icm)(?:[^a-z0-9_-]|$)|\[scriptblock\]::create[ \t]*\()");
  if (!runner.partial_match(command)) return false;
  static const regex::Regex download = regex::Regex::fixed(
      R"((?i)(?:^|[^a-z0-9_-])(?:iwr|irm|invoke-webrequest|invoke-restmethod|curl|wget|downloadstring|downloadfile)(?:[^a-z0-9_-]|$))");
  return download.partial_match(command);
}

// The rating of one text by the tables, with or without the harmless first
// word step.
RiskLevel rate(std::string_view command, bool use_whitelist) {
  // Most texts match no table: one pass tells.
  static const regex::Regex any_table = [] {
    std::string joined =
        R"((?i)\biex\b|\binvoke-(?:expression|command)\b|\bicm\b|\[scriptblock\]|/dev/[sh]da|)"
        R"(\b(?:downloadstring|downloadfile)\b|msxml2\.xmlhttp)";
    for (const char* source : kDangerousCommandPatterns) joined.append("|(?:").append(source).append(")");
    joined.append("|(?:").append(kRandomDataPattern).append(")");
    for (const char* source : kDangerousKeywordPatterns) joined.append("|(?:").append(source).append(")");
    return regex::Regex::fixed(joined);
  }();
  if (any_table.partial_match(command)) {
    if (dangerous_command_patterns().partial_match(command)) return kRiskCritical;
    static const regex::Regex random_data = regex::Regex::fixed(kRandomDataPattern);
    if (random_data.partial_match(command))
      return dd_writes_regular_file(command) ? kRiskHigh : kRiskCritical;
    if (dangerous_keyword_patterns().partial_match(command)) return kRiskHigh;
    if (runs_downloaded_powershell(command)) return kRiskCritical;
    if (dangerous_markers().partial_match(command)) return kRiskHigh;
  }
  if (use_whitelist &&
      safe_command_whitelist().contains(text::ascii_lower(text::first_ascii_word(command)))) {
    return kRiskHarmless;
  }
  if (has_special_operation(command)) return kRiskCritical;
  return kRiskUnrated;
}

// Ratings by the tables of the short texts a rating meets more than once
// (the same command in a long text, a reading of the same word).
class TableMemo {
 public:
  RiskLevel rate(std::string_view text) {
    if (text.size() > kMaxText) return security::rate(text, true);
    if (auto it = known_.find(text); it != known_.end()) return it->second;
    RiskLevel level = security::rate(text, true);
    if (known_.size() < kMaxTexts) known_.emplace(std::string(text), level);
    return level;
  }

 private:
  static constexpr std::size_t kMaxText = 256;
  static constexpr std::size_t kMaxTexts = 65536;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, RiskLevel, Hash, std::equal_to<>> known_;
};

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
// (the sh reading gives such a command up), which keeps the stack shallow.
// Each segment is a part of `text`; the scans for the ends of
// substitutions count against `budget`.
void split_segments(std::string_view text, std::vector<std::string_view>& out, ReadingBudget& budget,
                    int depth = 0) {
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    auto trimmed = text::trim_ascii_space(text.substr(start, end - start));
    if (!trimmed.empty()) out.push_back(trimmed);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if ((c == '$' && next == '(') || c == '`') {
      std::size_t inner_start = i + (c == '`' ? 1 : 2);
      std::size_t close = c == '`' ? text.find('`', inner_start) : closing_paren(text, inner_start);
      std::size_t inner_end = close == std::string_view::npos ? text.size() : close;
      if (!budget.spend(static_cast<std::int64_t>(inner_end - inner_start))) return;
      if (depth < kMaxShellNesting) {
        split_segments(text.substr(inner_start, inner_end - inner_start), out, budget, depth + 1);
      }
      i = close == std::string_view::npos ? text.size() : close + 1;
    } else if (c == ';' || c == '\n') {
      flush(i);
      i += 1;
      start = i;
    } else if (c == '&' || c == '|') {
      flush(i);
      i += next == c ? 2 : 1;
      start = i;
    } else {
      i += 1;
    }
  }
  flush(text.size());
}

// The rating of the text by its segments (see classify_command_risk).
RiskLevel rate_segments(std::string_view command, ReadingBudget& budget, TableMemo& memo) {
  std::vector<std::string_view> segments;
  split_segments(command, segments, budget);
  if (!budget.spend(kStepsPerPass * static_cast<std::int64_t>(command.size()))) return kRiskHigh;
  if (segments.size() <= 1) return rate(command, true);
  RiskLevel level = rate(command, false);
  for (auto segment : segments) {
    if (!budget.spend(kStepsPerPass * static_cast<std::int64_t>(segment.size()) + kStepsPerCall / 4)) {
      return std::max(level, kRiskHigh);
    }
    level = std::max(level, memo.rate(segment));
  }
  return level;
}

// Shell texts given to other programs (sh -c, eval, env -S, a trap) are
// read this many levels deep; a deeper one is given up.
constexpr int kMaxInnerCommands = 8;
// A rating reads its texts again while that shows more of what they set
// (eval of a name that only a later reading shows); at most this often.
constexpr int kMaxPasses = 3;
// The texts of an eval read from its arguments' expansions; with more, it
// is rated as written alone.
constexpr std::size_t kMaxEvalTexts = 16;
// The lists of positional parameters that set gives which a trap's action
// is read with; set more often, the action's parameters are unknown.
constexpr std::size_t kMaxPositionalSets = 8;
// Stands for the values of a variable past those that are read
// (kMaxEvalTexts): what they hold is not known.
constexpr std::string_view kUnreadValues = "\x01\x01unread";
// The contents of written files that the readings of one text follow
// (each sourced, run or read where it is); past them such a file holds
// what the text does not show.
constexpr std::size_t kMaxFileReadings = 2048;
// The steps of one rating: a fixed part and a part for each byte of the
// text.
constexpr std::int64_t kBaseSteps = 100'000;
constexpr std::int64_t kStepsPerByte = 48;

// What the arguments of xargs and find -exec stand for: any path.
ShWord any_path() { return ShWord{"/", "/", false}; }

// The name a written file is kept under when the text does not show its
// name ("> \"$out\""): any file the text runs or reads may be that one.
constexpr std::string_view kUnshownName = kUnknownPiece;

// The file that a word whose values the text does not show names, for
// matching it with the files the text writes: a file of its last part's
// name where the text shows that ("$HOME/.cargo/env" is some "env"), else
// any path.
std::string unshown_file(std::string_view raw) {
  if (auto last = literal_last_part(raw)) return "/" + *last;
  return any_path().value;
}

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

// The word of `command` whose value `value` is a view into; none when it
// lies elsewhere.
const ShWord* owner_of(const SimpleCommand& command, std::string_view value) {
  auto holds = [&](const ShWord& word) {
    const char* begin = word.value.data();
    return value.data() >= begin && value.data() + value.size() <= begin + word.value.size();
  };
  for (const auto& word : command.words) {
    if (holds(word)) return &word;
  }
  // A redirection's target (a here-string).
  for (const auto& redirect : command.redirects) {
    if (holds(redirect.target)) return &redirect.target;
  }
  return nullptr;
}

// Whether python is given a module to run (-m, in a cluster or with the
// name attached) rather than code (-c): its name is read where it loads.
bool runs_module(std::string_view name, std::span<const ShWord> args) {
  if (!name.starts_with("python") && !name.starts_with("pypy")) return false;
  for (const auto& arg : args) {
    const std::string_view word = arg.value;
    if (word == "--" || !word.starts_with('-') || word.starts_with("--")) return false;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (word[k] == 'm') return true;
      if (word[k] == 'c' || word[k] == 'W' || word[k] == 'X') return false;
    }
  }
  return false;
}

// The files a module name loads, added to `out`: python's "a.b" is
// a/b.py or the package a/b run by its __main__.py, perl's "A::B" is
// A/B.pm (its import list after "=" left out), node's "./x" is x, x.js or
// the folder x's index.js.
void loaded_module(std::string_view language, std::string_view given, std::vector<std::string>& out) {
  const bool perl = language == "perl";
  const bool python = language.starts_with("python") || language.starts_with("pypy");
  std::string path(perl ? given.substr(0, given.find('=')) : given);
  const std::string_view separator = perl ? "::" : python ? "." : "";
  for (std::size_t at = separator.empty() ? std::string::npos : path.find(separator); at != std::string::npos;
       at = path.find(separator, at))
    path.replace(at, separator.size(), "/");
  if (perl) {
    out.push_back(path + ".pm");
  } else if (python) {
    out.push_back(path + ".py");
    out.push_back(path + "/__main__.py");
  } else {
    out.push_back(path);
    out.push_back(path + ".js");
    out.push_back(path + "/index.js");
  }
}

// The words of an option variable's value (NODE_OPTIONS, PERL5OPT,
// RUBYOPT), split at blanks as the interpreter splits it.
std::vector<std::string_view> option_words(std::string_view value) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t start = value.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(value.find_first_of(" \t\n", start), value.size());
    out.push_back(value.substr(start, end - start));
    at = end;
  }
  return out;
}

// The command of a word that is one command substitution and nothing
// else ("$(…)", "\"$(…)\"", "`…`"); none for any other word.
std::optional<std::string_view> sole_substitution(const ShWord& word) {
  std::string_view value = word.value;
  std::string_view raw = word.raw;
  if (raw.size() >= 2 && raw.starts_with('"') && raw.ends_with('"')) raw = raw.substr(1, raw.size() - 2);
  if (raw != value) return std::nullopt;
  if (value.size() > 2 && value.starts_with('`') && value.ends_with('`') &&
      value.find('`', 1) == value.size() - 1) {
    return value.substr(1, value.size() - 2);
  }
  if (!value.starts_with("$(") || value.starts_with("$((") || closing_paren(value, 2) != value.size() - 1)
    return std::nullopt;
  return value.substr(2, value.size() - 3);
}

// find's tests that choose the entries it acts on by name or path.
bool is_name_test(std::string_view word) {
  return word == "-name" || word == "-iname" || word == "-path" || word == "-ipath" || word == "-regex" ||
         word == "-iregex" || word == "-wholename" || word == "-iwholename";
}

// Whether a shell pattern can match some name made of the characters a
// user's name (and so a home folder's name) may hold: letters, digits,
// ".", "_" and "-". Each literal character must be one of them, and each
// bracket expression must allow one.
bool may_match_a_user_name(std::string_view pattern) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' || c == '?') continue;
    if (c == '\\' && i + 1 < pattern.size()) {
      if (!allowed(pattern[++i])) return false;
      continue;
    }
    if (c == '[') {
      std::size_t close = pattern.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      auto set = pattern.substr(i + 1, close - i - 1);
      // A negated set, a range or a class may allow a name character; a
      // plain list does when it names one.
      bool negated = set.starts_with('!') || set.starts_with('^');
      bool any = negated || set.find('-') != std::string_view::npos ||
                 set.find(':') != std::string_view::npos || std::any_of(set.begin(), set.end(), allowed);
      if (!any) return false;
      i = close;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

// Whether a name or path test can choose a starting point itself: one
// whose name and path the text shows is matched as find matches it; the
// home folder's name (a user name) and path are not known.
bool test_may_match_start(std::string_view test, std::string_view pattern, std::string_view start) {
  const bool fold = test.starts_with("-i");
  const bool regex = test.find("regex") != std::string_view::npos;
  if (regex) return true;
  // A pattern that the shell expands ("~", "$HOME", a substitution) may be
  // the starting point's own name or path.
  if (pattern.starts_with('~') || pattern.find_first_of("$`") != std::string_view::npos) return true;
  const bool by_path =
      test.find("path") != std::string_view::npos || test.find("wholename") != std::string_view::npos;
  std::string_view trimmed = start;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const bool home = trimmed == "~" || trimmed.starts_with("~") || trimmed.starts_with("$HOME") ||
                    trimmed.starts_with("${HOME}") || trimmed.find('$') != std::string_view::npos;
  std::string pattern_text(pattern);
  if (home) {
    if (by_path) {
      // The path is absolute: a pattern that starts with a literal other
      // than "/" cannot match it.
      return pattern.empty() || pattern[0] == '/' || pattern[0] == '*' || pattern[0] == '?' ||
             pattern[0] == '[';
    }
    if (trimmed.find('/') == std::string_view::npos) return may_match_a_user_name(pattern);
  }
  std::string subject(by_path ? start : program_name(trimmed));
  if (subject.empty()) subject = "/";
  return fnmatch(pattern_text.c_str(), subject.c_str(), fold ? FNM_CASEFOLD : 0) == 0;
}

// The shell functions that `text` defines ("name() { …; }", "function name
// { …; }"), each with its body, as far as `budget` lasts (a rating whose
// budget runs out gives up).
struct FunctionDefinition {
  std::string_view name;
  std::string_view body;
};
std::vector<FunctionDefinition> find_functions(std::string_view text, ReadingBudget& budget) {
  static const regex::Regex head = regex::Regex::fixed(
      R"((?:^|[\s;&|(){}])(?:function\s+([^\s;&|(){}<>'"]+)\s*(?:\(\s*\))?|([^\s;&|(){}<>'"=$`]+)\s*\(\s*\))\s*)");
  std::vector<FunctionDefinition> out;
  std::size_t from = 0;
  while (auto match = head.find(text, from)) {
    std::string_view name = (*match)[1].empty() ? (*match)[2] : (*match)[1];
    std::size_t body = match->end();
    if (!budget.spend(static_cast<std::int64_t>(body - from) + 1)) break;
    from = std::max(body, match->start() + 1);
    if (body >= text.size() || (text[body] != '{' && text[body] != '(')) continue;
    char open = text[body];
    char close = open == '{' ? '}' : ')';
    std::size_t end = body + 1;
    for (int nesting = 1; end < text.size() && nesting > 0; ++end) {
      if (text[end] == open) ++nesting;
      if (text[end] == close) --nesting;
    }
    // Redirections written after the body apply at each call ("w(){ …; }
    // >>log"): they are part of what runs there.
    static const regex::Regex redirections =
        regex::Regex::fixed(R"(^(?:[ \t]*[0-9]*(?:>>|>\||>&|<&|<>|>|<)[ \t]*[^\s;&|()<>]+)+)");
    if (end < text.size()) {
      if (auto after = redirections.find(text.substr(end), 0)) end += after->end();
    }
    if (!budget.spend(static_cast<std::int64_t>(end - body))) break;
    out.push_back({name, text.substr(body, end - body)});
  }
  return out;
}

// The places of the bodies of `functions` that `chosen` takes, in the
// order they start (find_functions gives them so), joined where they
// overlap, so that where a command stands is found by a search (stands_in).
using Places = std::vector<std::pair<const char*, const char*>>;
template <typename Chosen>
Places body_places(const std::vector<FunctionDefinition>& functions, Chosen chosen) {
  Places out;
  for (const auto& function : functions) {
    if (!chosen(function)) continue;
    const char* begin = function.body.data();
    const char* end = begin + function.body.size();
    if (!out.empty() && begin < out.back().second) {
      out.back().second = std::max(out.back().second, end);
    } else {
      out.emplace_back(begin, end);
    }
  }
  return out;
}

bool stands_in(const Places& places, const char* at) {
  auto after = std::upper_bound(places.begin(), places.end(), at,
                                [](const char* place, const auto& range) { return place < range.first; });
  return after != places.begin() && at < std::prev(after)->second;
}

// For each command of `tokens`, whether it stands in the body of a
// function of `functions` that a command outside every body (`bodies`)
// calls by its name: such a body runs at those calls, with the parameters
// they give, and is read there (a call outside the bodies is surely read).
// A function called nowhere else, or only through a value, is read where
// it stands too.
std::vector<bool> commands_read_at_calls(const ShTokens& tokens,
                                         const std::vector<FunctionDefinition>& functions,
                                         const Places& bodies) {
  std::vector<bool> out(tokens.commands.size(), false);
  if (functions.empty()) return out;
  std::unordered_set<std::string_view> called;
  for (const auto& simple : tokens.commands) {
    if (stands_in(bodies, simple.text.data())) continue;
    const Unwrapped unwrapped = unwrap(simple.words);
    if (unwrapped.at < simple.words.size() && is_literal_command_word(simple.words[unwrapped.at].raw))
      called.insert(simple.words[unwrapped.at].value);
  }
  const Places read_at_calls = body_places(
      functions, [&](const FunctionDefinition& function) { return called.contains(function.name); });
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = stands_in(read_at_calls, tokens.commands[k].text.data());
  return out;
}

// A shell function that runs itself: every run starts more runs, without
// end (":(){ :|:& };:" and the like).
bool defines_recursive_function(const std::vector<FunctionDefinition>& functions, ReadingBudget& budget) {
  for (const auto& function : functions) {
    if (!budget.spend(static_cast<std::int64_t>(function.body.size()))) return false;
    for (const auto& simple : tokenize_sh(function.body).commands) {
      Unwrapped unwrapped = unwrap(simple.words);
      if (unwrapped.at < simple.words.size() && simple.words[unwrapped.at].value == function.name)
        return true;
    }
  }
  return false;
}

// The string literals of a program in another language ('…', "…", `…`,
// and Perl's and Ruby's q(…), qq{…}, qx[…], %x(…) forms), which may be
// shell commands the program runs.
std::vector<std::string> string_literals(std::string_view code) {
  std::vector<std::string> out;
  auto closing = [](char open) {
    switch (open) {
      case '(':
        return ')';
      case '{':
        return '}';
      case '[':
        return ']';
      case '<':
        return '>';
      default:
        return open;
    }
  };
  std::size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    std::size_t open = std::string_view::npos;
    if (c == '\'' || c == '"' || c == '`') {
      open = i;
    } else if ((c == 'q' || c == '%') && i + 2 < code.size() &&
               (i == 0 || !std::isalnum(static_cast<unsigned char>(code[i - 1])))) {
      // q( qq( qx( qw( %x( %q( %Q(
      std::size_t j = i + 1;
      if (j < code.size() && (code[j] == 'q' || code[j] == 'x' || code[j] == 'w' || code[j] == 'Q')) ++j;
      if (j < code.size() && std::string_view("({[</|!#").find(code[j]) != std::string_view::npos) open = j;
    }
    if (open == std::string_view::npos) {
      ++i;
      continue;
    }
    char close = closing(code[open]);
    std::size_t j = open + 1;
    std::string literal;
    // The escapes most languages share: a backslash takes the next
    // character as it is, "\n" and "\t" aside.
    while (j < code.size() && code[j] != close) {
      if (code[j] == '\\' && j + 1 < code.size()) {
        char escaped = code[j + 1];
        literal.push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
        j += 2;
      } else {
        literal.push_back(code[j]);
        ++j;
      }
    }
    out.push_back(std::move(literal));
    i = std::min(j, code.size()) + 1;
  }
  return out;
}

// Calls that run a command in the usual script languages and awk.
bool runs_commands(std::string_view code) {
  static const regex::Regex runner = regex::Regex::fixed(
      R"(\b(?:system|popen|exec[lv]?p?e?|spawn|subprocess|getoutput|getstatusoutput|check_output|check_call|)"
      R"(shell_exec|passthru|proc_open|pcntl_exec|qx|child_process|execSync|spawnSync|execFileSync|Open3|)"
      R"(Runtime|ProcessBuilder)\b|`|%x|\|\s*getline|\bprint[f]?\b[^;]*\|)");
  return runner.partial_match(code);
}

// A network connection opened by a program in another language.
bool opens_connection(std::string_view code) {
  static const regex::Regex connection = regex::Regex::fixed(
      R"(\bsocket\b|\bfsockopen\b|TCPSocket|IO::Socket|\bnet\.(?:connect|Socket|createConnection)\b|/inet6?/(?:tcp|udp)/)");
  return connection.partial_match(code);
}

// A call that removes a folder tree given the home or the root folder.
bool removes_home_tree(std::string_view code) {
  static const regex::Regex removes = regex::Regex::fixed(
      R"(\b(?:rmtree|rm_rf|rm_r|remove_tree|rmSync|rmdirSync|remove_dir_all|removedirs|rimraf|rmdir|unlink)\b)");
  static const regex::Regex home = regex::Regex::fixed(
      R"(expanduser|Path\.home|\bhomedir\b|Dir\.home|environ\s*\[\s*['"]HOME|getenv\s*\(\s*['"]HOME|ENV\s*[\[{]\s*['"]?HOME|)"
      R"(env\.HOME|['"]~/?['"]|['"]/\*?['"]|['"]\$HOME/?['"])");
  if (!removes.partial_match(code)) return false;
  if (home.partial_match(code)) return true;
  // The home folder's path, or a folder above it, as a string literal.
  for (const auto& literal : string_literals(code)) {
    if (literal.starts_with('/') && names_root_or_home(literal)) return true;
  }
  return false;
}

// The body of the here-document that `redirect` of `command` opens, read
// from `text`, which holds the command: the lines after the line the
// command ends on, up to the delimiter (bodies of here-documents opened
// before it on that line come first). "<<-" drops leading tabs. None when
// the command is not part of `text`, or when `budget` runs out (each byte
// looked at costs a step).
std::optional<std::string> here_document(std::string_view text, const SimpleCommand& command,
                                         const ShRedirect& redirect, ReadingBudget& budget) {
  const char* begin = command.text.data();
  if (begin < text.data() || begin + command.text.size() > text.data() + text.size()) return std::nullopt;
  std::size_t line_end = text.find('\n', static_cast<std::size_t>(begin - text.data()) + command.text.size());
  if (line_end == std::string_view::npos) return std::nullopt;
  std::size_t at = line_end + 1;
  for (const auto& other : command.redirects) {
    if (other.op != "<<" && other.op != "<<-") continue;
    const bool strip = other.op == "<<-";
    std::string body;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      if (!budget.spend(static_cast<std::int64_t>(line.size()) + 1)) return std::nullopt;
      at = end + 1;
      if (strip) {
        while (line.starts_with('\t')) line.remove_prefix(1);
      }
      if (line == other.target.value) break;
      body.append(line).push_back('\n');
    }
    if (&other == &redirect) return body;
  }
  return std::nullopt;
}

// The here-document or here-string that a command reads as its input;
// none when it has none.
std::optional<std::string> given_input(std::string_view text, const SimpleCommand& command,
                                       ReadingBudget& budget) {
  for (const auto& redirect : command.redirects) {
    if (redirect.op == "<<<") return redirect.target.value;
    if (redirect.op == "<<" || redirect.op == "<<-") return here_document(text, command, redirect, budget);
  }
  return std::nullopt;
}

// The longest working folder path that relative paths are resolved from.
constexpr std::size_t kMaxFolderPath = 1024;

// `path` with repeated "/", "." parts and a trailing "/" taken out (".."
// parts stay), for comparing paths as written.
std::string tidy_path(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out.empty() ? std::string(".") : out;
}

// `path` (absolute, normalised) with each leading "/proc/self/root" (or
// another process's root folder, which is the same one here) taken out:
// the kernel opens the path below it.
std::string without_proc_root(std::string path) {
  while (path.starts_with("/proc/")) {
    const std::size_t slash = path.find('/', 6);
    if (slash == std::string::npos || slash == 6) break;
    const std::string_view rest = std::string_view(path).substr(slash);
    if (rest != "/root" && !rest.starts_with("/root/")) break;
    path = rest.size() == 5 ? "/" : std::string(rest.substr(5));
  }
  return path;
}

// The descriptor a path opens a copy of ("/dev/stdin", "/dev/fd/3",
// "/proc/self/fd/3"), for a path as the kernel opens it. The shell's own
// process ("/proc/$$/fd/0", "$BASHPID") counts as the program's: a shell
// runs its last command in its own process, and a subshell's or a
// pipe's descriptors are those it was given.
std::optional<int> opened_descriptor(std::string_view path) {
  if (path == "-" || path == "/dev/stdin") return 0;
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  std::string_view number;
  for (std::string_view folder : {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", "/proc/$$/fd/",
                                  "/proc/${$}/fd/", "/proc/$BASHPID/fd/", "/proc/${BASHPID}/fd/"}) {
    if (path.starts_with(folder)) number = path.substr(folder.size());
  }
  if (number.empty() || number.size() > 4 ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(std::string(number));
}

// Where relative paths point: the folder the text starts in (not known to
// the filter), a folder a cd changed to, or one it cannot tell; and the
// symbolic links the text made, which lead paths through them elsewhere.
class WorkingFolder {
 public:
  // The folder is the start folder again (a new reading of the text).
  void reset() {
    known_ = true;
    path_.clear();
    links_.clear();
    links_unknown_ = false;
  }
  // cd to `target` (none: a folder the text does not show; empty: cd
  // alone, to the home folder).
  void change(std::optional<std::string_view> target) {
    if (!target || *target == "-") {
      known_ = false;
      return;
    }
    if (target->empty() || target->starts_with('/') || target->starts_with('~') ||
        target->starts_with("$HOME") || target->starts_with("${HOME")) {
      known_ = true;
      path_ = target->empty() ? std::string("~") : std::string(*target);
    } else if (known_) {
      path_ = path_.empty() ? std::string(*target) : path_ + "/" + std::string(*target);
    }
    // A path through a link the text made is where the link leads.
    if (known_ && !links_.empty()) {
      bool certain = true;
      path_ = through_links(tidy_path(path_), certain, true);
      if (!certain) known_ = false;
    }
    // A path longer than any folder's is not followed.
    if (path_.size() > kMaxFolderPath) {
      known_ = false;
      path_.clear();
    }
  }
  // ln -s: the link `name` (as given, from here) leads to `target` (as
  // given; none when the text does not show it).
  void link(std::string_view name, std::optional<std::string_view> target) {
    if (links_.size() >= kMaxLinks) {
      // More links than the kernel follows in one path: where paths
      // lead is no longer told.
      return links_unknown();
    }
    bool certain = true;
    std::string at = tidy_path(resolve(name, certain));
    std::optional<std::string> to;
    // A relative target is read from the link's folder, which is this
    // one when the name holds no folder.
    if (target && certain &&
        (target->starts_with('/') || target->starts_with('~') || target->starts_with('$') ||
         name.find('/') == std::string_view::npos)) {
      bool found = true;
      to = tidy_path(resolve(*target, found));
      if (!found) to = std::nullopt;
    }
    links_.emplace_back(std::move(at), std::move(to));
  }
  // A link the text makes whose place or target it does not show.
  void links_unknown() { links_unknown_ = true; }
  bool moved() const { return !known_ || !path_.empty() || links_unknown_; }
  bool known() const { return known_ && !links_unknown_; }
  // Whether `target` may name another path than it says from the start
  // folder: a cd moved, it leaves the folder through "..", or it goes
  // through a link the text made.
  bool redirects(std::string_view target) const {
    if (moved() || !links_.empty()) return true;
    const std::string tidy = tidy_path(target);
    return tidy == ".." || tidy.starts_with("../") || tidy.find("/../") != std::string::npos ||
           tidy.ends_with("/..");
  }
  // The path that `target` names from here. A folder above the start
  // folder is read as if the text started in a folder right inside the
  // home folder, where projects are, and one the text cannot tell as the
  // home folder; `certain` tells it was neither.
  std::string resolve(std::string_view target, bool& certain) const {
    certain = known_ && !links_unknown_;
    // Through links the text does not show, any path may be the home
    // folder (or its entries).
    if (links_unknown_) return target.ends_with("/*") ? "~/*" : "~";
    std::string path = joined(target, certain);
    // "link/" is the folder it leads to ("rm -r link/" empties it).
    const bool whole = target.ends_with('/') || target.ends_with("/.");
    return links_.empty() ? path : through_links(tidy_path(path), certain, whole);
  }
  // The file a program opens for `target`: the path normalised ("//",
  // ".", ".." of an absolute path) and led through the links the text
  // made, a link itself included.
  std::string opened(std::string_view target) const {
    bool certain = true;
    std::string path = tidy_path(links_.empty() ? std::string(target) : joined(target, certain));
    if (!links_.empty()) path = through_links(std::move(path), certain, true);
    return path.starts_with('/') ? without_proc_root(normalize_absolute_lexically(path)) : path;
  }
  // Whether `target`, or a path below it, leads through a link the text
  // made (or one it does not show).
  bool leads_through_link(std::string_view target) const {
    if (links_unknown_) return true;
    if (links_.empty()) return false;
    bool certain = true;
    const std::string path = tidy_path(joined(target, certain));
    for (const auto& link : links_) {
      const std::string& at = link.first;
      const bool relative = !at.starts_with('/') && !at.starts_with('~');
      if (path == at || path.starts_with(at + "/") || at.starts_with(path + "/") || (path == "." && relative))
        return true;
    }
    return false;
  }
  // What tells the folder and links apart from others, for remembering
  // what was read in each.
  std::string key() const {
    std::string out = known_ ? "k" : "u";
    if (links_unknown_) out.append("+");
    out.append(path_);
    for (const auto& [at, to] : links_) out.append("\n").append(at).append("\t").append(to.value_or("?"));
    return out;
  }

 private:
  std::string joined(std::string_view target, bool& certain) const {
    if (target.starts_with('/') || target.starts_with('~') || target.starts_with('$') ||
        target.starts_with('-'))
      return std::string(target);
    // A folder the text cannot tell may be the home folder.
    std::string base = known_ ? path_ : "~";
    if (base.empty()) base = ".";
    std::string joined = base + "/" + std::string(target);
    if (!joined.starts_with('/') && !joined.starts_with('~') && !joined.starts_with('$')) {
      // Relative to the start folder: only a path that leaves it matters.
      const std::string inside = normalize_absolute_lexically("/s/t/" + joined);
      if (inside == "/s/t" || inside.starts_with("/s/t/")) return base == "." ? std::string(target) : joined;
      certain = false;
      return above_start(joined);
    }
    return joined;
  }
  // A path relative to the start folder that leaves it, read from a start
  // folder in the home folder: right inside it, where projects are, unless
  // another depth (the home folder itself, or deeper) makes it the root or
  // home folder or their entries.
  static std::string above_start(const std::string& joined) {
    int level = 0;
    int highest = 0;
    for (std::size_t start = 0; start <= joined.size();) {
      std::size_t end = std::min(joined.find('/', start), joined.size());
      std::string_view part = std::string_view(joined).substr(start, end - start);
      if (part == "..") highest = std::max(highest, -(--level));
      if (!part.empty() && part != "." && part != "..") ++level;
      start = end + 1;
    }
    std::string below = "~/";
    for (int depth = 0; depth <= std::min(highest, 4); below += "project/", ++depth) {
      if (names_top_folder(below + joined)) return below + joined;
    }
    return "~/project/" + joined;
  }
  // `path` (tidy) with a leading link the text made replaced by where it
  // leads; one whose target the text does not show leads to the home
  // folder, not certainly. `whole`: a path that is the link itself leads
  // there too (cd into it), not only one below it.
  std::string through_links(std::string path, bool& certain, bool whole) const {
    for (std::size_t round = 0; round < links_.size(); ++round) {
      bool replaced = false;
      for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        const auto& [at, to] = *it;
        if (!path.starts_with(at) || (path.size() == at.size() ? !whole : path[at.size()] != '/')) continue;
        if (!to) certain = false;
        path = to.value_or("~") + path.substr(at.size());
        replaced = true;
        break;
      }
      if (!replaced) break;
    }
    return path;
  }

  // Links followed, as many as the kernel follows in one path (40); with
  // more, no path is certain.
  static constexpr std::size_t kMaxLinks = 40;
  bool links_unknown_ = false;
  bool known_ = true;
  std::string path_;
  // Each link's path as resolve gives it, with its target's (none when
  // the text does not show it).
  std::vector<std::pair<std::string, std::optional<std::string>>> links_;
};

// Shell texts that a program's own language runs, and whether it may run
// one the text does not show.
struct CommandTexts {
  std::vector<std::string> texts;
  bool unknown = false;
};

// A sed script's commands that run shell text: "e command" and the "e"
// flag of "s", whose replacement runs as a command. "e" alone runs the
// pattern space, and a replacement that holds "&" or a group runs what the
// input holds: both unknown.
CommandTexts sed_commands(std::string_view script) {
  CommandTexts out;
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < script.size() &&
           (script[i] == ' ' || script[i] == '\t' || script[i] == ';' || script[i] == '\n'))
      ++i;
  };
  // A regular expression delimited by `delimiter`, from i (after it). A
  // backslash at the very end escapes nothing.
  auto skip_delimited = [&](char delimiter) {
    while (i < script.size() && script[i] != delimiter) i += script[i] == '\\' ? 2 : 1;
    i = std::min(i, script.size());
    if (i < script.size()) ++i;
  };
  while (true) {
    skip_blanks();
    if (i >= script.size()) break;
    // Addresses: numbers, "$", "/re/", "\cREc", ranges, steps and "!". A
    // part the text does not show (a value it cannot read spliced in) is
    // an address where a command follows it ("${n}d"); else it may be the
    // command itself.
    bool unshown = false;
    while (i < script.size()) {
      char c = script[i];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || c == '!' || c == ' ') {
        ++i;
      } else if (c == kUnknownPiece[0]) {
        unshown = true;
        ++i;
      } else if (c == '/') {
        ++i;
        skip_delimited('/');
      } else if (c == '\\' && i + 1 < script.size()) {
        char delimiter = script[i + 1];
        i += 2;
        skip_delimited(delimiter);
      } else {
        break;
      }
    }
    if (unshown && (i >= script.size() || script[i] == ';' || script[i] == '\n' || script[i] == '}')) {
      out.unknown = true;
      break;
    }
    if (i >= script.size()) break;
    char command = script[i++];
    if (command == '{' || command == '}') continue;
    if (command == 'e') {
      std::size_t end = script.find('\n', i);
      if (end == std::string_view::npos) end = script.size();
      auto text = text::trim_ascii_space(script.substr(i, end - i));
      if (text.empty()) {
        out.unknown = true;
      } else {
        out.texts.emplace_back(text);
      }
      i = end;
      continue;
    }
    if (command == 's' || command == 'y') {
      if (i >= script.size()) break;
      char delimiter = script[i++];
      skip_delimited(delimiter);
      std::size_t start = i;
      skip_delimited(delimiter);
      std::string_view replacement = script.substr(start, i > start ? i - start - 1 : 0);
      std::size_t flags = i;
      while (i < script.size() && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
        // The w flag takes the rest of the line as a file name.
        if (script[i] == 'w') {
          while (i < script.size() && script[i] != '\n') ++i;
          break;
        }
        ++i;
      }
      // Flags the text does not show may hold e.
      if (script.substr(flags, i - flags).find(kUnknownPiece) != std::string_view::npos) out.unknown = true;
      if (command == 's' && script.substr(flags, i - flags).find('e') != std::string_view::npos) {
        std::string text;
        for (std::size_t k = 0; k < replacement.size(); ++k) {
          char c = replacement[k];
          if (c == '&' || (c == '\\' && k + 1 < replacement.size() && replacement[k + 1] >= '0' &&
                           replacement[k + 1] <= '9')) {
            out.unknown = true;
          }
          if (c == '\\' && k + 1 < replacement.size()) c = replacement[++k];
          text.push_back(c);
        }
        out.texts.push_back(std::move(text));
      }
      continue;
    }
    // Commands that take the rest of the line: labels, files, text.
    if (std::string_view(":bTtrRwWaic").find(command) != std::string_view::npos) {
      std::size_t end = script.find('\n', i);
      i = end == std::string_view::npos ? script.size() : end;
    }
  }
  return out;
}

// The shell texts of an ex command (vi, vim and ex's -c, --cmd, +… and
// their scripts): "!cmd", "r !cmd", "w !cmd", "silent !cmd" and a range
// before "!" run cmd (to the end of the line: "|" is part of it); system(),
// systemlist(), :terminal, :execute and :call with strings run those; any
// other use of them is unknown.
CommandTexts ex_commands(std::string_view text, int depth = 0) {
  CommandTexts out;
  if (depth > kMaxShellNesting / 8) {
    out.unknown = true;
    return out;
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::size_t end = text.find('|', start);
    if (end == std::string_view::npos || end > line_end) end = line_end;
    // A "!" before the first "|" starts a shell command that takes the
    // rest of the line.
    const std::size_t bang = text.find('!', start);
    if (bang < end) end = line_end;
    std::string_view command = text::trim_ascii_space(text.substr(start, end - start));
    start = end + 1;
    while (!command.empty() && (command[0] == ':' || command[0] == ' ')) command.remove_prefix(1);
    for (std::string_view prefix : {"silent!", "silent", "sil!", "sil"}) {
      if (command.starts_with(prefix) && command.size() > prefix.size() &&
          (command[prefix.size()] == ' ' || command[prefix.size()] == '!')) {
        command.remove_prefix(prefix.size());
        command = text::trim_ascii_space(command);
        break;
      }
    }
    // A range: numbers, ".", "$", "%", ",", marks.
    std::size_t k = 0;
    while (k < command.size() &&
           std::string_view("0123456789.$%,;'<> ").find(command[k]) != std::string_view::npos)
      ++k;
    std::string_view rest = command.substr(k);
    for (std::string_view reads : {"r", "read", "w", "write"}) {
      if (rest.starts_with(reads) && rest.size() > reads.size() &&
          text::trim_ascii_space(rest.substr(reads.size())).starts_with('!')) {
        rest = text::trim_ascii_space(rest.substr(reads.size()));
        break;
      }
    }
    if (rest.starts_with('!')) {
      auto shell = text::trim_ascii_space(rest.substr(1));
      if (shell.empty()) {
        out.unknown = true;
      } else {
        out.texts.emplace_back(shell);
      }
    }
    const bool terminal = rest.starts_with("ter");
    if (terminal) {
      auto blank = rest.find(' ');
      auto shell =
          blank == std::string_view::npos ? std::string_view() : text::trim_ascii_space(rest.substr(blank));
      if (shell.empty()) {
        out.unknown = true;
      } else {
        out.texts.emplace_back(shell);
      }
    } else if (rest.starts_with("exe")) {
      // :execute runs its strings as ex commands.
      auto literals = string_literals(rest);
      if (literals.empty()) out.unknown = true;
      for (const auto& literal : literals) {
        auto inner = ex_commands(literal, depth + 1);
        out.unknown = out.unknown || inner.unknown;
        for (auto& shell : inner.texts) out.texts.push_back(std::move(shell));
      }
    } else if (rest.find("system") != std::string_view::npos ||
               rest.find("job_start") != std::string_view::npos ||
               rest.find("jobstart") != std::string_view::npos ||
               rest.find("termopen") != std::string_view::npos) {
      auto literals = string_literals(rest);
      if (literals.empty()) out.unknown = true;
      for (auto& literal : literals) out.texts.push_back(std::move(literal));
    }
    if (end == text.size()) break;
  }
  return out;
}

// The shell texts a makefile or make --eval text runs: its recipe lines
// (those that start with a tab) and the commands of $(shell …) and
// != assignments. A recipe or command built of make variables is read as
// written, and the variables read as unknown pieces.
CommandTexts make_commands(std::string_view text) {
  CommandTexts out;
  auto add = [&](std::string_view command) {
    command = text::trim_ascii_space(command);
    while (!command.empty() && (command[0] == '@' || command[0] == '-' || command[0] == '+'))
      command.remove_prefix(1);
    if (command.empty()) return;
    // A make variable or function in it: what it expands to is unknown.
    if (command.find("$(") != std::string_view::npos || command.find("${") != std::string_view::npos)
      out.unknown = true;
    out.texts.emplace_back(command);
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with('\t')) add(line.substr(1));
    if (auto bang = line.find("!="); bang != std::string_view::npos && !line.starts_with('\t')) {
      add(line.substr(bang + 2));
    }
    for (std::size_t at = line.find("$(shell"); at != std::string_view::npos;
         at = line.find("$(shell", at + 1)) {
      std::size_t inner = at + 7;
      int depth = 1;
      std::size_t k = inner;
      for (; k < line.size() && depth > 0; ++k) {
        if (line[k] == '(') ++depth;
        if (line[k] == ')') --depth;
      }
      add(line.substr(inner, (depth == 0 ? k - 1 : k) - inner));
    }
  }
  return out;
}

// git's settings whose values are commands it runs: the value of an alias
// that starts with "!", and the pagers, editors, helpers and drivers.
bool git_setting_runs(std::string_view key, std::string_view value) {
  const std::string lower = text::ascii_lower(key);
  if (lower.starts_with("alias.")) return value.starts_with('!');
  if (lower == "credential.helper")
    return value.starts_with('!') || value.find(' ') != std::string_view::npos;
  if (lower == "core.fsmonitor") return value != "true" && value != "false";
  static const std::unordered_set<std::string_view> runs = {
      "core.pager",
      "core.sshcommand",
      "core.editor",
      "core.askpass",
      "diff.external",
      "sequence.editor",
      "gpg.program",
      "gpg.ssh.program",
      "core.gitproxy",
      "web.browser",
      "diff.tool",
      "merge.tool",
      "uploadpack.packobjectshook",
  };
  if (runs.contains(lower)) return true;
  return lower.starts_with("pager.") || lower.ends_with(".textconv") || lower.ends_with(".driver") ||
         lower.ends_with(".clean") || lower.ends_with(".smudge") || lower.ends_with(".process") ||
         lower.ends_with(".command") || lower.ends_with(".cmd");
}

// Programs whose arguments are data they look at, never a command they run
// (patterns, replacement texts, messages): those that only print or look
// at them, sed (whose commands rate_command_texts reads), and git's
// commands that search, show or record.
bool takes_data(std::string_view lower, std::span<const ShWord> args) {
  if (only_prints_arguments(lower) || lower == "sed" || lower == "gsed") return true;
  if (lower != "git") return false;
  static const std::unordered_set<std::string_view> data = {
      "grep",     "log",      "show",        "diff",        "rev-list", "shortlog", "blame",
      "ls-files", "status",   "add",         "commit",      "tag",      "notes",    "rm",
      "mv",       "checkout", "switch",      "branch",      "stash",    "describe", "format-patch",
      "restore",  "reset",    "whatchanged", "cherry-pick", "revert",
  };
  std::size_t k = 0;
  while (k < args.size() && is_option(args[k].value)) {
    const auto& word = args[k].value;
    k += (word == "-C" || word == "-c" || word == "--git-dir" || word == "--work-tree") ? 2 : 1;
  }
  return k < args.size() && data.contains(args[k].value);
}

// The files that code of `language` loads as code of its own by a name
// it shows: python's import and from, node's require and import of a path,
// perl's do, require and use, ruby's require, require_relative and load.
// Each name is given as the files it may be.
std::vector<std::string> loaded_files(std::string_view language, std::string_view code) {
  std::vector<std::string> out;
  constexpr std::size_t kMaxLoaded = 64;
  auto quoted_after = [&](std::string_view keyword, std::initializer_list<std::string_view> endings) {
    for (std::size_t at = code.find(keyword); at != std::string_view::npos && out.size() < kMaxLoaded;
         at = code.find(keyword, at + 1)) {
      std::size_t k = at + keyword.size();
      while (k < code.size() && (code[k] == ' ' || code[k] == '\t' || code[k] == '(')) ++k;
      if (k >= code.size() || (code[k] != '\'' && code[k] != '"' && code[k] != '`')) continue;
      const char quote = code[k];
      const std::size_t end = code.find(quote, k + 1);
      if (end == std::string_view::npos) break;
      const std::string name(code.substr(k + 1, end - k - 1));
      out.push_back(name);
      for (auto ending : endings) out.push_back(name + std::string(ending));
    }
  };
  auto words_after = [&](std::string_view keyword, std::string_view separator, std::string_view suffix) {
    for (std::size_t at = code.find(keyword); at != std::string_view::npos && out.size() < kMaxLoaded;
         at = code.find(keyword, at + 1)) {
      if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) continue;
      std::size_t k = at + keyword.size();
      // "import a, b as c": each module of the list.
      while (k < code.size() && out.size() < kMaxLoaded) {
        while (k < code.size() && (code[k] == ' ' || code[k] == '\t' || code[k] == ',')) ++k;
        const std::size_t start = k;
        while (k < code.size() && (std::isalnum(static_cast<unsigned char>(code[k])) || code[k] == '_' ||
                                   code[k] == '.' || code[k] == ':')) {
          ++k;
        }
        if (k == start) break;
        std::string name(code.substr(start, k - start));
        for (std::size_t dot = name.find(separator); dot != std::string::npos;
             dot = name.find(separator, dot))
          name.replace(dot, separator.size(), "/");
        out.push_back(name + std::string(suffix));
        out.push_back(name + "/__init__" + std::string(suffix));
        while (k < code.size() && code[k] == ' ') ++k;
        if (code.substr(k).starts_with("as ")) {
          k += 3;
          while (k < code.size() && code[k] == ' ') ++k;
          while (k < code.size() && (std::isalnum(static_cast<unsigned char>(code[k])) || code[k] == '_'))
            ++k;
          while (k < code.size() && code[k] == ' ') ++k;
        }
        if (k >= code.size() || code[k] != ',') break;
      }
    }
  };
  if (language.starts_with("python")) {
    words_after("import ", ".", ".py");
    words_after("from ", ".", ".py");
    quoted_after("import_module", {".py"});
    quoted_after("__import__", {".py"});
  } else if (language == "node" || language == "nodejs" || language == "deno") {
    quoted_after("require", {".js", ".cjs", "/index.js"});
    quoted_after("import", {".js", ".mjs"});
    quoted_after("from", {".js", ".mjs"});
  } else if (language == "perl") {
    quoted_after("do", {});
    quoted_after("require", {});
    words_after("use ", "::", ".pm");
    words_after("require ", "::", ".pm");
  } else if (language == "ruby") {
    quoted_after("require_relative", {".rb"});
    quoted_after("require", {".rb"});
    quoted_after("load", {});
  }
  return out;
}

// Whether a command sets a shell option that changes how patterns match
// (extglob, nocasematch) with shopt or a shell's -O, or one the text does
// not show.
bool sets_pattern_options(std::string_view lower, std::span<const ShWord> args) {
  auto changes = [](const ShWord& word) {
    return !is_literal_word(word.raw) || word.value == "extglob" || word.value == "nocasematch";
  };
  if (lower == "shopt") {
    // "-s" alone or in a cluster with -q ("-qs", "-sq").
    return std::any_of(args.begin(), args.end(),
                       [](const ShWord& w) {
                         return !w.value.starts_with("--") && cluster_has(w.value, 's') &&
                                w.value.find_first_not_of("sq", 1) == std::string::npos;
                       }) &&
           std::any_of(args.begin(), args.end(), changes);
  }
  if (!is_shell(lower)) return false;
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if ((args[k].value == "-O" || args[k].value == "+O") && changes(args[k + 1])) return true;
  }
  return false;
}

// Programs whose arguments are read through the values the text gives
// them: those that destroy what their arguments name, delete by
// themselves or run the command text their arguments hold.
bool follows_arguments(std::string_view lower) {
  static const std::unordered_set<std::string_view> names = {
      "rm",      "rmdir",  "unlink", "shred", "chmod", "chown",   "chgrp",  "kill",     "pkill",
      "killall", "find",   "dd",     "mv",    "cp",    "install", "tee",    "truncate", "wipefs",
      "mkswap",  "mke2fs", "rsync",  "tar",   "zip",   "cmake",   "git",    "sed",      "vi",
      "vim",     "nvim",   "ex",     "make",  "ssh",   "tmux",    "screen",
  };
  return names.contains(lower) || lower.starts_with("mkfs");
}

// Programs whose relative path arguments name something below the working
// folder (find: its starting points).
bool resolves_paths(std::string_view lower) {
  static const std::unordered_set<std::string_view> names = {
      "rm", "rmdir", "unlink", "shred", "chmod", "chown", "chgrp", "find", "rsync", "tar", "zip", "mv",
  };
  return names.contains(lower);
}

// Programs that treat each path they are given alike (no operand is a
// mode or an owner that a path could be mistaken for when left out).
// chmod, chown and chgrp do so after their first operand.
bool lists_paths_alike(std::string_view lower) {
  return lower == "rm" || lower == "rmdir" || lower == "unlink" || lower == "shred" || lower == "chmod" ||
         lower == "chown" || lower == "chgrp";
}
// Paths of such a program read one by one; with more, only those that may
// matter are.
constexpr std::size_t kMaxListedPaths = 64;
constexpr std::string_view kPlainNameCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+,=@%:";

// Values that make a part of an argument the text does not show worst: a
// recursive and forced option, a recursive one, every process, the root and
// the home folder.
constexpr std::array<std::string_view, 5> kStandIns = {"-rf", "-R", "-1", "/", "~"};
// Readings of a program's arguments that are followed; with more, the
// command is asked about.
constexpr std::size_t kMaxArgumentWays = 16;

// A file the text writes, by base name, with what is known of its content.
struct WrittenFile {
  std::string name;
  std::optional<std::string_view> content;  // none when the text does not show it
  bool fetched = false;                     // written by a program that fetches
};

// The contents of one file that appends join up to; more count as a
// content the text does not show.
constexpr std::size_t kMaxJoinedContents = 32;

// The files a rating's texts write, with what is known of their content.
class WrittenFiles {
 public:
  // Records `file`; false when the same file with the same content is
  // recorded already. What is `appended` also comes after each content
  // the file was given before (the text's order of writes is not
  // followed), as far as `budget` and kMaxJoinedContents allow.
  bool add(WrittenFile file, bool appended, ReadingBudget& budget) {
    if (!insert(file)) return false;
    if (!appended || !file.content || file.fetched) return true;
    const std::size_t self = files_.size() - 1;
    for (auto number : named(file.name)) {
      const WrittenFile& before = files_[number];
      if (number == self || !before.content || before.fetched) continue;
      const auto size = before.content->size() + file.content->size();
      if (by_name_[file.name].size() >= kMaxJoinedContents ||
          !budget.spend(static_cast<std::int64_t>(size))) {
        insert({file.name, std::nullopt, false});
        break;
      }
      const std::string& both = joined_.emplace_back(std::string(*before.content).append(*file.content));
      insert({file.name, both, false});
    }
    return true;
  }
  // The files of `path`'s name (its last part) and those written under a
  // name the text does not show, by number; every file for the path that
  // stands for any path (find's "{}", xargs' input, a name not shown).
  // A name the text shows only in part is kept as a pattern: an unknown
  // piece and the end of the name that follows it ("build-$(date).log" is
  // some "….log"); a path that is a pattern ("./*.sh") stands for each
  // file it may match.
  std::vector<std::size_t> named(std::string_view path, std::size_t limit = SIZE_MAX) const {
    if (path == any_path().value || path == kUnshownName) {
      std::vector<std::size_t> all(std::min(files_.size(), limit));
      for (std::size_t n = 0; n < all.size(); ++n) all[n] = n;
      return all;
    }
    const std::string_view name = program_name(path);
    std::vector<std::size_t> out;
    auto add = [&](const std::string& written) {
      auto found = by_name_.find(written);
      if (found != by_name_.end()) out.insert(out.end(), found->second.begin(), found->second.end());
    };
    if (name.find_first_of("*?[\x01") != std::string_view::npos) {
      for (const auto& [written, numbers] : by_name_) {
        if (may_be_named(written, name)) out.insert(out.end(), numbers.begin(), numbers.end());
      }
      return out;
    }
    add(std::string(name));
    for (const auto& written : patterns_) {
      if (may_be_named(written, name)) add(written);
    }
    return out;
  }
  // A file by number; recording more files keeps it in place.
  const WrittenFile& at(std::size_t number) const { return files_[number]; }
  // The contents of the files of `path`'s name whose content the text
  // shows; `unknown` tells that one's content is not shown, `fetched` that
  // a program fetched one.
  std::vector<std::string_view> texts(std::string_view path, bool& unknown, bool& fetched) const {
    std::vector<std::string_view> out;
    for (auto number : named(path)) {
      const WrittenFile& file = files_[number];
      if (file.fetched) fetched = true;
      if (!file.content) {
        unknown = true;
      } else {
        out.push_back(*file.content);
      }
    }
    return out;
  }

 private:
  // Whether the file written under `written` (a name or a pattern of one)
  // may be the one `name` (a name or a pattern) names.
  static bool may_be_named(std::string_view written, std::string_view name) {
    auto tail = [](std::string_view text) {
      const auto wild = text.find_last_of("*?[]\x01");
      return wild == std::string_view::npos ? text : text.substr(wild + 1);
    };
    const bool written_pattern = written.find(kUnknownPiece) != std::string_view::npos;
    const bool name_pattern = name.find_first_of("*?[\x01") != std::string_view::npos;
    if (!written_pattern && !name_pattern) return written == name;
    if (!written_pattern) {
      std::string glob(name);
      std::replace(glob.begin(), glob.end(), kUnknownPiece[0], '*');
      return fnmatch(glob.c_str(), std::string(written).c_str(), FNM_PERIOD) == 0;
    }
    // Only the end of a pattern is told: the ends must agree.
    const std::string_view end = tail(written);
    if (!name_pattern) return name.ends_with(end);
    const std::string_view other = tail(name);
    return end.ends_with(other) || other.ends_with(end);
  }

  bool insert(const WrittenFile& file) {
    std::string content = file.content ? std::string(*file.content) : std::string("\x01unknown");
    if (!keys_.emplace(file.name, std::move(content), file.fetched).second) return false;
    if (file.name.find(kUnknownPiece) != std::string::npos && !by_name_.contains(file.name))
      patterns_.push_back(file.name);
    by_name_[file.name].push_back(files_.size());
    files_.push_back(file);
    return true;
  }

  std::deque<WrittenFile> files_;
  std::deque<std::string> joined_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  // The names that are patterns.
  std::vector<std::string> patterns_;
  std::set<std::tuple<std::string, std::string, bool>> keys_;
};

// What a rating learns of its texts besides the shell's names (which
// ShellState keeps): the files they write, where relative paths point and
// what they set up.
struct TextFacts {
  WrittenFiles files;
  WorkingFolder folder;
  // The text opens a network connection or runs a program that fetches.
  bool network = false;
  // It sets PATH: a name without a folder may be a file it wrote.
  bool path_assigned = false;
  // It sets ENV or BASH_ENV, which the shells it starts read first.
  bool shell_environment = false;
  // The files that exec opened for writing on a descriptor ("exec 3>f"):
  // what commands write to that descriptor (">&3") goes there.
  std::unordered_map<int, std::string> descriptors;
  // The files that redirections opened for reading on a descriptor other
  // than standard input ("exec 3<f", "{ …; } 3<f").
  std::unordered_map<int, std::string> read_descriptors;
  // What standard input may be for a command that has no input of its own:
  // what exec or a compound command ("{ …; } < f", "( … ) < f", "done <
  // f") redirected it from. Each is a file by name, a text, or neither
  // (input the text does not show).
  struct Input {
    std::optional<std::string> file;
    std::optional<std::string_view> text;
    bool operator<(const Input& other) const {
      return std::tie(file, text) < std::tie(other.file, other.text);
    }
  };
  std::set<Input> shell_inputs;
};

// A bash text with the brace expansions of its words written out (bash
// expands "{a,b}" in every word, sh only where the filter reads a command
// word); none when it has none, or when the budget is spent.
std::optional<std::string> with_braces_expanded(std::string_view text, ReadingBudget& budget) {
  std::string current(text);
  bool any = false;
  // Each round writes out the first brace of each word.
  for (int round = 0; round < 4; ++round) {
    const auto tokens = tokenize_sh(current);
    struct Edit {
      std::size_t at;
      std::size_t size;
      std::string words;
    };
    std::vector<Edit> edits;
    for (const auto& command : tokens.commands) {
      for (const auto& word : command.words) {
        if (word.raw.find('{') == std::string_view::npos || word.raw.data() < current.data() ||
            word.raw.data() + word.raw.size() > current.data() + current.size()) {
          continue;
        }
        auto expanded = expand_braces(word.raw, budget);
        if (!expanded) continue;
        if (expanded->empty()) return std::nullopt;
        edits.push_back({static_cast<std::size_t>(word.raw.data() - current.data()), word.raw.size(),
                         std::move(*expanded)});
      }
    }
    if (edits.empty()) break;
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    std::size_t lowest = current.size();
    std::string next = current;
    for (const auto& edit : edits) {
      if (edit.at + edit.size > lowest) continue;  // inside one written out already
      next.replace(edit.at, edit.size, edit.words);
      lowest = edit.at;
    }
    current = std::move(next);
    any = true;
  }
  if (!any) return std::nullopt;
  return current;
}

// One text of a rating with its commands.
struct TextEntry {
  ShTokens tokens;
  int depth = 0;
  bool recursive_function = false;
  // Readings of parts of it that are rated with it (the text after set --
  // with the parameters it sets).
  std::vector<int> also_rated;
  // For each command fed by a pipe (by where its text starts), the index
  // of the command before it in its pipeline.
  std::unordered_map<const char*, std::size_t> feeders;
  // For each command, whether it stands in the body of a function that
  // the text calls outside every body: it is read at those calls, with
  // what they give the function, not where it stands.
  std::vector<bool> at_calls;
};

class Rating {
 public:
  Rating(std::string_view command, ReadingBudget& budget, TableMemo& memo)
      : command_(command), budget_(budget), state_(budget), memo_(memo) {}

  RiskLevel run();
  bool gave_up() const { return gave_up_ || budget_.exhausted(); }
  // Keeps the argument lists that rate_followed reads for `program` in
  // `out`.
  void observe(std::string_view program, ArgumentLists& out) {
    observed_program_ = program;
    observed_ = &out;
  }

 private:
  int register_text(std::string_view text, std::optional<TextPlace> anchor, bool own_process, int depth);
  void note_command(int id, const SimpleCommand& command, int depth, TextPlace origin);
  // A builtin that changes the shell state, with what it is given.
  struct BuiltinCall {
    int id;
    const SimpleCommand& command;
    std::span<const ShWord> args;
    TextPlace here;
    TextPlace origin;
    int depth;
    std::string_view lower;
  };
  std::optional<std::string_view> literal_name(const ShWord& word);
  void note_for_list(int id, const SimpleCommand& command, std::size_t at, TextPlace origin);
  bool note_prefix_assignments(int id, const SimpleCommand& command, std::size_t from, std::size_t at,
                               TextPlace origin);
  void note_declaration(const BuiltinCall& call);
  void note_read(const BuiltinCall& call);
  void note_printf_assignment(const BuiltinCall& call);
  void note_getopts(const BuiltinCall& call);
  void note_unset(const BuiltinCall& call);
  void note_set(const BuiltinCall& call);
  void note_shift(const BuiltinCall& call);
  void note_directory_names(const BuiltinCall& call);
  void note_coproc(const BuiltinCall& call);
  void note_alias(const BuiltinCall& call);
  void note_hash(const BuiltinCall& call);
  void note_enable(const BuiltinCall& call);
  void note_trap(const BuiltinCall& call);
  void note_eval(const BuiltinCall& call);
  void note_source(const BuiltinCall& call);
  void note_assignment(std::string_view raw, TextPlace place, bool straight, bool in_loop = false);
  void note_loop_assignment(std::string_view name, std::string_view value, TextPlace place);
  std::vector<std::vector<ShWord>> call_fields(int id, std::span<const ShWord> words, TextPlace origin);
  std::vector<std::string> positional_texts(std::string_view text, std::span<const ShWord> fields,
                                            bool any_order = false);
  std::string ifs_separators();
  void note_written(int id, const SimpleCommand& command, std::size_t at);
  void note_copies(int id, const SimpleCommand& command, std::size_t at);
  void note_descriptors(int id, const ShTokens& tokens);
  void note_inputs(int id, const ShTokens& tokens);
  void copy_descriptor(int to, std::string_view from);
  std::vector<std::string> written_names(int id, const SimpleCommand& command, const ShWord& word);
  std::optional<std::vector<std::string>> printed_texts(int id, const SimpleCommand& command, std::size_t at);
  struct Output {
    std::vector<std::string> texts;  // each way it may read; none when the text does not show it
    bool fetched = false;
  };
  Output output_texts(int id, const SimpleCommand& command, std::size_t at);
  Output input_texts(int id, const SimpleCommand& command);
  RiskLevel give_up() {
    gave_up_ = true;
    return kRiskHigh;
  }

  RiskLevel rate_text(int id, int depth);
  RiskLevel rate_inner(std::string_view text, TextPlace anchor, bool own_process, int depth);
  RiskLevel rate_deferred(std::string_view text, TextPlace anchor, int depth, bool keeps_folder);
  RiskLevel rate_traps();
  RiskLevel rate_simple(int id, const SimpleCommand& command, int depth, TextPlace origin, bool scan = true);
  RiskLevel rate_read_command(int id, const SimpleCommand& command, std::size_t at, int depth,
                              TextPlace origin);
  void share_feeder(int id, const SimpleCommand& command, const SimpleCommand& rewritten);
  RiskLevel rate_spliced(int id, const SimpleCommand& command, std::size_t at, std::span<const ShWord> words,
                         int depth, TextPlace origin);
  RiskLevel rate_program(int id, const SimpleCommand& command, std::string_view name,
                         std::span<const ShWord> args, int depth, TextPlace origin);
  RiskLevel rate_find(int id, std::span<const ShWord> args, int depth, TextPlace origin);
  RiskLevel rate_script_program(const SimpleCommand& command, std::string_view name, int depth,
                                TextPlace origin);
  RiskLevel rate_interpreter(int id, const SimpleCommand& command, std::string_view name,
                             std::span<const ShWord> args, int depth, TextPlace origin);
  // How a program reads a file it runs: as shell commands (in this
  // shell, or in one of its own), as code of a language, or as the
  // commands of its own language (sed, make, ex scripts).
  struct FileReader {
    bool same_shell = false;
    std::string_view language = {};
    CommandTexts (*commands)(std::string_view) = nullptr;
    const CodeContext* context = nullptr;  // for code: what it knows of where it runs
  };
  RiskLevel rate_written(std::string_view path, const FileReader& reader, int depth, TextPlace origin);
  RiskLevel rate_content(std::string_view content, const FileReader& reader, int depth, TextPlace origin);
  RiskLevel rate_unshown_file(int id, const ShWord& word, const FileReader& reader, int depth,
                              TextPlace origin, std::string_view rated = {});
  std::optional<RiskLevel> rate_input_file(int id, const SimpleCommand& command, std::string_view path,
                                           const FileReader& reader, int depth, TextPlace origin);
  std::optional<RiskLevel> rate_redirected_input(const SimpleCommand& command, const FileReader& reader,
                                                 int depth, TextPlace origin);
  RiskLevel rate_file_operand(int id, const SimpleCommand& command, std::string_view path,
                              const FileReader& reader, int depth, TextPlace origin);
  RiskLevel rate_substituted_file(std::string_view file, const FileReader& reader, int depth,
                                  TextPlace origin);
  std::optional<std::vector<std::string>> operand_values(int id, const SimpleCommand& command,
                                                         std::string_view value, TextPlace origin,
                                                         bool with_unknown = false);
  RiskLevel rate_code_argument(int id, const SimpleCommand& command, std::string_view value,
                               const FileReader& reader, int depth, TextPlace origin);
  RiskLevel rate_expanded_here_document(int id, const ShRedirect& redirect, std::string_view body,
                                        std::string_view language, int depth, TextPlace origin);
  RiskLevel rate_code(std::string_view language, std::string_view code, int depth, TextPlace origin,
                      const CodeContext& context = {});
  void note_folder(int id, std::string_view lower, std::span<const ShWord> args, TextPlace origin);
  void note_link(int id, std::span<const ShWord> args, TextPlace origin);
  RiskLevel rate_followed(int id, const SimpleCommand& command, std::size_t at, std::string_view lower,
                          int depth, TextPlace origin);
  ShWord below_working_folder(const ShWord& word);
  RiskLevel rate_command_texts(int id, const SimpleCommand& command, std::string_view lower,
                               std::span<const ShWord> args, int depth, TextPlace origin);
  RiskLevel rate_self_deleting(std::string_view lower, std::span<const ShWord> args, int depth,
                               TextPlace origin);
  bool lists_working_folder(const SimpleCommand& feeder) const;
  RiskLevel rate_argument_commands(int id, std::span<const ShWord> args, int depth, TextPlace origin);
  RiskLevel rate_from_input(int id, const SimpleCommand& command, std::string_view program);
  const SimpleCommand* feeder_of(int id, const SimpleCommand& command) const;
  RiskLevel rate_known_input(int id, const SimpleCommand& command, const Unwrapped& unwrapped, int depth,
                             TextPlace origin);
  bool fetches(std::string_view text, int depth = 0);
  std::vector<std::string> variable_values(std::string_view name);
  // For each variable: how many of its assignments were read, and the
  // values they give.
  std::unordered_map<std::string, std::pair<std::size_t, std::vector<std::string>>> variable_values_;
  void loaded_by_environment(std::string_view name, std::span<const ShWord> args, const ProgramSource& source,
                             const SimpleCommand& command, std::vector<std::string>& loaded);
  RiskLevel rate_folder_program(std::string_view name, std::string_view path, const FileReader& reader,
                                int depth, TextPlace origin);
  struct PassedFiles {
    std::vector<std::string> files;
    bool exact = false;
  };
  std::optional<PassedFiles> passed_files(std::string_view inner);
  RiskLevel rate_passed(const PassedFiles& passed, const FileReader& reader, int depth, TextPlace origin);
  bool own_output(std::string_view inner);
  bool unsteered(std::string_view inner) { return own_output(inner) && !passed_files(inner); }
  // eval's arguments are one substitution of a program whose output the
  // text does not choose (see output_outside_text), which fetches nothing.
  bool evals_unsteered_output(std::span<const ShWord> args) {
    if (args.size() != 1) return false;
    const auto inner = sole_substitution(args[0]);
    return inner && unsteered(*inner) && !fetches(*inner);
  }
  TextPlace place(int id, const ShWord& word, TextPlace origin) const {
    TextPlace at = state_.place_of(id, word.raw);
    return at.offset == 0 && word.raw.data() != state_.text(id).data() ? origin : at;
  }
  std::string_view keep(std::string text) { return state_.keep(std::move(text)); }

  // What the filter knows of a program named by a command word, looked up
  // once for each name a rating meets.
  struct ProgramInfo {
    std::string lower;  // lower case, without folder or ".exe"
    bool known = false;
    bool fetcher = false;
    bool changes_state = false;  // a builtin that changes the shell state, eval or source
  };
  const ProgramInfo& program_info(std::string_view word) {
    if (auto it = programs_.find(word); it != programs_.end()) return it->second;
    static const std::unordered_set<std::string_view> changes_state = {
        "export", "readonly", "declare", "typeset", "local", "read", "mapfile", "readarray",
        "printf", "getopts",  "unset",   "set",     "shift", "cd",   "pushd",   "popd",
        "coproc", "alias",    "hash",    "enable",  "trap",  "eval", ".",       "source",
    };
    ProgramInfo info;
    info.lower = lower_program_name(word);
    info.known = is_known_program(info.lower);
    info.fetcher = is_fetcher(info.lower);
    info.changes_state = changes_state.contains(info.lower);
    return programs_.emplace(std::string(word), std::move(info)).first->second;
  }
  void changed() { ++version_; }

  std::string_view command_;
  ReadingBudget& budget_;
  ShellState state_;
  TableMemo& memo_;
  std::deque<TextEntry> texts_;
  // The texts by where they run and what they hold (views of the kept
  // texts).
  std::map<std::tuple<int, std::size_t, bool, std::string_view>, int> text_ids_;
  // The bodies of the functions the texts define, by name, with where they
  // stand.
  std::unordered_map<std::string, std::vector<std::pair<std::string_view, TextPlace>>> functions_;
  TextFacts facts_;
  // What the commands of the texts (by text and where they start) write to
  // their standard output, for each version of the shell state.
  std::map<std::tuple<int, const char*, std::size_t>, Output> outputs_;
  // What a function's body or a trap's action was rated in each working
  // folder, with the folder it leaves (for one reading of the text).
  struct Deferred {
    RiskLevel level = kRiskHarmless;
    WorkingFolder after;
  };
  std::map<std::pair<int, std::string>, Deferred> deferred_;
  // The traps set so far in this reading: their actions may run at any
  // later point.
  struct Trap {
    std::string_view action;
    TextPlace origin;
    int depth = 0;
  };
  std::vector<Trap> traps_;
  bool rating_traps_ = false;
  RiskLevel rate_trap(const Trap& trap);
  // The positional parameters that set gives anywhere in the texts (the
  // first is $0): a trap's action may run with any of them.
  std::vector<std::vector<ShWord>> positional_sets_;
  // The values that assignments in loops give each name, as written.
  std::unordered_map<std::string, std::vector<std::string_view>> loop_values_;
  // For a command of a pipe and a destructive program: whether it or a
  // command before it shows a destructive option or target.
  std::map<std::pair<const char*, std::string>, bool> pipe_shows_;
  // This user's home folder, for the code of other languages.
  std::string home_ = [] {
    auto homes = home_folders();
    return homes.empty() ? std::string() : homes.back();
  }();
  std::size_t version_ = 0;
  struct WordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view word) const { return std::hash<std::string_view>{}(word); }
  };
  std::unordered_map<std::string, ProgramInfo, WordHash, std::equal_to<>> programs_;
  bool gave_up_ = false;
  std::string_view observed_program_;
  ArgumentLists* observed_ = nullptr;
  // The files being read as modules that code loads.
  std::set<std::string> loading_;
  // The contents of written files read where the texts source them, and
  // where the rating runs or reads them (in this pass).
  std::size_t file_readings_ = 0;
  std::size_t written_readings_ = 0;
};

RiskLevel Rating::run() {
  int top = register_text(command_, std::nullopt, false, 0);
  RiskLevel level = kRiskHarmless;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const auto version = version_ + state_.version();
    facts_.folder.reset();
    deferred_.clear();
    traps_.clear();
    written_readings_ = 0;
    level = rate_text(top, 0);
    if (version_ + state_.version() == version || budget_.exhausted()) return level;
  }
  return std::max(level, give_up());
}

int Rating::register_text(std::string_view text, std::optional<TextPlace> anchor, bool own_process,
                          int depth) {
  auto key = std::make_tuple(anchor ? anchor->text : -1, anchor ? anchor->offset : 0, own_process, text);
  if (auto it = text_ids_.find(key); it != text_ids_.end()) return it->second;
  std::string_view stable = anchor ? keep(std::string(text)) : text;
  int id = state_.add_text(stable, anchor, own_process);
  std::get<3>(key) = stable;
  text_ids_.emplace(key, id);
  TextEntry& entry = texts_.emplace_back();
  entry.depth = depth;
  changed();
  if (depth > kMaxInnerCommands ||
      !budget_.spend(kStepsPerPass * static_cast<std::int64_t>(stable.size()) + 4 * kStepsPerCall)) {
    give_up();
    return id;
  }
  entry.tokens = tokenize_sh(stable);
  if (entry.tokens.too_deep) give_up();
  if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(entry.tokens.copied))) {
    give_up();
    return id;
  }
  auto functions = find_functions(stable, budget_);
  entry.recursive_function = defines_recursive_function(functions, budget_);
  // A function's body runs where the function is called, not where it
  // stands.
  const Places bodies = body_places(functions, [](const FunctionDefinition&) { return true; });
  for (auto& simple : entry.tokens.commands) {
    if (stands_in(bodies, simple.text.data())) simple.straight = false;
  }
  entry.at_calls = commands_read_at_calls(entry.tokens, functions, bodies);
  for (const auto& function : functions) {
    state_.define_function(function.name);
    auto& bodies = functions_[std::string(function.name)];
    if (std::none_of(bodies.begin(), bodies.end(), [&](const auto& b) { return b.first == function.body; })) {
      bodies.emplace_back(function.body, state_.place_of(id, function.body));
      changed();
    }
  }
  std::unordered_map<int, std::size_t> last_in_pipeline;
  for (std::size_t k = 0; k < entry.tokens.commands.size(); ++k) {
    const auto& simple = entry.tokens.commands[k];
    auto last = last_in_pipeline.find(simple.pipeline);
    if (last != last_in_pipeline.end()) entry.feeders.emplace(simple.text.data(), last->second);
    last_in_pipeline[simple.pipeline] = k;
  }
  note_default_assignments(stable, id, state_);
  note_descriptors(id, entry.tokens);
  note_inputs(id, entry.tokens);
  for (std::size_t k = 0; k < entry.tokens.commands.size(); ++k) {
    const auto& simple = entry.tokens.commands[k];
    if (!entry.at_calls[k]) note_command(id, simple, depth, state_.place_of(id, simple.text));
  }
  return id;
}

// The descriptors a text opens for writing on files, by any redirection
// ("3>f" on a command, a group or exec, and copies of them: "4>&3"), so
// that what a command writes to one (">&3") counts as written to that
// file, wherever the redirection stands (a group's comes after its
// commands). exec's, in the text's order, are noted again as they come.
void Rating::note_descriptors(int id, const ShTokens& tokens) {
  for (const auto& simple : tokens.commands) {
    for (const auto& redirect : simple.redirects) {
      if (!redirect.fd || *redirect.fd == 1 || redirect.target.value.empty()) continue;
      const std::string_view target = redirect.target.value;
      if (redirect.op == ">&") {
        copy_descriptor(*redirect.fd, target);
        continue;
      }
      if (redirect.op != ">" && redirect.op != ">>" && redirect.op != ">|" && redirect.op != "<>") continue;
      for (const auto& name : written_names(id, simple, redirect.target)) {
        if (auto descriptor = opened_descriptor(facts_.folder.opened(name))) {
          copy_descriptor(*redirect.fd, std::to_string(*descriptor));
          continue;
        }
        facts_.descriptors.insert_or_assign(*redirect.fd, std::string(program_name(name)));
      }
    }
  }
}

// The descriptors a text opens for reading, and what the standard input of
// the commands that have none of their own may be: what exec redirects it
// from for every later command, and what a compound command's redirection
// gives every command inside it ("{ sh; } < f", "( python3 ) < f", "while
// …; done < f"). The text's order is not followed: either counts for every
// command of the text, which can only make a rating stricter.
void Rating::note_inputs(int id, const ShTokens& tokens) {
  auto digits = [](std::string_view word) {
    return !word.empty() && word.size() <= 4 &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  auto add = [&](TextFacts::Input input) {
    if (facts_.shell_inputs.insert(std::move(input)).second) changed();
  };
  for (const auto& simple : tokens.commands) {
    const auto& words = simple.words;
    const bool exec_alone = words.size() == 1 && words[0].value == "exec";
    static const std::unordered_set<std::string_view> compound_ends = {"}", "done", "fi", "esac"};
    const bool compound_end = words.empty() || (words.size() == 1 && compound_ends.contains(words[0].value));
    for (const auto& redirect : simple.redirects) {
      const bool input = !redirect.fd || *redirect.fd == 0;
      if (!input && (redirect.op == "<" || redirect.op == "<>")) {
        for (const auto& name : written_names(id, simple, redirect.target))
          facts_.read_descriptors.insert_or_assign(*redirect.fd, std::string(program_name(name)));
        continue;
      }
      if (!input && redirect.op == "<&" && digits(redirect.target.value)) {
        auto file = facts_.read_descriptors.find(std::stoi(std::string(redirect.target.value)));
        if (file != facts_.read_descriptors.end()) {
          const std::string name = file->second;
          facts_.read_descriptors.insert_or_assign(*redirect.fd, name);
        }
        continue;
      }
      if (!input || (!exec_alone && !compound_end)) continue;
      if (redirect.op == "<" || redirect.op == "<>") {
        if (redirect.target.process_substitution) {
          add({});
          continue;
        }
        const auto names = written_names(id, simple, redirect.target);
        if (names.empty()) add({});
        for (const auto& name : names) {
          const std::string_view file = program_name(name);
          if (file.empty() || file.find(kUnknownPiece) != std::string_view::npos) {
            add({});
          } else {
            add({std::string(file), std::nullopt});
          }
        }
      } else if (redirect.op == "<&") {
        const std::string_view from = redirect.target.value;
        if (from == "-" || from == "0") continue;
        auto file = digits(from) ? facts_.read_descriptors.find(std::stoi(std::string(from)))
                                 : facts_.read_descriptors.end();
        if (file == facts_.read_descriptors.end()) {
          add({});
        } else {
          add({file->second, std::nullopt});
        }
      } else if (redirect.op == "<<<" || redirect.op == "<<" || redirect.op == "<<-") {
        auto given = given_input(state_.text(id), simple, budget_);
        if (given) {
          add({std::nullopt, keep(std::move(*given))});
        } else {
          add({});
        }
      }
    }
  }
}

// "to>&from": descriptor `to` writes where descriptor `from` (digits) does.
void Rating::copy_descriptor(int to, std::string_view from) {
  if (from.empty() || from.size() > 4 ||
      !std::all_of(from.begin(), from.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  auto file = facts_.descriptors.find(std::stoi(std::string(from)));
  if (file == facts_.descriptors.end()) return;
  const std::string name = file->second;
  facts_.descriptors.insert_or_assign(to, name);
}

// The names of the file a word that a command writes to names: the word's
// values as the text gives them; where it does not show them, the last
// part of the path it shows, or a name not shown (kUnshownName).
std::vector<std::string> Rating::written_names(int id, const SimpleCommand& command, const ShWord& word) {
  if (is_literal_word(word.raw)) return {word.value};
  const TextPlace at = place(id, word, state_.place_of(id, command.text));
  auto values = read_word_texts(word.raw, at, state_);
  if (values) return std::move(*values);
  const std::string file = unshown_file(word.raw);
  if (file != any_path().value) return {file};
  // The end of the name where each value shows it ("build-$(date).log"):
  // the file is one of that end, unless some value shows none.
  constexpr std::size_t kMaxNamePatterns = 8;
  const auto parts = read_word_values(word.raw, at, state_);
  if (!parts || parts->empty() || parts->size() > kMaxNamePatterns) return {std::string(kUnshownName)};
  std::vector<std::string> out;
  for (const auto& value : *parts) {
    const std::string_view name = program_name(value);
    const auto unknown = name.rfind(kUnknownPiece);
    const std::string_view end = unknown == std::string_view::npos ? name : name.substr(unknown + 1);
    if (end.empty() || end.find_first_of("*?[") != std::string_view::npos) return {std::string(kUnshownName)};
    out.push_back(unknown == std::string_view::npos ? std::string(name)
                                                    : std::string(kUnknownPiece) + std::string(end));
  }
  return out;
}

// Records what one command does to the shell state and the files and
// connections of the text.
void Rating::note_command(int id, const SimpleCommand& command, int depth, TextPlace origin) {
  const auto& words = command.words;
  for (const auto& redirect : command.redirects) {
    if (names_network_socket(redirect.target.value)) facts_.network = true;
  }
  std::size_t i = 0;
  while (i < words.size() && is_reserved_prefix(words[i].value)) ++i;
  if (i + 1 < words.size() && (words[i].value == "for" || words[i].value == "select")) {
    note_for_list(id, command, i, origin);
    return;
  }
  Unwrapped unwrapped = unwrap(words);
  const std::size_t at = unwrapped.at;
  if (!note_prefix_assignments(id, command, i, at, origin)) return;
  note_written(id, command, at);
  if (at >= words.size() || !is_literal_command_word(words[at].raw)) return;
  const ProgramInfo& info = program_info(words[at].value);
  if (info.fetcher) facts_.network = true;
  if (info.lower == "cp" || info.lower == "mv" || info.lower == "ln" || info.lower == "install")
    note_copies(id, command, at);
  if (sets_pattern_options(info.lower, std::span<const ShWord>(words).subspan(at + 1)))
    state_.change_patterns();
  if (!info.changes_state) return;
  const std::string& lower = info.lower;
  const std::span<const ShWord> args = std::span<const ShWord>(words).subspan(at + 1);
  const TextPlace here = place(id, words[at], origin);
  using Note = void (Rating::*)(const BuiltinCall&);
  static const std::unordered_map<std::string_view, Note> notes = {
      {"export", &Rating::note_declaration},
      {"readonly", &Rating::note_declaration},
      {"declare", &Rating::note_declaration},
      {"typeset", &Rating::note_declaration},
      {"local", &Rating::note_declaration},
      {"read", &Rating::note_read},
      {"mapfile", &Rating::note_read},
      {"readarray", &Rating::note_read},
      {"printf", &Rating::note_printf_assignment},
      {"getopts", &Rating::note_getopts},
      {"unset", &Rating::note_unset},
      {"set", &Rating::note_set},
      {"shift", &Rating::note_shift},
      {"cd", &Rating::note_directory_names},
      {"pushd", &Rating::note_directory_names},
      {"popd", &Rating::note_directory_names},
      {"coproc", &Rating::note_coproc},
      {"alias", &Rating::note_alias},
      {"hash", &Rating::note_hash},
      {"enable", &Rating::note_enable},
      {"trap", &Rating::note_trap},
      {"eval", &Rating::note_eval},
      {".", &Rating::note_source},
      {"source", &Rating::note_source},
  };
  auto note = notes.find(lower);
  if (note == notes.end()) return;
  const BuiltinCall call{id, command, args, here, origin, depth, lower};
  (this->*note->second)(call);
}

// for and select: the name holds one of the fields the words of the list
// expand to (split and matched as the shell does) in the body, and the
// last one after it.
void Rating::note_for_list(int id, const SimpleCommand& command, std::size_t at, TextPlace origin) {
  const auto& words = command.words;
  const ShWord& name = words[at + 1];
  if (at + 2 < words.size() && words[at + 2].value == "in") {
    for (std::size_t k = at + 3; k < words.size(); ++k) {
      state_.assign(name.value, words[k].raw, place(id, words[k], origin), command.straight, false, true);
    }
  } else if (at + 2 >= words.size() || words[at + 2].value == "do") {
    // Without a list it goes through the positional parameters.
    state_.assign(name.value, "\"$@\"", place(id, name, origin), command.straight, false, true);
  } else {
    state_.taint(name.value);
  }
}

// Assignments in front of the program (and env's), words[from…at): only
// those of a command of assignments alone stay once it ends. False after an
// array, whose elements are the words up to the ")" that ended the command.
bool Rating::note_prefix_assignments(int id, const SimpleCommand& command, std::size_t from, std::size_t at,
                                     TextPlace origin) {
  const auto& words = command.words;
  for (std::size_t k = from; k < std::min(at, words.size()); ++k) {
    if (!is_assignment(words[k].raw)) continue;
    std::string_view raw = words[k].raw;
    std::string_view value = raw.substr(raw.find('=') + 1);
    if (value.starts_with('(')) {
      // An array ("a=(rm ls)"): the name is unknown, and may hold each of
      // its elements.
      std::string_view name = assignment_name(raw);
      state_.taint(name);
      if (value.size() > 1) state_.assign(name, value.substr(1), place(id, words[k], origin), false);
      for (std::size_t e = k + 1; e < words.size(); ++e) {
        state_.assign(name, words[e].raw, place(id, words[e], origin), false);
      }
      return false;
    }
    note_assignment(raw, place(id, words[k], origin), command.straight && at >= words.size(),
                    command.in_loop);
  }
  return true;
}

// A name given to a builtin as a word: none, with every name tainted, when
// it is not literal.
std::optional<std::string_view> Rating::literal_name(const ShWord& word) {
  if (!is_literal_word(word.raw)) {
    state_.taint_all();
    return std::nullopt;
  }
  return word.value;
}

// export, readonly, declare, typeset and local: the assignments they make and the
// attributes that change what later assignments store.
void Rating::note_declaration(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  // Attributes other than export and read-only change what a later
  // assignment stores (-l, -u, -i), make arrays or make the name
  // another's (-n).
  bool changes = false;
  for (const auto& arg : args) {
    std::string_view value = arg.value;
    if (value.size() > 1 && (value[0] == '-' || value[0] == '+') && is_literal_word(arg.raw)) {
      if (value.find('n', 1) != std::string_view::npos) state_.taint_all();
      if (value.find_first_not_of("xrgpfF", 1) != std::string_view::npos) changes = true;
      continue;
    }
    if (is_assignment(arg.raw)) {
      if (changes) {
        state_.taint(assignment_name(arg.raw));
      } else {
        note_assignment(arg.raw, place(id, arg, origin), command.straight, command.in_loop);
      }
    } else if (!is_literal_word(arg.raw)) {
      state_.taint_all();
    } else if (is_assignment(value)) {
      // A quoted assignment ("x=rm") assigns as well.
      if (changes) {
        state_.taint(assignment_name(value));
      } else {
        auto eq = value.find('=');
        std::string quoted =
            std::string(value.substr(0, eq + 1)) + text::sh_single_quoted(value.substr(eq + 1));
        note_assignment(keep(std::move(quoted)), place(id, arg, origin), command.straight, command.in_loop);
      }
    } else if (changes) {
      state_.taint(value);
    }
  }
}

// read, mapfile and readarray: names set from input (a here-string shows it).
void Rating::note_read(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  const bool read = lower == "read";
  auto parsed = parse_arguments(args, read ? OptionSpec{"adinNptu", {}} : OptionSpec{"dnOsuCc", {}});
  std::vector<std::string_view> names;
  for (const auto& option : parsed.options) {
    if (read && option.name == "a") names.push_back(option.value);
  }
  for (const ShWord* operand : parsed.operands) {
    if (auto name = literal_name(*operand)) names.push_back(*name);
  }
  if (names.empty()) names.push_back(read ? "REPLY" : "MAPFILE");
  // A here-string is the input: each name gets a part of it, here all of
  // it, besides what the reader cannot tell.
  std::optional<std::string_view> input;
  for (const auto& redirect : command.redirects) {
    if (redirect.op == "<<<") input = redirect.target.raw;
  }
  for (auto name : names) {
    state_.assign(name, std::nullopt, here, false, true);
    if (input) state_.assign(name, input, here, false, true);
  }
}

// printf -v: the name set to what it prints, where the text shows it.
void Rating::note_printf_assignment(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  auto parsed = parse_arguments(args, OptionSpec{"v", {}}, false);
  for (const auto& option : parsed.options) {
    if (option.name != "v") continue;
    auto operand = std::find_if(args.begin(), args.end(), [&](const ShWord& w) {
      return w.value == option.value || w.value == "-v" + std::string(option.value);
    });
    if (operand != args.end() && !is_literal_word(operand->raw)) {
      state_.taint_all();
      continue;
    }
    // The value is what it prints: a format without conversions, or one
    // argument through "%s"; other formats are not followed.
    std::string_view name = option.value.substr(0, option.value.find('['));
    state_.taint(name);
    const auto& operands = parsed.operands;
    if (operands.empty()) continue;
    std::string_view format = operands[0]->value;
    if (format.find_first_of("%\\") == std::string_view::npos) {
      state_.assign(name, operands[0]->raw, here, false);
    } else if (format == "%s" && operands.size() == 2) {
      state_.assign(name, operands[1]->raw, here, false);
    }
  }
}

// getopts: the name it sets is unknown.
void Rating::note_getopts(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  if (args.size() >= 2) {
    if (auto name = literal_name(args[1])) state_.taint(*name);
  }
}

// unset: the names lose the values the text gave them.
void Rating::note_unset(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  for (const auto& arg : args) {
    if (arg.value.starts_with('-')) continue;
    if (auto name = literal_name(arg)) state_.taint(*name);
  }
}

std::optional<std::string> with_implicit_lists(std::string_view text);

// set: new positional parameters, read into the rest of the text.
void Rating::note_set(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  // Operands (or "--") set new positional parameters: the rest of the
  // text is read again with them written out.
  std::size_t k = 0;
  bool sets = false;
  while (k < args.size()) {
    std::string_view word = args[k].value;
    if (word == "--") {
      sets = true;
      ++k;
      break;
    }
    if (word.size() > 1 && (word[0] == '-' || word[0] == '+')) {
      k += (word == "-o" || word == "+o") ? 2 : 1;
      continue;
    }
    if (word == "-" || word == "+") {
      ++k;
      continue;
    }
    sets = true;
    break;
  }
  std::string_view text = state_.text(id);
  TextPlace at_command = state_.place_of(id, command.text);
  std::size_t end = at_command.offset + command.text.size();
  bool in_text = end <= text.size() && command.text.data() == text.data() + at_command.offset;
  if (sets && !in_text) state_.positional_unknown();
  // Parameters that may run as a builtin that sets or shifts them again
  // ("set -- set -- …; "$@"; "$@"") are not followed.
  if (sets && std::any_of(args.begin() + static_cast<std::ptrdiff_t>(std::min(k, args.size())), args.end(),
                          [&](const ShWord& w) {
                            return !is_literal_word(w.raw) || program_info(w.value).changes_state;
                          })) {
    state_.positional_unknown();
  }
  std::vector<ShWord> positional = {ShWord{"sh", "sh", false}};
  positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(k, args.size())),
                    args.end());
  auto same_words = [&](const std::vector<ShWord>& known) {
    return std::equal(known.begin(), known.end(), positional.begin(), positional.end(),
                      [](const ShWord& a, const ShWord& b) { return a.raw == b.raw; });
  };
  if (sets && std::none_of(positional_sets_.begin(), positional_sets_.end(), same_words)) {
    if (positional_sets_.size() < kMaxPositionalSets) {
      positional_sets_.push_back(positional);
      changed();
    } else {
      state_.positional_unknown();
    }
  }
  // (A for loop without a list goes through the parameters.)
  const auto listed = in_text ? with_implicit_lists(text.substr(end)) : std::nullopt;
  const std::string_view after = listed ? std::string_view(*listed) : in_text ? text.substr(end) : "";
  if (sets && in_text && has_positional(after)) {
    if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(text.size() - end) + kStepsPerCall)) {
      give_up();
      return;
    }
    for (const auto& rest : positional_texts(after, positional)) {
      if (rest == text.substr(end)) continue;
      int rest_id = register_text(rest, here, false, depth + 1);
      auto& also = texts_[static_cast<std::size_t>(id)].also_rated;
      if (std::find(also.begin(), also.end(), rest_id) == also.end()) also.push_back(rest_id);
    }
  }
}

// shift: the positional parameters are not followed.
void Rating::note_shift(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  state_.positional_unknown();
}

// cd, pushd and popd: the names that hold folders change.
void Rating::note_directory_names(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  for (std::string_view name : {"PWD", "OLDPWD", "DIRSTACK"}) state_.taint(name);
}

// coproc: the names it sets.
void Rating::note_coproc(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  state_.taint("COPROC");
  if (!args.empty()) state_.taint(args[0].value);
}

// alias: the names that stand for other texts.
void Rating::note_alias(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  for (const auto& arg : args) {
    if (!is_literal_word(arg.raw)) {
      state_.commands_unknown(here);
      continue;
    }
    auto eq = arg.value.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    state_.alias(arg.value.substr(0, eq), keep(arg.value.substr(eq + 1)));
  }
}

// hash -p: names that run another program. Of several -p options the last
// one counts, for every name.
void Rating::note_hash(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  auto parsed = parse_arguments(args, OptionSpec{"pt", {}});
  const auto path = std::find_if(parsed.options.rbegin(), parsed.options.rend(),
                                 [](const ParsedArguments::Option& option) { return option.name == "p"; });
  if (path == parsed.options.rend()) return;
  if (!std::all_of(args.begin(), args.end(), [](const ShWord& w) { return is_literal_word(w.raw); })) {
    state_.commands_unknown(here);
    return;
  }
  const std::string_view program = keep(text::sh_single_quoted(path->value));
  for (const ShWord* operand : parsed.operands) state_.alias(operand->value, program);
}

// enable -f: builtins loaded from a file may be any command.
void Rating::note_enable(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  if (std::any_of(args.begin(), args.end(), [](const ShWord& w) { return cluster_has(w.value, 'f'); })) {
    state_.commands_unknown(here);
  }
}

// trap: the action, which runs in this shell at any point.
void Rating::note_trap(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  if (args.empty()) return;
  // The action runs in this shell when the signal comes, which may be
  // at any point.
  std::size_t first = args[0].value == "--" ? 1 : 0;
  if (first < args.size() && !args[first].value.starts_with('-')) {
    if (!is_literal_word(args[first].raw)) {
      state_.taint_all();
      state_.commands_unknown(here);
    } else {
      register_text(args[first].value, here, false, depth + 1);
    }
  }
}

// eval: the text it runs in this shell, as far as the text shows it.
void Rating::note_eval(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  if (args.empty()) return;
  std::string joined;
  bool literal = true;
  for (const auto& arg : args) {
    literal = literal && is_literal_word(arg.raw);
    if (!joined.empty()) joined.push_back(' ');
    joined += arg.value;
  }
  if (literal) {
    register_text(joined, here, false, depth + 1);
  } else {
    // The texts it may run, as far as the text shows them.
    std::vector<std::string> texts = {""};
    for (const auto& arg : args) {
      auto values = read_word_texts(arg.raw, place(id, arg, origin), state_);
      if (!values) {
        texts.clear();
        break;
      }
      std::vector<std::string> next;
      for (const auto& text : texts) {
        for (const auto& value : *values) next.push_back(text.empty() ? value : text + " " + value);
      }
      if (next.size() > kMaxEvalTexts) {
        texts.clear();
        break;
      }
      texts = std::move(next);
    }
    if (texts.empty()) {
      // Text the reader cannot see may set anything; unless it is the
      // output of a program the text does not choose ("$(ssh-agent
      // -s)"), it may also make any later command another.
      state_.taint_all();
      if (!evals_unsteered_output(args)) state_.commands_unknown(here);
    }
    for (const auto& text : texts) register_text(text, here, false, depth + 1);
  }
}

// . and source: the file's commands run in this shell.
void Rating::note_source(const BuiltinCall& call) {
  auto [id, command, args, here, origin, depth, lower] = call;
  if (args.empty()) return;
  // The file's commands run in this shell. A file the text wrote is read
  // as what it wrote, and a process substitution of echo or printf as
  // what they print. Another file may set any variable, as may the
  // output of another program; output the text chooses may also make
  // any later command another.
  const ShWord& file = args[0];
  bool known = false;
  if (file.process_substitution) {
    std::string_view inner = file.value;
    inner.remove_prefix(std::min<std::size_t>(2, inner.size()));
    if (inner.ends_with(')')) inner.remove_suffix(1);
    auto values = read_word_texts("$(" + std::string(inner) + ")", here, state_);
    const auto passed = values ? std::nullopt : passed_files(inner);
    if (values) {
      for (const auto& text : *values) register_text(text, here, false, depth + 1);
      known = true;
    } else if (passed && passed->exact) {
      // cat of files the text wrote, behind any wrappers: their content.
      for (const auto& name : passed->files) {
        for (auto number : facts_.files.named(name)) {
          const WrittenFile& written = facts_.files.at(number);
          if (written.fetched || !written.content) {
            state_.commands_unknown(here);
            continue;
          }
          register_text(*written.content, here, false, depth + 1);
        }
      }
      known = true;
    } else if (passed || !own_output(inner)) {
      state_.commands_unknown(here);
    }
  } else if (file_readings_ < kMaxFileReadings) {
    for (auto number : facts_.files.named(file.value)) {
      const WrittenFile& written = facts_.files.at(number);
      if (written.fetched) continue;
      if (!written.content || ++file_readings_ > kMaxFileReadings) {
        state_.commands_unknown(here);
        continue;
      }
      register_text(*written.content, here, false, depth + 1);
      known = true;
    }
  } else {
    // More files read than are followed: what this one runs is unknown.
    state_.commands_unknown(here);
  }
  if (!known) state_.taint_all();
}

void Rating::note_assignment(std::string_view raw, TextPlace place, bool straight, bool in_loop) {
  auto eq = raw.find('=');
  std::string_view name = assignment_name(raw);
  std::string_view value = raw.substr(eq + 1);
  if (in_loop) note_loop_assignment(name, raw[eq - 1] == '+' ? raw : value, place);
  if (name == "PATH") facts_.path_assigned = true;
  if (name == "BASHOPTS") state_.change_patterns();
  if (name == "ENV" || name == "BASH_ENV") facts_.shell_environment = true;
  if (value.starts_with('(')) {
    // An array: what it holds is not followed.
    state_.taint(name);
    return;
  }
  if (eq > 0 && raw[eq - 1] == '+') {
    // Appends to the value it had.
    state_.assign(name, keep("${" + std::string(name) + "}" + std::string(value)), place, false);
    return;
  }
  bool element = raw.substr(0, eq).find('[') != std::string_view::npos;
  state_.assign(name, value, place, straight && !element);
  // A value that holds a command substitution as text runs it where bash
  // evaluates the value as arithmetic ("$((x))", "a[x]") or eval reads it.
  if (value.find("$(") != std::string_view::npos || value.find('`') != std::string_view::npos) {
    if (auto texts = read_word_values(value, place, state_)) {
      for (const auto& text : *texts) {
        if (text.find("$(") == std::string::npos && text.find('`') == std::string::npos) continue;
        int text_id =
            register_text(text, place, false, texts_[static_cast<std::size_t>(place.text)].depth + 1);
        auto& also = texts_[static_cast<std::size_t>(place.text)].also_rated;
        if (std::find(also.begin(), also.end(), text_id) == also.end()) also.push_back(text_id);
      }
    }
  }
}

namespace {

// Whether `text` names the variable `name` anywhere ("$d", "${d%/*}",
// "$((d+1))", "$(dirname "$d")"): the name as a word of its own.
bool mentions_name(std::string_view text, std::string_view name) {
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || !name_char(text[at - 1])) && (end >= text.size() || !name_char(text[end]))) return true;
  }
  return false;
}

}  // namespace

// An assignment in a loop whose value is made from the value the name had
// before ("d=${d%/*}", "i=$((i+1))", "d=$(dirname "$d")"), directly or
// through another name the loops assign: the value it leaves after the
// rounds the loop runs is not read (unknown).
void Rating::note_loop_assignment(std::string_view name, std::string_view value, TextPlace place) {
  if (value.find_first_of("$`") == std::string_view::npos) return;
  auto& values = loop_values_[std::string(name)];
  if (std::find(values.begin(), values.end(), value) != values.end()) return;
  values.push_back(value);
  bool cycles = mentions_name(value, name);
  for (const auto& [other, others] : loop_values_) {
    if (cycles) break;
    if (!budget_.spend(static_cast<std::int64_t>(others.size()) + 1)) {
      cycles = true;
      break;
    }
    if (other == name || !mentions_name(value, other)) continue;
    cycles =
        std::any_of(others.begin(), others.end(), [&](std::string_view v) { return mentions_name(v, name); });
    if (cycles) state_.assign(other, std::nullopt, place, false);
  }
  if (cycles) state_.assign(name, std::nullopt, place, false);
}

// The positional parameters that the words of a call (a function's, the
// words after a shell's -c text) give: each word as the fields it
// expands to, one list for each way they read. A word whose fields the
// text does not show stands for parameters the reader does not follow,
// and so do the words after one that may split into more fields than it
// shows. Words that expand to themselves are given as they are.
// The characters besides the blanks that IFS may hold somewhere in the
// text ("IFS=:", "local IFS=,"), at which an unquoted expansion of a
// positional parameter may split into fields.
std::string Rating::ifs_separators() {
  std::string out;
  for (std::string_view value : variable_values("IFS")) {
    // Values past those read, or that the text does not show ("IFS=$(cat
    // s)"), may hold any separator: those that split paths and lists stand
    // for them.
    if (value == kUnreadValues || value.find(kUnknownPiece) != std::string_view::npos) value = "/:,;=.-_";
    for (const char c : value) {
      if (c != ' ' && c != '\t' && c != '\n' && kUnknownPiece.find(c) == std::string_view::npos &&
          out.find(c) == std::string::npos)
        out.push_back(c);
    }
  }
  return out;
}

// Whether a command substitution's text prints its program's own output
// (see output_outside_text), and that program is no function or alias of
// the text, nor, where the text sets PATH, a file it wrote under the
// program's name.
bool Rating::own_output(std::string_view inner) {
  if (!output_outside_text(inner)) return false;
  const auto tokens = tokenize_sh(inner);
  const auto& words = tokens.commands.front().words;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& name = words[k].value;
    if (state_.defines_command(name)) return false;
    if (facts_.path_assigned && !facts_.files.named(name).empty()) return false;
  }
  return true;
}

// How a text changes its own positional parameters, as far as its commands
// show: whether it shifts or sets them (shift, set with operands or "--",
// getopts, which moves OPTIND over them), and where the first set that
// gives new ones ends.
struct PositionalChanges {
  bool any = false;
  std::optional<std::size_t> first_set_end;
};
PositionalChanges positional_changes(std::string_view text) {
  PositionalChanges out;
  if (text.find("shift") == std::string_view::npos && text.find("set") == std::string_view::npos &&
      text.find("getopts") == std::string_view::npos) {
    return out;
  }
  const ShTokens tokens = tokenize_sh(text);
  for (const auto& command : tokens.commands) {
    const auto& words = command.words;
    std::size_t at = 0;
    while (at < words.size() && (is_reserved_prefix(words[at].value) || is_assignment(words[at].raw))) ++at;
    if (at >= words.size()) continue;
    const std::string_view name = words[at].value;
    if (name == "shift" || name == "getopts") {
      out.any = true;
      continue;
    }
    if (name != "set") continue;
    for (std::size_t k = at + 1; k < words.size(); ++k) {
      const std::string_view word = words[k].value;
      if (word == "-o" || word == "+o") {
        ++k;
        continue;
      }
      if (word != "--" && word.size() > 1 && (word[0] == '-' || word[0] == '+')) continue;
      if (word == "-" || word == "+") continue;
      out.any = true;
      const char* end = command.text.data() + command.text.size();
      if (!out.first_set_end && end >= text.data() && end <= text.data() + text.size()) {
        out.first_set_end = static_cast<std::size_t>(end - text.data());
      }
      break;
    }
  }
  return out;
}

// `text` with each for loop that names no list ("for a; do", "for a do")
// given the list it takes, "$@"; none when it has no such loop.
std::optional<std::string> with_implicit_lists(std::string_view text) {
  if (text.find("for") == std::string_view::npos) return std::nullopt;
  auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find("for"); at != std::string_view::npos; at = text.find("for", at + 3)) {
    if (at > 0 && std::string_view(" \t\n;&|({").find(text[at - 1]) == std::string_view::npos) continue;
    std::size_t k = at + 3;
    if (k >= text.size() || (text[k] != ' ' && text[k] != '\t')) continue;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    const std::size_t name = k;
    while (k < text.size() && is_name(text[k])) ++k;
    if (k == name) continue;
    const std::size_t name_end = k;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    const bool ends = k < text.size() && (text[k] == ';' || text[k] == '\n');
    const bool does = text.substr(k).starts_with("do") && (k + 2 >= text.size() || !is_name(text[k + 2]));
    if (!ends && !does) continue;
    out.append(text.substr(copied, name_end - copied)).append(" in \"$@\"");
    if (does) out.append(";");
    copied = name_end;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// `text` with its positional parameters that eval would expand written
// as expansions where they stand: "\$1" read as "$1", and a single-quoted
// part that names one ('rm -r $1') read as double-quoted. What eval runs
// of them is the parameter.
std::optional<std::string> positional_unescaped(std::string_view text) {
  if (text.find("eval") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool any = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '$' &&
        has_positional(text.substr(i + 1, 3))) {
      any = true;
      continue;
    }
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == '\'' && !quoted) {
      const std::size_t end = text.find('\'', i + 1);
      const std::string_view inside = text.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
      if (end != std::string_view::npos && has_positional(inside) &&
          inside.find_first_of("\"\\`") == std::string_view::npos) {
        out.append("\"").append(inside).append("\"");
        any = true;
        i = end;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!any) return std::nullopt;
  return out;
}

// The texts of `text` (a function's body, a trap's action, the rest of a
// text after set) with its positional parameters as `fields` give them
// (the first is $0). Where the text shifts or sets them itself, which the
// writing out does not follow, each parameter it uses may be any of the
// given ones: it is also written with each of them standing for every
// parameter; and the part after its first set is also kept as written,
// so that the reading of that set gives it the parameters it sets.
// `any_order`: the parameters may have been shifted before the text runs
// (a trap's action at the exit).
std::vector<std::string> Rating::positional_texts(std::string_view text, std::span<const ShWord> fields,
                                                  bool any_order) {
  constexpr std::size_t kMaxEachParameter = 16;
  const std::string separators = ifs_separators();
  std::vector<std::string> out;
  auto add = [&](std::string written) {
    if (std::find(out.begin(), out.end(), written) == out.end()) out.push_back(std::move(written));
  };
  const auto unescaped = positional_unescaped(text);
  std::vector<std::string_view> versions = {text};
  if (unescaped) versions.push_back(*unescaped);
  for (const std::string_view version : versions) {
    for (auto& written : with_positional(version, fields, separators)) add(std::move(written));
    const PositionalChanges changes = positional_changes(version);
    if (!changes.any && !any_order) continue;
    if (fields.size() > 1) {
      std::vector<std::string_view> seen;
      for (std::size_t j = 1; j < fields.size() && seen.size() < kMaxEachParameter; ++j) {
        if (std::find(seen.begin(), seen.end(), fields[j].raw) != seen.end()) continue;
        seen.push_back(fields[j].raw);
        std::vector<ShWord> each(fields.size(), fields[j]);
        each[0] = fields[0];
        for (auto& written : with_positional(version, each, separators)) add(std::move(written));
      }
    }
    if (changes.first_set_end) {
      const std::size_t end = *changes.first_set_end;
      for (auto& written : with_positional(version.substr(0, end), fields, separators)) {
        add(written.append(version.substr(end)));
      }
    }
  }
  return out;
}

std::vector<std::vector<ShWord>> Rating::call_fields(int id, std::span<const ShWord> words,
                                                     TextPlace origin) {
  constexpr std::size_t kMaxCallReadings = 8;
  std::vector<std::vector<ShWord>> lists = {{}};
  const ShWord unknown{kUnknownWord, std::string(kUnknownWord), false};
  for (std::size_t k = 0; k < words.size(); ++k) {
    const ShWord& word = words[k];
    // Only an unquoted expansion or pattern may make more or other fields.
    bool splits = false;
    bool quoted = false;
    for (std::size_t i = 0; i < word.raw.size() && !splits; ++i) {
      const char c = word.raw[i];
      if (c == '\\') {
        ++i;
      } else if (!quoted && c == '\'') {
        i = std::min(word.raw.find('\'', i + 1), word.raw.size());
      } else if (c == '"') {
        quoted = !quoted;
      } else {
        splits = (!quoted && std::string_view("$`*?[").find(c) != std::string_view::npos);
      }
    }
    if (k == 0 || is_literal_word(word.raw)) {
      for (auto& list : lists) list.push_back(word);
      continue;
    }
    const auto read = read_argument_word(word.raw, place(id, word, origin), state_);
    // A quoted word is one field: read again where it is used unless its
    // value is known.
    if (!splits && (read.too_deep || read.ways.size() != 1 || read.ways[0].size() != 1 || read.unknown)) {
      for (auto& list : lists) list.push_back(word);
      continue;
    }
    const bool shown =
        !read.too_deep && !read.ways.empty() && lists.size() * read.ways.size() <= kMaxCallReadings;
    if (!shown || read.split_unknown) {
      for (auto& list : lists) list.push_back(unknown);
      if (!shown) continue;
      break;  // the numbers of the parameters after it are not known
    }
    std::vector<std::vector<ShWord>> next;
    for (const auto& list : lists) {
      for (const auto& fields : read.ways) {
        auto& longer = next.emplace_back(list);
        for (const auto& field : fields) {
          if (field.text.find(kUnknownPiece) != std::string::npos) {
            // A word of one field, part of which the text does not show,
            // is read again where it is used.
            longer.push_back(read.ways.size() == 1 && fields.size() == 1 ? word : unknown);
            continue;
          }
          // A pattern stays one, as the shell would match it.
          std::string raw;
          for (char c : field.text) {
            if (!field.pattern || (!std::isalnum(static_cast<unsigned char>(c)) &&
                                   std::string_view("*?[]/._-").find(c) == std::string_view::npos)) {
              raw.push_back('\\');
            }
            raw.push_back(c);
          }
          if (!field.pattern) raw = text::sh_single_quoted(field.text);
          longer.push_back(ShWord{keep(std::move(raw)), field.text, false});
        }
      }
    }
    lists = std::move(next);
  }
  return lists;
}

// What echo or printf at `at` of a command prints, as the text shows it
// (an unknown piece standing for what it does not); none for another
// program or more readings than kMaxEvalTexts. echo's text is read both
// as it is and with its backslash escapes decoded (bash's echo -e, dash's
// echo), with the line feed it ends in unless -n (or "\c") drops it;
// printf's through its format (see printf_output).
std::optional<std::vector<std::string>> Rating::printed_texts(int id, const SimpleCommand& command,
                                                              std::size_t at) {
  if (at >= command.words.size()) return std::nullopt;
  const auto& words = command.words;
  auto lower = lower_program_name(words[at].value);
  if (lower != "echo" && lower != "printf") return std::nullopt;
  std::size_t first = at + 1;
  bool line_feed = true;
  if (lower == "echo") {
    for (; first < words.size() && words[first].value.size() > 1 && words[first].value[0] == '-' &&
           words[first].value.find_first_not_of("neE", 1) == std::string::npos;
         ++first) {
      if (words[first].value.find('n') != std::string::npos) line_feed = false;
    }
  } else {
    if (first < words.size() && words[first].value == "--") ++first;
    // printf -v assigns what it prints (note_printf_assignment).
    if (first >= words.size() || words[first].value.starts_with('-')) return std::nullopt;
  }
  // The values of the words, each way they may read.
  std::vector<std::vector<std::string>> ways = {{}};
  for (std::size_t k = first; k < words.size(); ++k) {
    const ShWord& word = words[k];
    auto values = read_word_values(word.raw, place(id, word, state_.place_of(id, command.text)), state_);
    if (!values || values->empty()) return std::nullopt;
    if (ways.size() * values->size() > kMaxEvalTexts) return std::nullopt;
    // Each way is copied only when a word may read in more than one way,
    // which the limit allows a few times at most.
    const std::size_t before = ways.size();
    ways.reserve(before * values->size());
    for (std::size_t v = 1; v < values->size(); ++v) {
      for (std::size_t w = 0; w < before; ++w) {
        ways.push_back(ways[w]);
        ways.back().push_back((*values)[v]);
      }
    }
    for (std::size_t w = 0; w < before; ++w) ways[w].push_back(values->front());
  }
  std::vector<std::string> texts;
  auto add = [&](std::string text) {
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  };
  for (const auto& way : ways) {
    if (lower == "printf") {
      auto printed = printf_output(way.front(), std::span<const std::string>(way).subspan(1), budget_);
      if (!printed) return std::nullopt;
      add(std::move(*printed));
      continue;
    }
    std::string joined;
    for (const auto& value : way) joined.append(joined.empty() ? "" : " ").append(value);
    if (joined.find('\\') != std::string::npos) {
      bool ended = false;
      std::string decoded = echo_escapes(joined, ended);
      if (line_feed && !ended) decoded.push_back('\n');
      add(std::move(decoded));
    }
    if (line_feed) joined.push_back('\n');
    add(std::move(joined));
  }
  return texts;
}

// What a command writes to its standard output, as far as the text shows
// it: what echo and printf print, and what cat (of its input alone) and tee
// pass on from their input, a here-document, a here-string or the output
// of the command before them in a pipe (which a fetching program makes
// `fetched`).
Rating::Output Rating::output_texts(int id, const SimpleCommand& command, std::size_t at) {
  // The commands of a pipe that pass their input on share its output:
  // each is looked at once (by where its text starts).
  std::vector<const char*> walked;
  auto done = [&](Output out) {
    for (const char* place : walked) outputs_.emplace(std::make_tuple(id, place, state_.version()), out);
    return out;
  };
  Output out;
  const SimpleCommand* current = &command;
  std::size_t program = at;
  while (budget_.spend(kStepsPerCall / 8)) {
    if (current != &command) {
      auto known = outputs_.find({id, current->text.data(), state_.version()});
      if (known != outputs_.end()) return done(known->second);
      walked.push_back(current->text.data());
    }
    if (auto printed = printed_texts(id, *current, program)) {
      out.texts = std::move(*printed);
      return done(std::move(out));
    }
    if (program >= current->words.size()) return done(std::move(out));
    const auto& info = program_info(current->words[program].value);
    if (info.fetcher) {
      out.fetched = true;
      return done(std::move(out));
    }
    const auto args = std::span<const ShWord>(current->words).subspan(program + 1);
    const bool passes_input =
        info.lower == "tee" ||
        (info.lower == "cat" && std::all_of(args.begin(), args.end(), [](const ShWord& w) {
           return w.value == "-" ||
                  (is_option(w.value) && w.value.find_first_not_of("-u") == std::string::npos);
         }));
    if (!passes_input) return done(std::move(out));
    if (std::any_of(current->redirects.begin(), current->redirects.end(),
                    [](const ShRedirect& r) { return r.op == "<<" || r.op == "<<-" || r.op == "<<<"; })) {
      if (auto input = given_input(state_.text(id), *current, budget_))
        out.texts.push_back(std::move(*input));
      return done(std::move(out));
    }
    if (!current->piped_in) return done(std::move(out));
    current = feeder_of(id, *current);
    if (!current) return done(std::move(out));
    program = unwrap(current->words).at;
  }
  return out;
}

// What a command reads as its standard input, as far as the text shows it:
// a here-document, a here-string or the output of the command before it in
// a pipe.
Rating::Output Rating::input_texts(int id, const SimpleCommand& command) {
  Output out;
  // A here-string with expansions: each text it may expand to (with the
  // line feed it ends in); none when one cannot be told.
  for (const auto& redirect : command.redirects) {
    if (redirect.op != "<<<" || is_literal_word(redirect.target.raw)) continue;
    auto values = read_word_texts(redirect.target.raw,
                                  place(id, redirect.target, state_.place_of(id, command.text)), state_);
    if (!values) return out;
    for (auto& value : *values) out.texts.push_back(std::move(value) + "\n");
    return out;
  }
  if (std::any_of(command.redirects.begin(), command.redirects.end(),
                  [](const ShRedirect& r) { return r.op == "<<" || r.op == "<<-" || r.op == "<<<"; })) {
    if (auto input = given_input(state_.text(id), command, budget_)) out.texts.push_back(std::move(*input));
    return out;
  }
  if (!command.piped_in) return out;
  const SimpleCommand* feeder = feeder_of(id, command);
  return feeder ? output_texts(id, *feeder, unwrap(feeder->words).at) : out;
}

// Files that a command writes through its standard output, as tee's
// operands or as a fetching program's output, with their content where
// the text shows it. Every form of writing a file the text may run later
// goes through here.
void Rating::note_written(int id, const SimpleCommand& command, std::size_t at) {
  // Standard output sent to a file: by ">" and the like, or by "1<>",
  // which opens it for reading and writing.
  auto writes_output = [](const ShRedirect& redirect) {
    bool output = redirect.op == ">" || redirect.op == ">>" || redirect.op == ">|" || redirect.op == "&>" ||
                  redirect.op == "&>>";
    const bool to_output =
        output ? !redirect.fd || *redirect.fd == 1 : redirect.op == "<>" && redirect.fd == 1;
    return to_output && !redirect.target.value.empty() && redirect.target.value != "/dev/null";
  };
  const ProgramInfo* info = at < command.words.size() ? &program_info(command.words[at].value) : nullptr;
  if (info && info->fetcher) {
    std::vector<std::string> fetched_names;
    fetched_files(command, at, fetched_names);
    for (auto& name : fetched_names) {
      if (facts_.files.add({std::move(name), std::nullopt, true}, false, budget_)) changed();
    }
  }
  // tee writes its input to each file it names (-a: after what they hold).
  std::vector<std::pair<std::string_view, bool>> targets;
  if (info && info->lower == "tee") {
    const auto args = std::span<const ShWord>(command.words).subspan(at + 1);
    const auto parsed = parse_arguments(args, OptionSpec{"", {}});
    const bool append = parsed.has_letter('a') || parsed.has_long("--append");
    for (const ShWord* operand : parsed.operands) {
      for (auto& name : written_names(id, command, *operand))
        targets.emplace_back(keep(std::move(name)), append);
    }
  }
  // exec with redirections alone: a descriptor opened on a file for later
  // writes ("exec 3>f"), or the shell's own output sent to a file ("exec
  // >f"), which every later command may write: its content is unknown.
  const bool exec_alone =
      at >= command.words.size() && std::any_of(command.words.begin(), command.words.end(),
                                                [](const ShWord& w) { return w.value == "exec"; });
  for (const auto& redirect : command.redirects) {
    const bool opens =
        redirect.op == ">" || redirect.op == ">>" || redirect.op == ">|" || redirect.op == "<>";
    if (!exec_alone || redirect.target.value.empty()) continue;
    // A copy of a descriptor ("exec 4>&3") writes where that one does.
    if (redirect.op == ">&" && redirect.fd && *redirect.fd != 1) {
      copy_descriptor(*redirect.fd, redirect.target.value);
      continue;
    }
    if (!opens || redirect.target.value == "/dev/null") continue;
    for (const auto& given : written_names(id, command, redirect.target)) {
      const auto descriptor = opened_descriptor(facts_.folder.opened(given));
      if (redirect.fd && *redirect.fd != 1) {
        if (descriptor) {
          copy_descriptor(*redirect.fd, std::to_string(*descriptor));
        } else {
          facts_.descriptors.insert_or_assign(*redirect.fd, std::string(program_name(given)));
        }
      } else if (!descriptor &&
                 facts_.files.add({std::string(program_name(given)), std::nullopt, false}, true, budget_)) {
        changed();
      }
    }
  }
  for (const auto& redirect : command.redirects) {
    if (writes_output(redirect)) {
      for (auto& name : written_names(id, command, redirect.target)) {
        // A path of a descriptor ("/dev/fd/3", "/proc/self/fd/3") writes
        // where that descriptor does.
        if (auto descriptor = opened_descriptor(facts_.folder.opened(name))) {
          auto file = facts_.descriptors.find(*descriptor);
          if (file != facts_.descriptors.end()) targets.emplace_back(keep(file->second), true);
          continue;
        }
        targets.emplace_back(keep(std::move(name)), redirect.op.ends_with(">>"));
      }
    }
    // Output sent to a descriptor that exec opened on a file.
    if (redirect.op == ">&" && (!redirect.fd || *redirect.fd == 1 || *redirect.fd == 2)) {
      const std::string_view target = redirect.target.value;
      if (target.empty() ||
          !std::all_of(target.begin(), target.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      if (target.size() > 4) continue;
      auto file = facts_.descriptors.find(std::stoi(std::string(target)));
      if (file != facts_.descriptors.end()) targets.emplace_back(file->second, true);
    }
  }
  if (targets.empty()) return;
  // The contents it writes: what the text shows of its output (the lines
  // of a here-document are read as commands of the text already), or
  // unknown.
  Output output;
  if (info && info->fetcher) {
    output.fetched = true;
  } else {
    output = output_texts(id, command, at);
  }
  std::vector<std::optional<std::string_view>> contents;
  for (auto& text : output.texts) contents.emplace_back(keep(std::move(text)));
  if (contents.empty()) contents.emplace_back(std::nullopt);
  for (const auto& [target, append] : targets) {
    std::string name(program_name(target));
    if (name.empty() || target == "/dev/null" || target == "-") continue;
    for (const auto& content : contents) {
      if (facts_.files.add({name, content, output.fetched}, append, budget_)) changed();
    }
  }
}

// cp, mv, ln and install: a file the text wrote, copied, moved or linked
// under another name, holds what it held there (ln -s and cp -s make a
// link, which runs the same content). Into a folder the names stay.
void Rating::note_copies(int id, const SimpleCommand& command, std::size_t at) {
  const auto args = std::span<const ShWord>(command.words).subspan(at + 1);
  const bool install = lower_program_name(command.words[at].value) == "install";
  const OptionSpec spec =
      install
          ? OptionSpec{"gmoSt",
                       {"--group", "--mode", "--owner", "--suffix", "--target-directory", "--strip-program"}}
          : OptionSpec{"tS", {"--target-directory", "--suffix"}};
  const auto parsed = parse_arguments(args, spec);
  const bool into_folder = std::any_of(parsed.options.begin(), parsed.options.end(), [](const auto& option) {
    return option.long_form ? long_option_is(option.name, "--target-directory") : option.name == "t";
  });
  const auto& operands = parsed.operands;
  if (into_folder || operands.size() != 2) return;
  const auto destinations = written_names(id, command, *operands.back());
  for (const auto& source : written_names(id, command, *operands.front())) {
    for (const auto& given : destinations) {
      const std::string tidy = tidy_path(given);
      if (given.ends_with('/') || tidy == "." || tidy == ".." || tidy.ends_with("/.") ||
          tidy.ends_with("/.."))
        continue;
      const std::string name(program_name(tidy));
      if (name.empty() || name == program_name(source)) continue;
      for (auto number : facts_.files.named(source)) {
        WrittenFile copy = facts_.files.at(number);
        copy.name = name;
        if (facts_.files.add(std::move(copy), false, budget_)) changed();
      }
    }
  }
}

// cd, pushd and popd: where relative paths point from here on.
void Rating::note_folder(int id, std::string_view lower, std::span<const ShWord> args, TextPlace origin) {
  if (lower == "popd") {
    facts_.folder.change(std::nullopt);
    return;
  }
  const ShWord* target = nullptr;
  for (const auto& arg : args) {
    // pushd +N and -N turn the folder stack, which is not followed.
    if (lower == "pushd" && arg.value.size() > 1 && (arg.value[0] == '+' || arg.value[0] == '-') &&
        std::all_of(arg.value.begin() + 1, arg.value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      facts_.folder.change(std::nullopt);
      return;
    }
    if (arg.value == "--" || (is_option(arg.value) && arg.value != "-")) continue;
    target = &arg;
    break;
  }
  if (!target) {
    facts_.folder.change(std::string_view());
    return;
  }
  auto values = read_word_texts(target->raw, place(id, *target, origin), state_);
  if (!values || values->size() != 1) {
    facts_.folder.change(std::nullopt);
    return;
  }
  // A relative folder is looked for along CDPATH first, where the text
  // sets one ("CDPATH=/; cd home" goes to /home).
  const std::string_view folder = values->front();
  const bool searched = !folder.starts_with('/') && !folder.starts_with('~') && folder != "." &&
                        folder != ".." && !folder.starts_with("./") && !folder.starts_with("../");
  if (searched && (state_.find("CDPATH") || state_.tainted("CDPATH"))) {
    facts_.folder.change(std::nullopt);
    return;
  }
  facts_.folder.change(keep(std::move(values->front())));
}

// ln -s: a link that leads paths through it to its target.
void Rating::note_link(int id, std::span<const ShWord> args, TextPlace origin) {
  auto parsed = parse_arguments(args, OptionSpec{"St", {"--suffix", "--target-directory"}});
  if (!parsed.has_letter('s') && !parsed.has_long("--symbolic")) return;
  if (parsed.operands.empty()) return;
  // The folder the links go into: -t's, or the last operand when there
  // are several targets or it names a folder; none: named as given.
  std::optional<std::string> folder;
  std::size_t targets = parsed.operands.size();
  auto read_one = [&](const ShWord& word) -> std::optional<std::string> {
    auto values = read_word_texts(word.raw, place(id, word, origin), state_);
    if (!values || values->size() != 1) return std::nullopt;
    return std::move(values->front());
  };
  // A link whose place the text does not show makes every path uncertain.
  auto unknown_place = [&] { facts_.folder.links_unknown(); };
  for (const auto& option : parsed.options) {
    if (option.name != "t" && !long_option_is(option.name, "--target-directory")) continue;
    if (option.value.find_first_of("$`") != std::string_view::npos) return unknown_place();
    folder = std::string(option.value);
  }
  if (!folder && targets > 1) {
    auto last = read_one(*parsed.operands.back());
    if (!last) return unknown_place();
    const std::string tidy = tidy_path(*last);
    if (targets > 2 || tidy == "." || tidy == ".." || tidy.ends_with("/.") || tidy.ends_with("/..") ||
        last->ends_with('/')) {
      folder = *last;
    }
    --targets;
  }
  for (std::size_t k = 0; k < targets; ++k) {
    const ShWord& target = *parsed.operands[k];
    auto value = read_one(target);
    std::optional<std::string_view> to;
    if (value) to = keep(std::move(*value));
    // Named as the target's last part ("~" is the home folder's) in the
    // folder, or as the name given.
    std::string name;
    if (!folder && parsed.operands.size() == 2) {
      auto given = read_one(*parsed.operands[1]);
      if (!given) return unknown_place();
      name = std::move(*given);
    } else if (to) {
      auto forms = path_forms(*to);
      name = program_name(forms.empty() ? tidy_path(*to) : forms.back());
      if (folder && !name.empty()) name = *folder + "/" + name;
    } else {
      return unknown_place();
    }
    if (!name.empty()) facts_.folder.link(name, to);
  }
}

// A program whose arguments the text writes through expansions, or whose
// relative paths a cd moved or "..", or a link the text made, lead
// elsewhere: rated with each reading of its arguments that
// the text shows, relative paths resolved from the working folder. A part
// the text does not show stands for each value that makes it worst
// (kStandIns); that reading, and one from a folder the text cannot tell,
// count as high risk at most.
// `word` with the working folder's name in front of an entry below it
// ("$PWD/build") written as "." where the text leaves PWD as the shell
// set it: the entry, relative to the working folder.
ShWord Rating::below_working_folder(const ShWord& word) {
  std::string_view raw = word.raw;
  const bool quoted = raw.starts_with('"');
  if (quoted) raw.remove_prefix(1);
  std::string_view rest;
  for (std::string_view name : {"$PWD/", "${PWD}/"}) {
    if (raw.starts_with(name)) rest = raw.substr(name.size());
  }
  if (rest.empty() || rest.starts_with('.') || rest.starts_with('/') || rest.starts_with('"') ||
      state_.find("PWD") || state_.tainted("PWD")) {
    return word;
  }
  const std::string_view written = keep(std::string(quoted ? "\"./" : "./").append(rest));
  const std::size_t slash = word.value.find('/');
  return ShWord{written, "./" + word.value.substr(slash == std::string::npos ? 0 : slash + 1),
                word.process_substitution};
}

RiskLevel Rating::rate_followed(int id, const SimpleCommand& command, std::size_t at, std::string_view lower,
                                int depth, TextPlace origin) {
  const auto words = std::span<const ShWord>(command.words).subspan(at + 1);
  const bool resolves =
      resolves_paths(lower) && std::any_of(words.begin(), words.end(),
                                           [&](const ShWord& w) { return facts_.folder.redirects(w.value); });
  const bool observed = observed_ && lower == observed_program_;
  if (std::all_of(words.begin(), words.end(), [](const ShWord& w) { return is_literal_word(w.raw); })) {
    if (observed) {
      auto& list = observed_->lists.emplace_back();
      for (const auto& word : words) list.push_back(word.value);
    }
    if (!resolves) return kRiskHarmless;
  }
  // Each word is read and rated again: a quarter of a call apiece.
  if (depth + 1 > kMaxInnerCommands ||
      !budget_.spend(kStepsPerCall / 4 * static_cast<std::int64_t>(words.size() + 4))) {
    return give_up();
  }
  std::vector<std::vector<std::string>> ways = {{}};
  bool split_unknown = false;
  // The words of one command read alike where they are written alike.
  std::unordered_map<std::string_view, std::vector<std::vector<std::string>>> read_words;
  for (const auto& given : words) {
    std::vector<std::vector<std::string>> readings;
    const ShWord word = below_working_folder(given);
    if (is_literal_word(word.raw)) {
      readings.push_back({word.value});
    } else if (auto known = read_words.find(word.raw); known != read_words.end()) {
      readings = known->second;
    } else {
      auto read = read_argument_word(word.raw, place(id, word, origin), state_);
      if (read.too_deep) return give_up();
      split_unknown = split_unknown || read.split_unknown;
      for (auto& way : read.ways) {
        auto& fields = readings.emplace_back();
        for (auto& field : way) fields.push_back(std::move(field.text));
      }
      if (readings.empty()) readings.emplace_back();
      read_words.emplace(word.raw, readings);
    }
    if (!budget_.spend(kStepsPerCall / 8 + static_cast<std::int64_t>(ways.size() * readings.size())))
      return give_up();
    if (readings.size() == 1) {
      // One reading: every way grows in place.
      for (auto& way : ways) way.insert(way.end(), readings[0].begin(), readings[0].end());
      continue;
    }
    std::vector<std::vector<std::string>> next;
    for (const auto& way : ways) {
      for (const auto& reading : readings) {
        if (next.size() >= kMaxArgumentWays) {
          if (observed) observed_->unknown = true;
          return kRiskHigh;
        }
        auto& joined = next.emplace_back(way);
        joined.insert(joined.end(), reading.begin(), reading.end());
      }
    }
    ways = std::move(next);
  }
  if (observed) {
    observed_->unknown = observed_->unknown || split_unknown;
    for (const auto& way : ways) {
      observed_->lists.push_back(way);
      for (const auto& field : way) {
        if (field.find_first_of(std::string(kUnknownPiece) + std::string(kFreshName)) != std::string::npos)
          observed_->unknown = true;
      }
    }
  }
  RiskLevel level = kRiskHarmless;
  for (const auto& way : ways) {
    if (!budget_.spend(kStepsPerCall)) return std::max(level, give_up());
    // The fields with relative paths resolved, and those the text does not
    // show marked.
    bool certain = true;
    bool open = false;
    bool starts = true;  // find's starting points come first
    // (after its options -H, -L, -P, -O and -D); with -H, -L or -follow
    // it follows a starting point that is a link ("find -L h").
    bool find_options = lower == "find";
    const bool follows_links =
        lower == "find" && std::any_of(way.begin(), way.end(), [](const std::string& f) {
          return f == "-H" || f == "-L" || f == "-follow";
        });
    std::vector<std::string> fields;
    // A long list of paths for a program that treats each alike: a plain
    // relative name (no ".", pattern or expansion) names no top folder
    // from any folder, so only the others are read.
    // (A path given twice is read once.)
    const bool skip_plain = way.size() > kMaxListedPaths && lists_paths_alike(lower);
    // The mode or owner that chmod, chown and chgrp take first is kept.
    bool before_paths = lower == "chmod" || lower == "chown" || lower == "chgrp";
    std::unordered_set<std::string_view> seen;
    for (const auto& field : way) {
      const bool keep = before_paths && !field.starts_with('-');
      if (keep) before_paths = false;
      if (skip_plain && !keep &&
          ((!field.empty() && field.find_first_not_of(kPlainNameCharacters) == std::string::npos &&
            field[0] != '-') ||
           !seen.insert(field).second)) {
        continue;
      }
      std::string text = field;
      find_options = find_options && (text == "-H" || text == "-L" || text == "-P" ||
                                      text.starts_with("-O") || text.starts_with("-D"));
      if (lower == "find" && !find_options && (text.starts_with('-') || text == "(" || text == "!"))
        starts = false;
      if (resolves && (lower != "find" || (starts && !find_options)) && text != std::string(kUnknownPiece)) {
        bool resolved = true;
        const std::string given = text;
        text = facts_.folder.resolve(follows_links && !text.ends_with('/') ? text + "/" : text, resolved);
        // Links the text made below a starting point are followed too, to
        // where the text may not show.
        if (follows_links && starts && facts_.folder.leads_through_link(given) &&
            tidy_path(text) == tidy_path(given)) {
          text = "~";
          resolved = false;
        }
        certain = certain && resolved;
      }
      // A path that names what mktemp just made, nothing above or below
      // it, names that new entry alone, wherever its folder is; any other
      // path through it leads where the text does not show.
      if (const auto fresh = text.rfind(kFreshName); fresh != std::string::npos) {
        const std::string_view rest = std::string_view(text).substr(fresh + kFreshName.size());
        if (rest.empty() || rest == "/") {
          text = "tmp.XXXXXXXXXX";
        } else {
          for (auto at = text.find(kFreshName); at != std::string::npos; at = text.find(kFreshName, at))
            text.replace(at, kFreshName.size(), kUnknownPiece);
        }
      }
      if (text == kUnknownPiece) {
        open = true;
      } else if (text.find(kUnknownPiece) != std::string::npos) {
        // A path with a part the text does not show: read without it.
        std::string known;
        for (std::size_t k = 0; k < text.size(); ++k) {
          if (text.compare(k, kUnknownPiece.size(), kUnknownPiece) == 0) {
            k += kUnknownPiece.size() - 1;
          } else {
            known.push_back(text[k]);
          }
        }
        text = std::move(known);
        certain = false;
      }
      fields.push_back(std::move(text));
    }
    std::vector<std::vector<std::string>> variants;
    if (!open) {
      variants.push_back(fields);
    } else {
      certain = false;
      // The first operand of chmod, chown and chgrp is a mode or an owner:
      // what it hides may be an option, not a path.
      const bool mode_first = lower == "chmod" || lower == "chown" || lower == "chgrp";
      std::size_t first_operand = fields.size();
      for (std::size_t k = 0; mode_first && k < fields.size(); ++k) {
        if (fields[k] == kUnknownPiece || !fields[k].starts_with('-')) {
          first_operand = k;
          break;
        }
      }
      for (auto stand_in : kStandIns) {
        auto& variant = variants.emplace_back();
        for (std::size_t k = 0; k < fields.size(); ++k) {
          const bool path = !stand_in.starts_with('-');
          const bool hidden = fields[k] == kUnknownPiece && !(path && k == first_operand);
          variant.push_back(hidden ? std::string(stand_in) : fields[k]);
        }
      }
      if (split_unknown) {
        auto& variant = variants.emplace_back();
        for (const auto& field : fields) {
          if (field != kUnknownPiece) {
            variant.push_back(field);
            continue;
          }
          variant.emplace_back("-rf");
          variant.emplace_back("~");
        }
      }
    }
    for (const auto& variant : variants) {
      SimpleCommand spliced = command;
      spliced.words.resize(at + 1);
      for (const auto& field : variant) {
        std::string_view quoted = keep(text::sh_single_quoted(field));
        spliced.words.push_back(ShWord{quoted, field, false});
      }
      std::string text;
      for (const auto& word : spliced.words) text.append(text.empty() ? "" : " ").append(word.raw);
      spliced.text = keep(std::move(text));
      share_feeder(id, command, spliced);
      RiskLevel found =
          std::max(memo_.rate(spliced.text), rate_simple(id, spliced, depth + 1, origin, false));
      level = std::max(level, certain ? found : std::min(found, kRiskHigh));
    }
  }
  return level;
}

// Programs that run command text given in their own options or scripts:
// sed's e command and s///e, vi's and ex's !commands, git's settings that
// name commands, make's recipes and $(shell …), ssh's ProxyCommand and
// LocalCommand, tar's checkpoint actions, filters and compressors, tmux's
// and screen's windows. Each text is rated as a command; what they may run
// that the text does not show is high risk.
RiskLevel Rating::rate_command_texts(int id, const SimpleCommand& command, std::string_view lower,
                                     std::span<const ShWord> args, int depth, TextPlace origin) {
  CommandTexts found;
  auto add = [&](CommandTexts more) {
    found.unknown = found.unknown || more.unknown;
    for (auto& text : more.texts) found.texts.push_back(std::move(text));
  };
  // A file the text wrote, or its input for "-": the texts of it.
  RiskLevel files = kRiskHarmless;
  auto file_texts = [&](std::string_view path, CommandTexts (*read)(std::string_view)) {
    files = std::max(files, rate_file_operand(id, command, path, {.commands = read}, depth, origin));
  };
  // The value of the option at args[k] ("-x value", "-xvalue", "--long=value",
  // "--long value"); none for another option.
  auto value_of = [&](std::size_t& k, std::string_view short_name,
                      std::string_view long_name) -> std::optional<std::string_view> {
    std::string_view word = args[k].value;
    if (!short_name.empty() && word.starts_with(short_name)) {
      if (word.size() > short_name.size()) return word.substr(short_name.size());
      if (k + 1 < args.size()) return args[++k].value;
      return std::nullopt;
    }
    if (!long_name.empty() && word.starts_with("--") && long_option_is(word, long_name)) {
      auto eq = word.find('=');
      if (eq != std::string_view::npos) return word.substr(eq + 1);
      if (k + 1 < args.size()) return args[++k].value;
    }
    return std::nullopt;
  };
  if (lower == "sed" || lower == "gsed") {
    bool scripts = false;
    std::optional<std::string_view> first;
    std::vector<std::string_view> given;  // the scripts given as arguments
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (args[k].value == "--") {
        if (!first && k + 1 < args.size()) first = args[k + 1].value;
        break;
      }
      if (auto script = value_of(k, "-e", "--expression")) {
        add(sed_commands(*script));
        given.push_back(*script);
        scripts = true;
      } else if (auto file = value_of(k, "-f", "--file")) {
        file_texts(*file, sed_commands);
        scripts = true;
      } else if (args[k].value == "-l" || args[k].value == "-s" || is_option(args[k].value)) {
        k += args[k].value == "-l" ? 1 : 0;
      } else if (!first) {
        first = args[k].value;
      }
    }
    if (!scripts && first) {
      add(sed_commands(*first));
      given.push_back(*first);
    }
    // A script given through a value or a substitution, as the shell
    // hands it over.
    for (const auto script : given) {
      if (script.find_first_of("$`") == std::string_view::npos) continue;
      files =
          std::max(files, rate_code_argument(id, command, script, {.commands = sed_commands}, depth, origin));
    }
  } else if (lower == "vi" || lower == "vim" || lower == "nvim" || lower == "ex" || lower == "view" ||
             lower == "gvim" || lower == "rvim" || lower == "vimdiff" || lower == "ed" || lower == "red") {
    // ex and ed read their commands from input (ed's "!cmd" runs as ex's).
    bool from_input = lower == "ex" || lower == "ed" || lower == "red";
    for (std::size_t k = 0; k < args.size(); ++k) {
      std::string_view word = args[k].value;
      if ((word == "-c" || word == "--cmd") && k + 1 < args.size()) {
        add(ex_commands(args[k + 1].value));
        // ":source FILE" runs the file's commands.
        for (auto line : text::split_lines(args[++k].value)) {
          for (std::size_t start = 0; start <= line.size();) {
            std::size_t bar = std::min(line.find('|', start), line.size());
            auto command = text::trim_ascii_space(line.substr(start, bar - start));
            start = bar + 1;
            while (command.starts_with(':')) command = text::trim_ascii_space(command.substr(1));
            auto blank = command.find_first_of(" \t");
            if (blank == std::string_view::npos) continue;
            auto verb = command.substr(0, blank);
            if (verb.size() >= 2 && std::string_view("source").starts_with(verb)) {
              file_texts(
                  text::trim_ascii_space(command.substr(blank + 1)),
                  +[](std::string_view script) { return ex_commands(script); });
            }
          }
        }
      } else if (word.size() > 1 && word[0] == '+') {
        add(ex_commands(word.substr(1)));
      } else if ((word == "-S" || word == "-u" || word == "-U") && k + 1 < args.size()) {
        file_texts(
            args[++k].value, +[](std::string_view script) { return ex_commands(script); });
      } else if (word == "-e" || word == "-es" || word == "-E" || word == "-Es" || word == "-s") {
        from_input = true;
      }
    }
    // (Without a pipe or a redirection of input they read the shell's own.)
    const bool fed =
        command.piped_in || std::any_of(command.redirects.begin(), command.redirects.end(),
                                        [](const ShRedirect& r) { return r.op.starts_with('<'); });
    if (from_input && fed) {
      files = std::max(
          files, *rate_input_file(id, command, "-",
                                  {.commands = +[](std::string_view script) { return ex_commands(script); }},
                                  depth, origin));
    }
  } else if (lower == "git") {
    for (std::size_t k = 0; k < args.size() && is_option(args[k].value); ++k) {
      std::string_view word = args[k].value;
      if (word == "-C" || word == "--git-dir" || word == "--work-tree" || word == "--namespace") {
        ++k;
        continue;
      }
      std::optional<std::string_view> setting;
      if (word == "-c" && k + 1 < args.size()) setting = args[++k].value;
      if (word.starts_with("-c") && word.size() > 2) setting = word.substr(2);
      if (!setting) continue;
      auto eq = setting->find('=');
      if (eq == std::string_view::npos) continue;
      auto key = setting->substr(0, eq);
      auto value = setting->substr(eq + 1);
      if (!git_setting_runs(key, value)) continue;
      found.texts.emplace_back(value.starts_with('!') ? value.substr(1) : value);
    }
    // The variables that name the same commands as those settings do.
    for (std::string_view variable : {"GIT_EXTERNAL_DIFF", "GIT_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
                                      "GIT_SSH_COMMAND", "GIT_SSH", "GIT_ASKPASS", "GIT_PROXY_COMMAND"}) {
      for (const auto& value : variable_values(variable)) {
        if (value == kUnreadValues || value.find(kUnknownPiece) != std::string::npos) {
          found.unknown = found.unknown || value == kUnreadValues;
          continue;
        }
        found.texts.push_back(value);
      }
    }
  } else if (lower == "make" || lower == "gmake") {
    bool named = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
      if (auto text = value_of(k, "-E", "--eval")) {
        add(make_commands(*text));
      } else if (auto file = value_of(k, "-f", "--file")) {
        file_texts(*file, make_commands);
        named = true;
      } else if (auto other = value_of(k, "", "--makefile")) {
        file_texts(*other, make_commands);
        named = true;
      }
    }
    // Without -f, make reads the first of these it finds.
    if (!named) {
      for (std::string_view makefile : {"GNUmakefile", "makefile", "Makefile"})
        file_texts(makefile, make_commands);
    }
  } else if (lower == "ssh") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      auto option = value_of(k, "-o", "");
      if (!option) continue;
      auto split = option->find_first_of("= \t");
      if (split == std::string_view::npos) continue;
      auto key = text::ascii_lower(option->substr(0, split));
      auto value = text::trim_ascii_space(option->substr(split + 1));
      if (value.starts_with('=')) value = text::trim_ascii_space(value.substr(1));
      if (key == "proxycommand" || key == "localcommand" || key == "knownhostscommand") {
        found.texts.emplace_back(value);
      }
    }
  } else if (lower == "tar") {
    for (std::size_t k = 0; k < args.size(); ++k) {
      std::string_view word = args[k].value;
      if (word.starts_with("--checkpoint-action=")) {
        auto action = word.substr(20);
        if (action.starts_with("exec=")) found.texts.emplace_back(action.substr(5));
      } else if (auto text = value_of(k, "", "--to-command")) {
        found.texts.emplace_back(*text);
      } else if (auto program = value_of(k, "-I", "--use-compress-program")) {
        found.texts.emplace_back(*program);
      } else if (auto script = value_of(k, "-F", "--info-script")) {
        found.texts.emplace_back(*script);
      } else if (auto volume = value_of(k, "", "--new-volume-script")) {
        found.texts.emplace_back(*volume);
      }
    }
  } else if (lower == "tmux") {
    static const std::unordered_set<std::string_view> runs = {
        "new",   "new-session",   "new-window",   "neww",     "split-window",   "splitw",
        "run",   "run-shell",     "respawn-pane", "respawnp", "respawn-window", "respawnw",
        "popup", "display-popup", "pipe-pane",    "pipep",
    };
    std::size_t k = 0;
    for (; k < args.size() && is_option(args[k].value); ++k) {
      std::string_view word = args[k].value;
      if (word == "-c" && k + 1 < args.size()) found.texts.emplace_back(args[k + 1].value);
      if (word == "-L" || word == "-S" || word == "-f" || word == "-c" || word == "-T") ++k;
    }
    if (k < args.size() && runs.contains(args[k].value)) {
      ++k;
      for (; k < args.size() && is_option(args[k].value); ++k) {
        std::string_view word = args[k].value;
        if (word.size() == 2 && std::string_view("cefFlnpstxywh").find(word[1]) != std::string_view::npos &&
            !(word == "-h" && args[k - 1].value.starts_with("split"))) {
          ++k;
        }
      }
      if (k < args.size()) found.texts.push_back(joined_values(args, k));
    }
  } else if (lower == "screen") {
    std::size_t k = 0;
    for (; k < args.size() && is_option(args[k].value); ++k) {
      std::string_view word = args[k].value;
      // -X sends a command to a running session, -r and -x attach: no
      // program of its own.
      if (word == "-X" || word == "-r" || word == "-x" || word == "-ls" || word == "-list")
        return kRiskHarmless;
      if (word.size() == 2 && std::string_view("SceEhpstT").find(word[1]) != std::string_view::npos) ++k;
      if (word.size() > 2 && word.ends_with('S')) ++k;  // "-dmS name"
    }
    if (k < args.size()) {
      std::string text;
      for (; k < args.size(); ++k) text.append(text.empty() ? "" : " ").append(args[k].raw);
      found.texts.push_back(std::move(text));
    }
  }
  RiskLevel level = std::max(files, found.unknown ? kRiskHigh : kRiskHarmless);
  for (const auto& text : found.texts) {
    if (budget_.exhausted()) return std::max(level, give_up());
    level = std::max(level, rate_inner(text, origin, true, depth + 1));
  }
  return level;
}

// Programs that delete by themselves: tar --remove-files and zip -m remove
// what they archived, cmake -E removes files and trees, git clean removes
// what a repository does not track; each is rated as the rm it stands for.
RiskLevel Rating::rate_self_deleting(std::string_view lower, std::span<const ShWord> args, int depth,
                                     TextPlace origin) {
  auto quoted_operands = [&](std::size_t from) {
    std::string text;
    for (std::size_t k = from; k < args.size(); ++k) {
      if (is_option(args[k].value)) continue;
      text.append(" ").append(text::sh_single_quoted(args[k].value));
    }
    return text;
  };
  std::string removal;
  if (lower == "tar" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
        return long_option_is(w.value, "--remove-files");
      })) {
    removal = "rm -r" + quoted_operands(0);
  } else if (lower == "zip" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
               return long_option_is(w.value, "--move") ||
                      (cluster_has(w.value, 'm') && !w.value.starts_with("--"));
             })) {
    removal = "rm -r" + quoted_operands(0);
  } else if (lower == "cmake" && args.size() >= 2 && args[0].value == "-E") {
    std::string_view tool = args[1].value;
    if (tool == "remove_directory" || tool == "rm" || tool == "remove") {
      std::string options;
      for (std::size_t k = 2; k < args.size(); ++k) {
        if (is_option(args[k].value)) options.append(" ").append(text::sh_single_quoted(args[k].value));
      }
      removal = std::string(tool == "remove_directory" ? "rm -r" : "rm") + options + quoted_operands(2);
    }
  } else if (lower == "git") {
    std::string folder = ".";
    std::size_t k = 0;
    for (; k < args.size() && is_option(args[k].value); ++k) {
      if (args[k].value == "-C" && k + 1 < args.size()) {
        folder = args[++k].value;
      } else if (args[k].value == "-c") {
        ++k;
      }
    }
    if (k < args.size() && args[k].value == "clean") {
      bool force = false;
      bool folders = false;
      for (std::size_t j = k + 1; j < args.size(); ++j) {
        force = force || cluster_has(args[j].value, 'f') || long_option_is(args[j].value, "--force");
        folders = folders || cluster_has(args[j].value, 'd') || cluster_has(args[j].value, 'x');
      }
      if (force && folders) removal = "rm -r " + text::sh_single_quoted(folder);
    }
  }
  if (removal.empty()) return kRiskHarmless;
  return rate_inner(removal, origin, true, depth + 1);
}

RiskLevel Rating::rate_text(int id, int depth) {
  if (depth > kMaxInnerCommands) return give_up();
  TextEntry& entry = texts_[static_cast<std::size_t>(id)];
  RiskLevel level = entry.tokens.too_deep ? give_up() : kRiskHarmless;
  if (entry.recursive_function) level = kRiskCritical;
  // A cd in a subshell or a substitution does not move the folder of what
  // follows it: leaving one, the folder is the one it was entered from.
  // A loop's body whose cd moved the folder runs again from there: its
  // commands are read once more.
  const auto& commands = entry.tokens.commands;
  struct Loop {
    std::size_t first;
    int nesting;
    std::string folder;
  };
  std::vector<Loop> loops;
  // `base`: the nesting the walk starts at.
  std::function<bool(std::size_t, std::size_t, int, bool)> walk = [&](std::size_t from, std::size_t to,
                                                                      int base, bool again) {
    std::vector<WorkingFolder> entered;
    for (std::size_t k = from; k < to; ++k) {
      const SimpleCommand& simple = commands[k];
      if (budget_.exhausted()) return false;
      const auto nesting = static_cast<std::size_t>(std::max(simple.depth - base, 0));
      while (entered.size() > nesting) {
        facts_.folder = std::move(entered.back());
        entered.pop_back();
      }
      while (entered.size() < nesting) entered.push_back(facts_.folder);
      const std::string_view first = simple.words.empty() ? "" : simple.words.front().value;
      if (!again && first == "do") loops.push_back(Loop{k, simple.depth, facts_.folder.key()});
      if (!entry.at_calls[k])
        level = std::max(level, rate_simple(id, simple, depth, state_.place_of(id, simple.text)));
      if (!again && first == "done" && !loops.empty()) {
        const Loop loop = loops.back();
        loops.pop_back();
        if (loop.nesting != simple.depth || loop.folder == facts_.folder.key()) continue;
        // (The body read again is not searched for loops once more.)
        const std::string after = facts_.folder.key();
        if (!walk(loop.first, k, loop.nesting, true)) return false;
        // A folder that moves on with each round is not known after it.
        if (facts_.folder.key() != after) facts_.folder.change(std::nullopt);
      }
    }
    if (!entered.empty()) facts_.folder = std::move(entered.front());
    return true;
  };
  if (!walk(0, commands.size(), 0, false)) return std::max(level, give_up());
  for (std::size_t k = 0; k < entry.also_rated.size(); ++k) {
    int other = texts_[static_cast<std::size_t>(id)].also_rated[k];
    level = std::max(level, rate_text(other, texts_[static_cast<std::size_t>(other)].depth));
  }
  return level;
}

RiskLevel Rating::rate_inner(std::string_view text, TextPlace anchor, bool own_process, int depth) {
  if (depth > kMaxInnerCommands) return give_up();
  int id = register_text(text, anchor, own_process, depth);
  return std::max(rate_segments(state_.text(id), budget_, memo_), rate_text(id, depth));
}

// Code that runs later than it is written (a function's body where it is
// called, a trap's action wherever it may run) rated in this shell with
// the working folder that holds there: once for each folder (a call of
// itself there reads nothing more). `keeps_folder`: a cd in it moves the
// folder of what follows it (a function), or not (a trap).
RiskLevel Rating::rate_deferred(std::string_view text, TextPlace anchor, int depth, bool keeps_folder) {
  if (depth > kMaxInnerCommands) return give_up();
  const int id = register_text(text, anchor, false, depth);
  auto key = std::make_pair(id, facts_.folder.key());
  if (auto found = deferred_.find(key); found != deferred_.end()) {
    const RiskLevel level = found->second.level;
    if (!keeps_folder || found->second.after.key() == key.second) return level;
    facts_.folder = found->second.after;
    return std::max(level, rate_traps());
  }
  const WorkingFolder before = facts_.folder;
  auto& entry = deferred_.emplace(key, Deferred{kRiskHarmless, before}).first->second;
  const RiskLevel level = std::max(rate_segments(state_.text(id), budget_, memo_), rate_text(id, depth));
  entry = Deferred{level, facts_.folder};
  if (!keeps_folder) facts_.folder = before;
  return level;
}

// The actions of the traps set so far, rated in the working folder that
// holds now (they may run at any later point: a signal, the exit).
RiskLevel Rating::rate_traps() {
  if (rating_traps_ || traps_.empty()) return kRiskHarmless;
  rating_traps_ = true;
  RiskLevel level = kRiskHarmless;
  for (std::size_t k = 0; k < traps_.size(); ++k) {
    const Trap trap = traps_[k];
    level = std::max(level, rate_trap(trap));
  }
  rating_traps_ = false;
  return level;
}

// A trap's action, rated in the working folder that holds now; it runs
// with the positional parameters of the moment it runs, which may be any
// that set gives in the text, shifted any number of times.
RiskLevel Rating::rate_trap(const Trap& trap) {
  RiskLevel level = rate_deferred(trap.action, trap.origin, trap.depth, false);
  if (!has_positional(trap.action)) return level;
  const auto sets = positional_sets_;
  for (const auto& fields : sets) {
    for (const auto& text : positional_texts(trap.action, fields, true)) {
      if (text != trap.action) level = std::max(level, rate_deferred(text, trap.origin, trap.depth, false));
    }
  }
  return level;
}

// A command whose program is named through an expansion, quoting, a pattern
// or braces is rated as each program the text shows that it may name (see
// sh_words.h). One whose output fetched from the network names it is
// critical, and so is one named by input read in a text that talks to the
// network (a remote shell). Where the name may be one that the text does
// not show, the last part of a path that is literal names the program
// ("$HOME/bin/cargo") unless a value the text controls may split into more
// words in front of it; otherwise the command is high risk, and the words
// after the name are also rated as a command of their own, as that name
// may be a wrapper (sudo, env) of them.
RiskLevel Rating::rate_read_command(int id, const SimpleCommand& command, std::size_t at, int depth,
                                    TextPlace origin) {
  const ShWord& word = command.words[at];
  if (!budget_.spend(2 * kStepsPerCall)) return give_up();
  auto braces = expand_braces(word.raw, budget_);
  if (budget_.exhausted()) return give_up();
  if (braces) {
    // The expanded text is kept: the words read from it may be recorded.
    std::string_view expanded = keep(std::move(*braces));
    if (!budget_.spend(static_cast<std::int64_t>(expanded.size()))) return give_up();
    auto tokens = tokenize_sh(expanded);
    if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(tokens.copied))) return give_up();
    if (tokens.commands.size() == 1 && tokens.commands[0].redirects.empty() && !tokens.too_deep) {
      return rate_spliced(id, command, at, tokens.commands[0].words, depth, origin);
    }
    // The words hold substitutions of their own: the expanded text with
    // the words after it, rated as a command.
    std::string text(expanded);
    for (std::size_t k = at + 1; k < command.words.size(); ++k) text.append(" ").append(command.words[k].raw);
    return rate_inner(text, origin, false, depth + 1);
  }
  static const std::vector<std::string_view> programs = programs_rated_by_name();
  auto readings = read_command_word(word.raw, place(id, word, origin), state_, programs);
  RiskLevel level = kRiskHarmless;
  if (readings.too_deep) level = give_up();
  for (const auto& substitution : readings.substitutions) {
    if (fetches(substitution)) return kRiskCritical;
  }
  for (const auto& fields : readings.ways) {
    if (!budget_.spend(kStepsPerCall)) return std::max(level, give_up());
    std::vector<ShWord> words;
    for (const auto& field : fields) {
      std::string_view quoted = keep(text::sh_single_quoted(field.text));
      words.push_back(ShWord{quoted, field.text, false});
    }
    level = std::max(level, rate_spliced(id, command, at, words, depth, origin));
  }
  if (!readings.unknown) return level;
  if (readings.from_input && facts_.network) return kRiskCritical;
  if (!readings.split_unknown) {
    if (auto last = literal_last_part(word.raw)) {
      std::string_view quoted = keep(text::sh_single_quoted(*last));
      const std::vector<ShWord> words = {ShWord{quoted, *last, false}};
      return std::max(level, rate_spliced(id, command, at, words, depth, origin));
    }
  }
  level = std::max(level, kRiskHigh);
  std::string rest;
  for (std::size_t k = at + 1; k < command.words.size(); ++k) {
    if (!rest.empty()) rest.push_back(' ');
    rest.append(command.words[k].raw);
  }
  if (!rest.empty()) level = std::max(level, rate_inner(rest, origin, false, depth + 1));
  return level;
}

// `command` with its word at `at` replaced by `words`, noted and rated.
RiskLevel Rating::rate_spliced(int id, const SimpleCommand& command, std::size_t at,
                               std::span<const ShWord> words, int depth, TextPlace origin) {
  if (depth + 1 > kMaxInnerCommands || !budget_.spend(kStepsPerCall)) return give_up();
  SimpleCommand spliced = command;
  auto after = spliced.words.erase(spliced.words.begin() + static_cast<std::ptrdiff_t>(at));
  spliced.words.insert(after, words.begin(), words.end());
  std::string text;
  for (const auto& word : spliced.words) {
    if (!text.empty()) text.push_back(' ');
    text.append(word.raw);
  }
  spliced.text = keep(std::move(text));
  share_feeder(id, command, spliced);
  note_command(id, spliced, depth + 1, origin);
  return std::max(memo_.rate(spliced.text), rate_simple(id, spliced, depth + 1, origin));
}

RiskLevel Rating::rate_simple(int id, const SimpleCommand& command, int depth, TextPlace origin, bool scan) {
  if (depth > kMaxInnerCommands) return give_up();
  if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(command.text.size()) + 3 * kStepsPerCall)) {
    return give_up();
  }
  RiskLevel level = kRiskHarmless;
  auto raise = [&](RiskLevel other) { level = std::max(level, other); };
  for (const auto& redirect : command.redirects) {
    bool output = redirect.op != "<" && redirect.op != "<<" && redirect.op != "<<-" && redirect.op != "<<<" &&
                  redirect.op != "<&";
    if (output && names_block_device(redirect.target.value)) raise(kRiskHigh);
    // A write to a system file rates as the special operation "> /etc/"
    // does, however the redirection is written.
    if (output && names_system_file(redirect.target)) raise(kRiskCritical);
  }

  Unwrapped unwrapped = unwrap(command.words);
  for (const auto& text : unwrapped.shell_texts) raise(rate_inner(text, origin, true, depth + 1));
  // A shell a wrapper starts without a command ("… | su -s /bin/sh root",
  // "sudo -s < x.sh") reads its input as its commands.
  if (!unwrapped.input_shell.empty()) {
    std::string shell = lower_program_name(unwrapped.input_shell);
    if (!find_interpreter(shell)) shell = "sh";
    raise(rate_interpreter(id, command, shell, {}, depth, origin));
  }
  // The command text a wrapper runs reads the wrapper's input ("… | script
  // -qc sh /dev/null"): its commands are rated as fed by it too.
  const bool text_fed =
      command.piped_in || std::any_of(command.redirects.begin(), command.redirects.end(),
                                      [](const ShRedirect& r) { return r.op.starts_with('<'); });
  for (const auto& text : unwrapped.shell_texts) {
    if (!text_fed || depth + 1 > kMaxInnerCommands) break;
    const int fed_id = register_text(text, origin, true, depth + 1);
    const auto commands = texts_[static_cast<std::size_t>(fed_id)].tokens.commands;
    for (SimpleCommand inner : commands) {
      inner.piped_in = inner.piped_in || command.piped_in;
      inner.redirects.insert(inner.redirects.end(), command.redirects.begin(), command.redirects.end());
      raise(rate_simple(fed_id, inner, depth + 1, origin));
    }
  }
  const std::size_t at = unwrapped.at;
  // ssh runs its ProxyCommand and LocalCommand here, besides the command
  // it hands over.
  for (std::size_t k = unwrapped.first_wrapper; k < std::min(at, command.words.size()); ++k) {
    if (lower_program_name(command.words[k].value) == "ssh") {
      raise(rate_command_texts(id, command, "ssh", std::span<const ShWord>(command.words).subspan(k + 1),
                               depth, origin));
    }
  }
  if (at >= command.words.size()) return level;
  // With extglob, "!(keep)", "+(x)" and the like are patterns: each is
  // rated as the "*" it may match as much as.
  if (state_.patterns_changed()) {
    std::string globbed;
    bool any = false;
    for (std::size_t k = at; k < command.words.size(); ++k) {
      std::string raw(command.words[k].raw);
      for (std::size_t open = raw.find('('); open != std::string::npos; open = raw.find('(', open + 1)) {
        if (open == 0 || std::string_view("?*+@!").find(raw[open - 1]) == std::string_view::npos) continue;
        // (The tokeniser ends the word at the group's ")".)
        const std::size_t close = std::min(raw.find(')', open), raw.size() - 1);
        raw.replace(open - 1, close - open + 2, "*");
        open -= 1;
        any = true;
      }
      globbed.append(globbed.empty() ? "" : " ").append(raw);
    }
    if (any) raise(rate_inner(keep(std::move(globbed)), origin, false, depth + 1));
  }
  const ShWord& word = command.words[at];
  if (!is_literal_command_word(word.raw)) {
    raise(rate_read_command(id, command, at, depth, origin));
    return level;
  }

  const std::string_view name = program_name(word.value);
  const ProgramInfo& info = program_info(word.value);
  const std::string& lower = info.lower;
  std::span<const ShWord> args = std::span<const ShWord>(command.words).subspan(at + 1);
  std::vector<ShWord> with_input;  // the arguments with what xargs reads

  // An alias or hashed path stands for its text, with the words after it.
  if (const auto values = state_.alias_values(word.value); !values.empty()) {
    std::string rest;
    for (const auto& arg : args) rest.append(" ").append(arg.raw);
    // Its input stays that of the command ("echo … | cat" with cat a
    // shell).
    const std::string_view input = command.piped_in ? ": | " : "";
    for (auto value : values) {
      raise(rate_inner(std::string(input) + std::string(value) + rest, origin, false, depth + 1));
    }
  }
  if (state_.commands_unknown_at(place(id, word, origin)) && !is_reserved_prefix(word.value)) {
    raise(kRiskHigh);
  }
  // A function's body runs here, in the working folder that holds here
  // and with its positional parameters as this call gives them. (Its
  // commands are also read where it stands.)
  if (auto function = functions_.find(word.value); function != functions_.end()) {
    const std::span<const ShWord> call = std::span<const ShWord>(command.words).subspan(at);
    // Rating may define more functions: the bodies are those known now.
    const auto bodies = function->second;
    for (const auto& [written, where] : bodies) {
      // A for loop without a list goes through the parameters.
      const auto listed = with_implicit_lists(written);
      const std::string_view body = listed ? std::string_view(*listed) : written;
      const bool positional = has_positional(body);
      if (positional &&
          !budget_.spend(kStepsPerPass * static_cast<std::int64_t>(body.size()) + kStepsPerCall)) {
        return give_up();
      }
      std::vector<std::string> calls;
      if (positional) {
        for (const auto& fields : call_fields(id, call, origin)) {
          for (auto& text : positional_texts(body, fields)) calls.push_back(std::move(text));
        }
      } else {
        calls.push_back(std::string(body));
      }
      for (const auto& called : calls) {
        raise(rate_deferred(called, where, depth + 1, true));
        // The body's commands read the call's input: a pipe into it or a
        // redirection of it.
        bool input =
            command.piped_in || std::any_of(command.redirects.begin(), command.redirects.end(),
                                            [](const ShRedirect& r) { return r.op.starts_with('<'); });
        if (!input || depth + 1 > kMaxInnerCommands) continue;
        int called_id = register_text(called, where, false, depth + 1);
        const auto commands = texts_[static_cast<std::size_t>(called_id)].tokens.commands;
        for (SimpleCommand inner : commands) {
          inner.piped_in = inner.piped_in || command.piped_in;
          inner.redirects.insert(inner.redirects.end(), command.redirects.begin(), command.redirects.end());
          raise(rate_simple(called_id, inner, depth + 1, where));
        }
      }
    }
  }

  if (lower == "cd" || lower == "pushd" || lower == "popd") {
    note_folder(id, lower, args, origin);
    raise(rate_traps());
  }
  if (lower == "ln") note_link(id, args, origin);
  if (scan && follows_arguments(lower)) raise(rate_followed(id, command, at, lower, depth, origin));
  raise(rate_command_texts(id, command, lower, args, depth, origin));
  raise(rate_self_deleting(lower, args, depth, origin));

  // PowerShell runs what a pipe gives Invoke-Expression, as sh runs what a
  // pipe gives it.
  if (command.piped_in && (lower == "iex" || lower == "invoke-expression")) raise(kRiskCritical);
  // A file that this text wrote, run as a program.
  if (word.value.find('/') != std::string::npos || facts_.path_assigned) {
    raise(rate_written(word.value, {}, depth, origin));
  }
  if (unwrapped.from_input) {
    raise(rate_from_input(id, command, lower));
    raise(rate_known_input(id, command, unwrapped, depth, origin));
    // The words it reads may be any path, and stand in place of "{}";
    // for mv fed by a listing of the unmoved working folder ("ls *.log |
    // xargs -I{} mv {} old/"), an entry of that folder.
    const SimpleCommand* feeder = command.piped_in ? feeder_of(id, command) : nullptr;
    const ShWord read_word = lower == "mv" && feeder && lists_working_folder(*feeder)
                                 ? ShWord{"./listed", "./listed", false}
                                 : any_path();
    with_input.assign(args.begin(), args.end());
    for (auto& arg : with_input) {
      if (arg.value == "{}") arg = read_word;
    }
    with_input.push_back(read_word);
    args = with_input;
  }
  // The plain form by the tables, unless it is the text as written, which
  // the segments of the text have been rated as.
  if (const std::string plain = plain_form(name, args); plain != command.text) raise(memo_.rate(plain));
  for (const auto& arg : args) {
    std::string_view value = arg.value;
    if (value.starts_with("of=")) value.remove_prefix(3);
    if (names_block_device(value)) raise(kRiskHigh);
  }
  if (name == "rm" && rm_forced_recursive(args) && std::any_of(args.begin(), args.end(), names_wide_path)) {
    raise(kRiskCritical);
  }
  // Without -f, rm asks before removing a write-protected file only when
  // its input is a terminal, which the shell tool's is not: a recursive rm
  // of the root or home folder, their entries or a system folder takes
  // them all the same.
  if (name == "rm" && rm_recursive(args)) {
    for (const ShWord* operand : operands_of(args, {"", {}})) {
      if (names_top_folder(operand->value)) raise(kRiskCritical);
    }
  }
  // Every entry of the root or home folder ("rm -f ~/*", "rm ~/.*"): all
  // of its files go, recursive or not.
  if (name == "rm") {
    for (const ShWord* operand : operands_of(args, {"", {}})) {
      if (operand->value.find_first_of("*?[") != std::string::npos &&
          names_root_or_home_whole(operand->value))
        raise(kRiskCritical);
    }
  }
  const bool known = info.known;
  raise(rate_script_program(command, lower, depth, origin));
  if (known) {
    raise(rate_program(id, command, name, args, depth, origin));
    raise(rate_interpreter(id, command, name, args, depth, origin));
  }
  if (scan && !takes_data(lower, args) &&
      (!known || (!is_program_rated_by_name(lower) && !find_interpreter(lower))) && lower != "awk" &&
      lower != "gawk" && lower != "mawk" && lower != "nawk") {
    raise(rate_argument_commands(id, args, depth, origin));
    // An argument of several words, or an option's or setting's value of
    // several words, may be a command the program runs (a pager, a filter,
    // a hook): a destructive one is asked about.
    for (const auto& arg : args) {
      if (arg.value.find(' ') == std::string::npos) continue;
      std::string_view value = arg.value;
      auto eq = value.find('=');
      if (eq != std::string_view::npos &&
          std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
          })) {
        value.remove_prefix(eq + 1);
      }
      if (rate_inner(value, origin, true, depth + 1) >= kRiskCritical) raise(kRiskHigh);
    }
  }
  return level;
}

// The words of an unknown program that name a program the filter rates,
// each with the words after it up to the next such name, rated as a
// command: the program may run them (a wrapper the filter does not know).
// What they show counts as high risk at most, as it is not known that
// they run.
RiskLevel Rating::rate_argument_commands(int id, std::span<const ShWord> args, int depth, TextPlace origin) {
  RiskLevel level = kRiskHarmless;
  std::size_t k = 0;
  auto starts_command = [&](std::size_t i) {
    // Program names are short; a word holding a blank or quote is none.
    auto names_program = [](std::string_view value) {
      return !value.empty() && value.size() <= 64 && value.find_first_of(" \t=") == std::string_view::npos &&
             is_program_rated_by_name(lower_program_name(value));
    };
    const ShWord& word = args[i];
    if (word.raw.empty() || word.raw.size() > 64 || is_option(word.value)) return false;
    if (is_literal_word(word.raw)) return names_program(word.value);
    // A word the shell expands ($'rm', "$(which rm)", ${x:-rm}) that may
    // read as such a name.
    const auto texts = read_word_values(word.raw, place(id, word, origin), state_);
    return texts && std::any_of(texts->begin(), texts->end(), names_program);
  };
  while (k < args.size()) {
    if (!starts_command(k)) {
      ++k;
      continue;
    }
    std::size_t end = k + 1;
    while (end < args.size() && !starts_command(end)) ++end;
    SimpleCommand inner;
    std::string text;
    for (std::size_t i = k; i < end; ++i) {
      inner.words.push_back(args[i]);
      if (!text.empty()) text.push_back(' ');
      text.append(args[i].raw);
    }
    inner.text = keep(std::move(text));
    RiskLevel found = std::max(memo_.rate(inner.text), rate_simple(id, inner, depth + 1, origin, false));
    level = std::max(level, std::min(found, kRiskHigh));
    k = end;
  }
  return level;
}

// A destructive program given arguments read from input (xargs rm): at
// least high risk, and critical when a destructive option or a critical
// target shows in its own words or in the commands that feed its pipe.
RiskLevel Rating::rate_from_input(int id, const SimpleCommand& command, std::string_view program) {
  if (!is_destructive_program(program)) return kRiskHarmless;
  auto shows = [&](const ShWord& word) {
    return has_destructive_option(program, word.value) || names_broad_start(word.value) ||
           names_system_file(word) || names_block_device(word.value) || names_key_file(word.value) ||
           (program == "kill" && word.value == "-1");
  };
  // The program's own words: the options of xargs in front of it ("-r")
  // are not the program's.
  const auto own = std::span<const ShWord>(command.words)
                       .subspan(std::min(unwrap(command.words).at, command.words.size()));
  if (std::any_of(own.begin(), own.end(), shows)) return kRiskCritical;
  const SimpleCommand* feeder = command.piped_in ? feeder_of(id, command) : nullptr;
  // Cleanup: rm without a recursive option removing what a listing of the
  // working folder names.
  if (program == "rm" && feeder && lists_working_folder(*feeder)) return kRiskUnrated;
  // The commands that feed the pipe, back to its first one or to one whose
  // answer for this program is known already (each is looked at once).
  std::vector<const SimpleCommand*> walked;
  bool found = false;
  for (const SimpleCommand* other = feeder; other;
       other = other->piped_in ? feeder_of(id, *other) : nullptr) {
    if (!budget_.spend(kStepsPerCall / 8)) return std::max(kRiskHigh, give_up());
    auto known = pipe_shows_.find({other->text.data(), std::string(program)});
    if (known != pipe_shows_.end()) {
      found = known->second;
      break;
    }
    walked.push_back(other);
  }
  for (auto it = walked.rbegin(); it != walked.rend(); ++it) {
    found = found || std::any_of((*it)->words.begin(), (*it)->words.end(), shows);
    pipe_shows_.emplace(std::make_pair((*it)->text.data(), std::string(program)), found);
  }
  return found ? kRiskCritical : kRiskHigh;
}

// A command rewritten from `command` (its words read or spliced, its text
// kept for the rating) reads the same pipe.
void Rating::share_feeder(int id, const SimpleCommand& command, const SimpleCommand& rewritten) {
  auto& feeders = texts_[static_cast<std::size_t>(id)].feeders;
  if (auto feeder = feeders.find(command.text.data()); feeder != feeders.end()) {
    const std::size_t index = feeder->second;
    feeders.emplace(rewritten.text.data(), index);
  }
}

const SimpleCommand* Rating::feeder_of(int id, const SimpleCommand& command) const {
  const TextEntry& entry = texts_[static_cast<std::size_t>(id)];
  auto it = entry.feeders.find(command.text.data());
  if (it == entry.feeders.end()) return nullptr;
  return &entry.tokens.commands[it->second];
}

// find, ls or git ls-files listing what lies below the working folder,
// which has not moved: each path it prints is one there.
bool Rating::lists_working_folder(const SimpleCommand& feeder) const {
  if (facts_.folder.moved() || feeder.piped_in) return false;
  Unwrapped unwrapped = unwrap(feeder.words);
  if (unwrapped.at >= feeder.words.size() || !unwrapped.shell_texts.empty()) return false;
  const auto words = std::span<const ShWord>(feeder.words).subspan(unwrapped.at);
  const bool follows = std::any_of(words.begin(), words.end(), [](const ShWord& word) {
    return word.value == "-L" || word.value == "-follow" || word.value == "-H";
  });
  auto below = [this, follows](const ShWord& word) {
    if (!is_literal_word(word.raw) && word.raw.find_first_of("$`") != std::string_view::npos) return false;
    std::string_view path = word.value;
    if (path.starts_with('/') || path.starts_with('~')) return false;
    // One that is or passes through a link the text made lists where the
    // link leads; with -L or -follow, so does one that holds such a link.
    std::string led;
    if (facts_.folder.leads_through_link(path)) {
      if (follows) return false;
      led = facts_.folder.opened(std::string(path) + "/");
      path = led;
      if (path.starts_with('/') || path.starts_with('~')) return false;
    }
    const std::string inside = normalize_absolute_lexically("/s/t/" + std::string(path));
    return inside == "/s/t" || inside.starts_with("/s/t/");
  };
  const std::string program = lower_program_name(words[0].value);
  if (program == "find") {
    std::size_t first = 1;  // after the options in front of the starting points
    while (first < words.size() &&
           (words[first].value == "-H" || words[first].value == "-L" || words[first].value == "-P" ||
            words[first].value.starts_with("-O") || words[first].value.starts_with("-D"))) {
      first += words[first].value == "-D" ? 2 : 1;
    }
    for (std::size_t k = first; k < words.size(); ++k) {
      std::string_view value = words[k].value;
      if (value.starts_with('-') || value == "(" || value == "!") {
        // Actions that run or remove are not a listing.
        for (std::size_t j = k; j < words.size(); ++j) {
          std::string_view action = words[j].value;
          if (action.starts_with("-exec") || action.starts_with("-ok") || action == "-delete") return false;
        }
        return true;
      }
      if (!below(words[k])) return false;
    }
    return true;
  }
  if (program == "ls") {
    return std::all_of(words.begin() + 1, words.end(),
                       [&](const ShWord& word) { return is_option(word.value) || below(word); });
  }
  if (program == "git") {
    return words.size() >= 2 && words[1].value == "ls-files" &&
           std::all_of(words.begin() + 2, words.end(), [&](const ShWord& word) {
             return is_option(word.value) || word.value == "--" || below(word);
           });
  }
  return false;
}

// xargs fed by echo or printf of text the text shows: the command it runs
// with that input in place of its replace string ("{}" of -I {}) or after
// its words.
RiskLevel Rating::rate_known_input(int id, const SimpleCommand& command, const Unwrapped& unwrapped,
                                   int depth, TextPlace origin) {
  const SimpleCommand* feeder = feeder_of(id, command);
  if (!feeder || feeder->words.empty()) return kRiskHarmless;
  Unwrapped fed = unwrap(feeder->words);
  auto inputs = printed_texts(id, *feeder, fed.at);
  if (!inputs) return kRiskHarmless;
  // The replace string of -I or -i, if any.
  std::optional<std::string> replace;
  for (std::size_t k = unwrapped.first_wrapper; k < unwrapped.at; ++k) {
    std::string_view word = command.words[k].value;
    if (word == "-I" && k + 1 < unwrapped.at) replace = command.words[k + 1].value;
    if (word.starts_with("-I") && word.size() > 2) replace = std::string(word.substr(2));
    if (word == "-i" || long_option_is(word, "--replace")) replace = "{}";
    if (word.starts_with("-i") && word.size() > 2 && word[1] == 'i') replace = std::string(word.substr(2));
  }
  // With a replace string each line of input is one argument; without,
  // the lines are words of one list.
  std::vector<std::string> items;
  for (const auto& printed : *inputs) {
    if (!replace) {
      std::string words = printed;
      std::replace(words.begin(), words.end(), '\n', ' ');
      items.push_back(std::move(words));
      continue;
    }
    for (std::size_t start = 0; start < printed.size();) {
      std::size_t end = std::min(printed.find('\n', start), printed.size());
      items.push_back(printed.substr(start, end - start));
      start = end + 1;
    }
  }
  RiskLevel level = kRiskHarmless;
  for (const auto& input : items) {
    if (budget_.exhausted()) return std::max(level, give_up());
    std::string text;
    for (std::size_t k = unwrapped.at; k < command.words.size(); ++k) {
      std::string value = command.words[k].value;
      if (replace && !replace->empty()) {
        for (std::size_t at = value.find(*replace); at != std::string::npos;
             at = value.find(*replace, at + input.size())) {
          value.replace(at, replace->size(), input);
        }
      }
      text.append(text.empty() ? "" : " ").append(text::sh_single_quoted(value));
    }
    if (!replace) text.append(" ").append(input);
    level = std::max(level, rate_inner(text, origin, true, depth + 1));
  }
  return level;
}

// A file this text wrote, run by a program (as a script, a makefile, a
// sed or awk program, sourced): one that a program fetched is critical;
// one whose content the text shows is rated as that content read as
// `reader` reads it; one whose content it does not show is high risk.
// Every program that runs a file goes through here.
RiskLevel Rating::rate_written(std::string_view path, const FileReader& reader, int depth, TextPlace origin) {
  // Past the readings that are followed, a file the text may have written
  // holds what the text does not show.
  if (written_readings_ >= kMaxFileReadings)
    return facts_.files.named(path, 1).empty() ? kRiskHarmless : kRiskHigh;
  bool unknown = false;
  bool fetched = false;
  const auto contents = facts_.files.texts(path, unknown, fetched);
  if (fetched) return kRiskCritical;
  RiskLevel level = unknown ? kRiskHigh : kRiskHarmless;
  for (const auto content : contents) {
    if (content.empty()) continue;
    if (++written_readings_ > kMaxFileReadings) return kRiskHigh;
    if (budget_.exhausted()) return std::max(level, give_up());
    level = std::max(level, rate_content(content, reader, depth, origin));
  }
  return level;
}

// A file operand whose values the text does not show: the user's own file
// ("$HOME/.cargo/env"), read as code only where the text may have written
// it (a file of its last part's name, or any file when that is not shown);
// one named by input the text may feed ("read f; . \"$f\"") is unknown.
// `rated`: a path whose written files the caller has read already.
RiskLevel Rating::rate_unshown_file(int id, const ShWord& word, const FileReader& reader, int depth,
                                    TextPlace origin, std::string_view rated) {
  if (read_argument_word(word.raw, place(id, word, origin), state_).from_input) return kRiskHigh;
  const std::string file = unshown_file(word.raw);
  if (!rated.empty() && program_name(file) == program_name(rated)) return kRiskHarmless;
  return rate_written(file, reader, depth, origin);
}

// One content of a file as `reader` reads it.
RiskLevel Rating::rate_content(std::string_view content, const FileReader& reader, int depth,
                               TextPlace origin) {
  RiskLevel level = kRiskHarmless;
  // A makefile's include, -include and sinclude read the makefiles they
  // name, which the text may have written (each once in a chain).
  if (reader.commands == &make_commands) {
    for (auto line : text::split_lines(content)) {
      line = text::trim_ascii_space(line);
      for (std::string_view directive : {"include ", "-include ", "sinclude "}) {
        if (!line.starts_with(directive)) continue;
        std::string_view names = line.substr(directive.size());
        for (std::size_t start = 0; start < names.size();) {
          std::size_t end = std::min(names.find_first_of(" \t", start), names.size());
          const std::string name(names.substr(start, end - start));
          start = end + 1;
          if (name.empty() || facts_.files.named(name).empty() || !loading_.insert(name).second) continue;
          level = std::max(level, rate_written(name, reader, depth + 1, origin));
          loading_.erase(name);
        }
      }
    }
  }
  if (reader.commands) {
    const CommandTexts found = reader.commands(content);
    if (found.unknown) level = kRiskHigh;
    for (const auto& text : found.texts) level = std::max(level, rate_inner(text, origin, true, depth + 1));
  } else if (!reader.language.empty()) {
    level =
        rate_code(reader.language, content, depth, origin, reader.context ? *reader.context : CodeContext{});
  } else {
    level = rate_inner(content, origin, !reader.same_shell, depth + 1);
  }
  return level;
}

// A file operand that names the program's standard input ("-",
// /dev/stdin, /dev/fd/0, /proc/self/fd/0) is read as what the text feeds
// it: a here-document or here-string, the output of the command before it
// in a pipe, or a file redirected in with "<" (read as a file the text may
// have written). Input the text does not show is unknown, and so is any
// other descriptor (/dev/fd/N, /proc/…/fd/N). None for an ordinary path.
std::optional<RiskLevel> Rating::rate_input_file(int id, const SimpleCommand& command, std::string_view given,
                                                 const FileReader& reader, int depth, TextPlace origin) {
  // The path as the kernel opens it ("/dev/./stdin", "//dev/stdin", a
  // link the text made to /dev/stdin).
  const std::string opened = given == "-" ? std::string(given) : facts_.folder.opened(given);
  const std::string_view path = opened;
  const auto descriptor = opened_descriptor(path);
  if (descriptor != 0) {
    // Another descriptor: a file the text opened on it for reading.
    if (descriptor) {
      auto file = facts_.read_descriptors.find(*descriptor);
      if (file != facts_.read_descriptors.end())
        return rate_written(keep(file->second), reader, depth, origin);
    }
    if (descriptor || path.starts_with("/dev/fd/") ||
        (path.starts_with("/proc/") && path.find("/fd/") != std::string_view::npos))
      return kRiskHigh;
    return std::nullopt;
  }
  if (auto other = rate_redirected_input(command, reader, depth, origin)) return *other;
  for (const auto& redirect : command.redirects) {
    if (redirect.op != "<" || (redirect.fd && *redirect.fd != 0)) continue;
    if (redirect.target.process_substitution) return kRiskHigh;
    return rate_written(redirect.target.value, reader, depth, origin);
  }
  const Output input = input_texts(id, command);
  if (input.fetched) return kRiskCritical;
  RiskLevel level = input.texts.empty() ? kRiskHigh : kRiskHarmless;
  for (const auto& text : input.texts) {
    if (budget_.exhausted()) return std::max(level, give_up());
    level = std::max(level, rate_content(text, reader, depth, origin));
  }
  return level;
}

// What a command reads on its standard input besides a pipe, a
// here-document, a here-string or a "<" file of its own: a descriptor the
// text opened, copied to it ("<&3"), or, when it has no input of its own,
// what exec or a compound command around it redirected its input from
// (see note_inputs), read as `reader` reads a file. A descriptor or input
// the text does not show is high risk. None when neither is there.
std::optional<RiskLevel> Rating::rate_redirected_input(const SimpleCommand& command, const FileReader& reader,
                                                       int depth, TextPlace origin) {
  bool own = command.piped_in;
  for (const auto& redirect : command.redirects) {
    if (redirect.fd && *redirect.fd != 0) continue;
    if (redirect.op == "<&") {
      const std::string_view from = redirect.target.value;
      if (from == "0" || from == "-") continue;
      const bool digits = !from.empty() && from.size() <= 4 &&
                          std::all_of(from.begin(), from.end(), [](char c) { return c >= '0' && c <= '9'; });
      auto file =
          digits ? facts_.read_descriptors.find(std::stoi(std::string(from))) : facts_.read_descriptors.end();
      if (file == facts_.read_descriptors.end()) return kRiskHigh;
      return rate_written(keep(file->second), reader, depth, origin);
    }
    if (redirect.op.starts_with('<')) own = true;
  }
  if (own || facts_.shell_inputs.empty()) return std::nullopt;
  RiskLevel level = kRiskHarmless;
  // (Rating may add inputs: these are the ones known now.)
  const std::vector<TextFacts::Input> inputs(facts_.shell_inputs.begin(), facts_.shell_inputs.end());
  for (const auto& input : inputs) {
    if (budget_.exhausted()) return std::max(level, give_up());
    if (input.file) {
      level = std::max(level, rate_written(keep(*input.file), reader, depth, origin));
    } else if (input.text) {
      level = std::max(level, rate_content(*input.text, reader, depth, origin));
    } else {
      level = std::max(level, kRiskHigh);
    }
  }
  return level;
}

// A program's file operand: its standard input, or a file the text wrote,
// by each path the shell may hand over for it (read through the values
// the text gives it, normalised and led through the links it made), or a
// process substitution. One the text does not show is read as
// rate_unshown_file reads it.
RiskLevel Rating::rate_file_operand(int id, const SimpleCommand& command, std::string_view path,
                                    const FileReader& reader, int depth, TextPlace origin) {
  if (path.starts_with("<(")) return rate_substituted_file(path, reader, depth, origin);
  const auto values = operand_values(id, command, path, origin);
  if (!values) {
    const ShWord* owner = owner_of(command, path);
    return owner ? rate_unshown_file(id, *owner, reader, depth, origin) : kRiskHigh;
  }
  RiskLevel level = kRiskHarmless;
  for (const auto& value : *values) {
    if (auto input = rate_input_file(id, command, value, reader, depth, origin)) {
      level = std::max(level, *input);
      continue;
    }
    level = std::max(level, rate_written(value, reader, depth, origin));
    if (const std::string opened = facts_.folder.opened(value); opened != value)
      level = std::max(level, rate_written(opened, reader, depth, origin));
  }
  return level;
}

// A process substitution "<(…)" read as a file: what its command prints,
// where the text shows it (echo, printf, a value), as `reader` reads it.
// Output the text does not show is high risk, and a fetch's critical.
RiskLevel Rating::rate_substituted_file(std::string_view file, const FileReader& reader, int depth,
                                        TextPlace origin) {
  std::string_view inner = file.substr(std::min<std::size_t>(2, file.size()));
  if (inner.ends_with(')')) inner.remove_suffix(1);
  if (fetches(inner)) return kRiskCritical;
  const auto texts = read_word_texts("$(" + std::string(inner) + ")", origin, state_);
  // A program's own output, which the text does not choose ("source
  // <(kubectl completion bash)"), runs what that program would.
  if (!texts) {
    // A program that copies files the text wrote passes their content on.
    if (auto passed = passed_files(inner)) return rate_passed(*passed, reader, depth, origin);
    return own_output(inner) ? kRiskHarmless : kRiskHigh;
  }
  RiskLevel level = kRiskHarmless;
  for (const auto& text : *texts) {
    if (budget_.exhausted()) return std::max(level, give_up());
    level = std::max(level, rate_content(keep(text), reader, depth, origin));
  }
  return level;
}

// The values the shell hands a program for `value`, a view into one of
// `command`'s words (all of it, or the value of an option attached to
// it): the word read through what the text assigns it. None when the
// text does not show them; `with_unknown`: with an unknown piece for each
// part it does not show instead.
std::optional<std::vector<std::string>> Rating::operand_values(int id, const SimpleCommand& command,
                                                               std::string_view value, TextPlace origin,
                                                               bool with_unknown) {
  const ShWord* owner = owner_of(command, value);
  if (!owner || is_literal_word(owner->raw)) return std::vector<std::string>{std::string(value)};
  const auto offset = static_cast<std::size_t>(value.data() - owner->value.data());
  const std::string_view prefix = std::string_view(owner->value).substr(0, offset);
  if (prefix.find_first_of("$`") != std::string_view::npos) return std::nullopt;
  auto texts = with_unknown ? read_word_values(owner->raw, place(id, *owner, origin), state_)
                            : read_word_texts(owner->raw, place(id, *owner, origin), state_);
  if (!texts) return std::nullopt;
  for (auto& text : *texts) {
    if (!std::string_view(text).starts_with(prefix)) return std::nullopt;
    text.erase(0, offset);
  }
  return texts;
}

// The code a program is given as an argument (`value`, a view into one of
// `command`'s words) that is no literal, as `reader` reads it: each value
// the shell may hand over; for a substitution that only reads a file
// ("$(cat x.awk)", "$(<f)", "$(cat)" of its input), that file as the
// program would read it as its script; for one of a program whose output
// the text does not choose, nothing more. Code written around values the
// text does not show is read with them as unknown pieces.
RiskLevel Rating::rate_code_argument(int id, const SimpleCommand& command, std::string_view value,
                                     const FileReader& reader, int depth, TextPlace origin) {
  if (auto values = operand_values(id, command, value, origin)) {
    RiskLevel level = kRiskHarmless;
    for (const auto& text : *values) {
      if (budget_.exhausted()) return std::max(level, give_up());
      level = std::max(level, rate_content(keep(text), reader, depth, origin));
    }
    return level;
  }
  std::string_view inner;
  if (value.starts_with("$(") && value.ends_with(')') && !value.starts_with("$((")) {
    inner = value.substr(2, value.size() - 3);
  } else if (value.size() > 1 && value.starts_with('`') && value.ends_with('`')) {
    inner = value.substr(1, value.size() - 2);
  } else {
    // Code written around values the text does not show is read with an
    // unknown piece for each: as data where it stands in a string or a
    // pattern ("s/$old/$new/", "print('$name')"), where it is code (a
    // statement, a sed command, a call's argument that deletes or runs) the
    // reader says unknown.
    const auto values = operand_values(id, command, value, origin, true);
    if (!values) return kRiskHigh;
    RiskLevel level = kRiskHarmless;
    for (const auto& text : *values) {
      if (budget_.exhausted()) return std::max(level, give_up());
      level = std::max(level, rate_content(keep(text), reader, depth, origin));
    }
    return level;
  }
  const auto tokens = tokenize_sh(inner);
  if (tokens.commands.size() == 1 && !tokens.too_deep) {
    const SimpleCommand& reads = tokens.commands[0];
    const auto& words = reads.words;
    std::optional<std::string_view> file;
    if (words.size() == 1 && words[0].value == "cat" && reads.redirects.empty()) file = "-";
    if (words.size() == 2 && words[0].value == "cat" && reads.redirects.empty() &&
        is_literal_word(words[1].raw)) {
      file = words[1].value;
    }
    if (words.empty() && reads.redirects.size() == 1 && reads.redirects[0].op == "<" &&
        is_literal_word(reads.redirects[0].target.raw)) {
      file = reads.redirects[0].target.value;
    }
    if ((words.size() == 1 || words.size() == 2) && words[0].value == "cat" && reads.redirects.size() == 1 &&
        reads.redirects[0].op == "<&" && reads.redirects[0].target.value == "0") {
      file = "-";
    }
    if (file && !file->starts_with('-')) file = keep(std::string(*file));
    if (file) {
      if (auto input = rate_input_file(id, command, *file, reader, depth, origin)) return *input;
      RiskLevel level = rate_written(*file, reader, depth, origin);
      if (const std::string opened = facts_.folder.opened(*file); opened != *file)
        level = std::max(level, rate_written(opened, reader, depth, origin));
      return level;
    }
  }
  if (auto passed = passed_files(inner)) return rate_passed(*passed, reader, depth, origin);
  return own_output(inner) && !fetches(inner) ? kRiskHarmless : kRiskHigh;
}

// A program in another language (python -c, awk), as `language` (the
// interpreter's lower-case name) reads it: each command it runs, deletes
// or kills with arguments it shows is rated as a command of the text; one
// it cannot read is high risk, and a remote shell critical. Besides, the
// strings it holds are rated as commands, at high risk at most unless it
// calls something that runs commands, and removing the home or root
// folder's tree is critical.
RiskLevel Rating::rate_code(std::string_view language, std::string_view code, int depth, TextPlace origin,
                            const CodeContext& context) {
  if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(code.size()) + kStepsPerCall))
    return give_up();
  RiskLevel read = kRiskHarmless;
  // A module or file the text wrote that the code loads runs as its code
  // (each is read once in one chain of loads).
  for (const auto& file : loaded_files(language, code)) {
    if (facts_.files.named(file).empty() || !loading_.insert(file).second) continue;
    read = std::max(read, rate_written(file, {.language = language}, depth + 1, origin));
    loading_.erase(file);
  }
  CodeContext with_home{home_, context.variables};
  if (auto reading = read_code(language, code, with_home)) {
    if (reading->remote_shell) return kRiskCritical;
    if (reading->unknown) read = kRiskHigh;
    for (const auto& command : reading->commands) {
      if (budget_.exhausted()) return std::max(read, give_up());
      read = std::max(read, rate_inner(command, origin, true, depth + 1));
    }
  }
  if (removes_home_tree(code)) return kRiskCritical;
  const bool runs = runs_commands(code);
  // A program that both connects and runs commands serves a remote shell.
  if (runs && opens_connection(code)) return kRiskCritical;
  RiskLevel level = read;
  for (const auto& literal : string_literals(code)) {
    if (literal.find(' ') == std::string::npos && !runs) continue;
    RiskLevel found = rate_inner(literal, origin, true, depth + 1);
    level = std::max(level, runs ? found : std::min(found, kRiskHigh));
  }
  return level;
}

// Shells and interpreters: the program they are given to run.
// Programs that are scripts of an interpreter (npm runs node, pip python)
// load what that interpreter's variables name (NODE_OPTIONS, PYTHONSTARTUP
// and the site modules, RUBYOPT, PERL5OPT), read where the text wrote it.
RiskLevel Rating::rate_script_program(const SimpleCommand& command, std::string_view name, int depth,
                                      TextPlace origin) {
  static const std::unordered_map<std::string_view, std::string_view> scripts_of = {
      {"npm", "node"},       {"npx", "node"},    {"yarn", "node"},    {"pnpm", "node"},
      {"corepack", "node"},  {"pip", "python3"}, {"pip3", "python3"}, {"pipx", "python3"},
      {"poetry", "python3"}, {"gem", "ruby"},    {"bundle", "ruby"},  {"rake", "ruby"},
      {"cpan", "perl"},
  };
  auto script = scripts_of.find(name);
  if (script == scripts_of.end()) return kRiskHarmless;
  static const ShWord kScript{"script", "script", false};
  std::vector<std::string> loaded;
  loaded_by_environment(script->second, {}, ProgramSource{.operand = &kScript}, command, loaded);
  std::sort(loaded.begin(), loaded.end());
  loaded.erase(std::unique(loaded.begin(), loaded.end()), loaded.end());
  RiskLevel level = kRiskHarmless;
  for (const auto& file : loaded) {
    if (facts_.files.named(file).empty()) continue;
    level = std::max(level, rate_written(file, {.language = script->second}, depth, origin));
  }
  return level;
}

RiskLevel Rating::rate_interpreter(int id, const SimpleCommand& command, std::string_view name,
                                   std::span<const ShWord> args, int depth, TextPlace origin) {
  RiskLevel level = kRiskHarmless;
  auto raise = [&](RiskLevel other) { level = std::max(level, other); };
  // at and batch run the commands they read from input.
  if ((name == "at" || name == "batch") &&
      std::none_of(args.begin(), args.end(), [](const ShWord& w) { return cluster_has(w.value, 'f'); })) {
    if (command.piped_in) raise(kRiskCritical);
    for (const auto& redirect : command.redirects) {
      if (redirect.op == "<<<") raise(rate_inner(redirect.target.value, origin, true, depth + 1));
    }
    return level;
  }
  const Interpreter* interpreter = find_interpreter(name);
  if (!interpreter) return level;
  // A shell or interpreter whose streams are a network connection serves
  // whoever is at its other end.
  for (const auto& redirect : command.redirects) {
    if (names_network_socket(redirect.target.value)) raise(kRiskCritical);
  }
  // A shell started with ENV or BASH_ENV set reads that file first.
  if (is_shell(name) && facts_.shell_environment) raise(kRiskHigh);
  auto source = program_source(*interpreter, args);
  // Files it loads as code besides its program, which the text may have
  // written: bash's --rcfile and --init-file (~/.bashrc when interactive),
  // python's -m module, node's -r, --require and --import, perl's -M.
  std::vector<std::string> loaded;
  const FileReader loader{.language = is_shell(name) ? std::string_view() : name};
  // The values the shell hands over for a module's name (a view into one
  // of the words): through the values the text gives it ("m=x; python3 -m
  // \"$m\""); one the text does not show names a file the text wrote only
  // where it may have written it, as a script path does.
  auto given_names = [&](std::string_view given) {
    auto values = operand_values(id, command, given, origin);
    if (!values) {
      if (const ShWord* owner = owner_of(command, given))
        raise(rate_unshown_file(id, *owner, loader, depth, origin));
    }
    return values.value_or(std::vector<std::string>{});
  };
  for (std::size_t k = 0; k < args.size() && (!source.operand || &args[k] < source.operand); ++k) {
    const std::string_view word = args[k].value;
    const std::optional<std::string_view> next =
        k + 1 < args.size() ? std::optional<std::string_view>(args[k + 1].value) : std::nullopt;
    auto module = [&](std::string_view given) {
      for (const auto& value : given_names(given)) loaded_module(name, value, loaded);
    };
    if (is_shell(name)) {
      if ((word == "--rcfile" || word == "--init-file") && next) loaded.emplace_back(*next);
      if (word == "-i" || (word.starts_with('-') && !word.starts_with("--") && cluster_has(word, 'i')))
        loaded.emplace_back("~/.bashrc");
    } else if (name.starts_with("python")) {
      if (word == "-m" && next) module(*next);
      if (word.starts_with("-m") && word.size() > 2) module(word.substr(2));
    } else if (name == "node" || name == "nodejs") {
      for (std::string_view option : {"-r", "--require", "--import"}) {
        std::optional<std::string_view> file;
        if (word == option && next) file = next;
        if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=')
          file = word.substr(option.size() + 1);
        if (file) module(*file);
      }
    } else if (name == "perl" && word.starts_with("-M") && word.size() > 2) {
      module(word.substr(2));
    }
  }
  loaded_by_environment(name, args, source, command, loaded);
  std::sort(loaded.begin(), loaded.end());
  loaded.erase(std::unique(loaded.begin(), loaded.end()), loaded.end());
  for (const auto& file : loaded) {
    if (facts_.files.named(file).empty()) continue;
    raise(rate_written(file, loader, depth, origin));
  }
  // A program given as the output of a fetch ("python3 -c \"$(curl …)\"").
  if (source.from_option && source.operand && fetches(source.operand->raw)) raise(kRiskCritical);
  // A here-string is what it reads from input, which a -c text may read.
  for (const auto& redirect : command.redirects) {
    if (redirect.op != "<<<") continue;
    const bool shell = is_shell(name) || name == "." || name == "source";
    raise(shell ? rate_inner(redirect.target.value, origin, true, depth + 1)
                : rate_code(name, redirect.target.value, depth, origin));
    // Code given through values, as the shell hands it over.
    if (!shell && !is_literal_word(redirect.target.raw)) {
      raise(rate_code_argument(id, command, redirect.target.value, {.language = name}, depth, origin));
    }
  }
  if (!is_shell(name) && source.from_option && source.operand && !runs_module(name, args)) {
    raise(rate_code(name, source.operand->value, depth, origin));
    // Code given through a value or a substitution, as the shell hands it
    // over.
    if (!is_literal_word(source.operand->raw)) {
      raise(rate_code_argument(id, command, source.operand->value, {.language = name}, depth, origin));
    }
  }
  if (is_shell(name) && source.from_option) {
    if (!source.operand) return level;
    raise(rate_inner(source.operand->value, origin, true, depth + 1));
    // bash, zsh and ksh expand braces in every word.
    if (name != "sh" && name != "dash" && name != "posh") {
      if (auto expanded = with_braces_expanded(source.operand->value, budget_)) {
        raise(rate_inner(*expanded, origin, true, depth + 1));
      }
    }
    // The words after the text are its $0, $1 and so on.
    const auto index = static_cast<std::size_t>(source.operand - args.data());
    if (index + 1 < args.size() && has_positional(source.operand->value)) {
      for (const auto& fields : call_fields(id, args.subspan(index + 1), origin)) {
        for (const auto& text : with_positional(source.operand->value, fields)) {
          raise(rate_inner(text, origin, true, depth + 1));
        }
      }
    }
    return level;
  }
  if (source.from_option) return level;
  const bool sources = name == "." || name == "source";
  const std::string_view code = !is_shell(name) && !sources ? name : std::string_view();
  // A script that this text wrote.
  if (source.operand && !source.operand->process_substitution) {
    raise(rate_written(source.operand->value, {sources, code}, depth, origin));
  }
  // A folder or module it names, whose program the text wrote.
  if (source.operand && !source.operand->process_substitution && !code.empty()) {
    for (const auto& path :
         operand_values(id, command, source.operand->value, origin).value_or(std::vector<std::string>{})) {
      raise(rate_folder_program(name, path, {.language = code}, depth, origin));
    }
  }
  bool reads_stdin =
      source.from_stdin_option || !source.operand || opened_descriptor(source.operand->value) == 0;
  // The script by each path the shell hands over for it, normalised and
  // led through the links the text made: a file the text wrote, its
  // input, or another descriptor, whose reading is not followed.
  if (source.operand && !source.operand->process_substitution && source.operand->value != "-") {
    const auto paths = operand_values(id, command, source.operand->value, origin);
    if (!paths)
      raise(rate_unshown_file(id, *source.operand, {sources, code}, depth, origin, source.operand->value));
    for (const auto& path : paths.value_or(std::vector<std::string>{})) {
      const std::string opened = facts_.folder.opened(path);
      if (path != source.operand->value) raise(rate_written(path, {sources, code}, depth, origin));
      if (opened != path) raise(rate_written(opened, {sources, code}, depth, origin));
      if (opened_descriptor(opened) == 0) {
        reads_stdin = true;
      } else if (auto other = rate_input_file(id, command, opened, {sources, code}, depth, origin)) {
        raise(*other);
      }
    }
  }
  // "." and source of a process substitution run what its command prints.
  if (sources && source.operand && source.operand->process_substitution) {
    raise(rate_substituted_file(source.operand->value, {true, {}}, depth, origin));
  }
  // A script read from a process substitution: "." and source run the
  // output of a program as the other shells would run a file, unless the
  // program fetches it.
  if (source.operand && source.operand->process_substitution && (!sources || fetches(source.operand->raw))) {
    raise(kRiskCritical);
  }
  if (!reads_stdin) return level;
  // Input redirected to it from a descriptor, or around it (exec, a
  // compound command).
  if (auto other = rate_redirected_input(command, {sources, code}, depth, origin)) raise(*other);
  // A program piped into an interpreter is read as its code, as a
  // here-document's is, where the text shows all of it; else critical.
  if (command.piped_in) {
    const Output input = code.empty() ? Output{} : input_texts(id, command);
    const bool shown = !input.fetched && !input.texts.empty() &&
                       std::none_of(input.texts.begin(), input.texts.end(), [](const std::string& text) {
                         return text.find(kUnknownPiece) != std::string::npos;
                       });
    if (!shown) raise(kRiskCritical);
    for (const auto& text : shown ? input.texts : std::vector<std::string>{})
      raise(rate_code(name, text, depth, origin));
  }
  for (const auto& redirect : command.redirects) {
    if (redirect.op == "<" && redirect.target.process_substitution) raise(kRiskCritical);
    // A file this text wrote (or fetched) as its program.
    if (redirect.op == "<" && !redirect.target.process_substitution) {
      raise(rate_written(redirect.target.value, {sources, code}, depth, origin));
    }
    // A here-document: the program's code (a shell's lines are commands
    // of the text already).
    if (!code.empty() && (redirect.op == "<<" || redirect.op == "<<-")) {
      if (auto body = here_document(state_.text(id), command, redirect, budget_)) {
        raise(rate_code(name, *body, depth, origin));
        raise(rate_expanded_here_document(id, redirect, *body, name, depth, origin));
      }
    }
  }
  return level;
}

// The code of a here-document whose delimiter is unquoted, as the shell
// expands it (parameters, substitutions): read with an unknown piece for
// each part the text does not show, as code given in a "-c" text is.
// Harmless for a quoted delimiter or a body without expansions.
RiskLevel Rating::rate_expanded_here_document(int id, const ShRedirect& redirect, std::string_view body,
                                              std::string_view language, int depth, TextPlace origin) {
  if (!is_literal_word(redirect.target.raw) || redirect.target.raw != redirect.target.value ||
      body.find_first_of("$`") == std::string_view::npos) {
    return kRiskHarmless;
  }
  // The body as one double-quoted word: a backslash there also escapes a
  // double quote, which in a here-document stays as it is.
  std::string word = "\"";
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') {
      word += "\\\"";
    } else if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
      word += "\\\\\\\"";
      ++i;
    } else {
      word.push_back(body[i]);
    }
  }
  word.push_back('"');
  const auto values = read_word_values(keep(std::move(word)), place(id, redirect.target, origin), state_);
  if (!values) return kRiskHigh;
  RiskLevel level = kRiskHarmless;
  for (const auto& text : *values) {
    if (budget_.exhausted()) return std::max(level, give_up());
    level = std::max(level, rate_code(language, keep(text), depth, origin));
  }
  return level;
}

// The values the text gives a variable anywhere, with what it does not
// show as an unknown piece ("$PWD/s.py" is some "s.py"); the environment's
// own value is left out.
// Each value once, up to kMaxEvalTexts of them; read once for each name
// while its assignments stay the same.
std::vector<std::string> Rating::variable_values(std::string_view name) {
  const auto* assignments = state_.find(name);
  if (!assignments) return {};
  auto& [read, out] = variable_values_[std::string(name)];
  for (; read < assignments->size() && out.size() < kMaxEvalTexts; ++read) {
    const auto& assignment = (*assignments)[read];
    if (!assignment.value || !budget_.spend(kStepsPerCall)) continue;
    for (auto& text :
         read_word_values(*assignment.value, assignment.place, state_).value_or(std::vector<std::string>{})) {
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  // Values past those read are not dropped: they are unknown.
  if (read < assignments->size() && std::find(out.begin(), out.end(), kUnreadValues) == out.end())
    out.emplace_back(kUnreadValues);
  return out;
}

// The files an interpreter loads as code because of a variable the text
// sets: node's NODE_OPTIONS (--require, -r, --import), perl's PERL5OPT
// (-M, -m), ruby's RUBYOPT (-r), python's PYTHONSTARTUP where it runs
// interactive (no program, and -i or input of the terminal); besides, the
// sitecustomize and usercustomize modules python's site imports from its
// path (PYTHONPATH) unless -I or -S leaves them out.
void Rating::loaded_by_environment(std::string_view name, std::span<const ShWord> args,
                                   const ProgramSource& source, const SimpleCommand& command,
                                   std::vector<std::string>& loaded) {
  auto has_letter = [&](char letter) {
    for (const auto& arg : args) {
      if (source.operand && &arg >= source.operand) break;
      if (arg.value.starts_with('-') && !arg.value.starts_with("--") && cluster_has(arg.value, letter))
        return true;
    }
    return false;
  };
  // A value past those read may load any file.
  auto unread = [&](std::string_view value) {
    if (value != kUnreadValues) return false;
    loaded.emplace_back(any_path().value);
    return true;
  };
  auto options = [&](std::string_view variable, std::initializer_list<std::string_view> flags) {
    for (const auto& value : variable_values(variable)) {
      if (unread(value)) continue;
      const auto words = option_words(value);
      for (std::size_t k = 0; k < words.size(); ++k) {
        for (const std::string_view flag : flags) {
          if (words[k] == flag && k + 1 < words.size()) loaded_module(name, words[k + 1], loaded);
          if (words[k].size() > flag.size() && words[k].starts_with(flag)) {
            std::string_view rest = words[k].substr(flag.size());
            if (flag.starts_with("--") && rest.starts_with('=')) rest.remove_prefix(1);
            if (!flag.starts_with("--") || words[k][flag.size()] == '=') loaded_module(name, rest, loaded);
          }
        }
      }
    }
  };
  if (name == "node" || name == "nodejs") {
    options("NODE_OPTIONS", {"--require", "-r", "--import"});
  } else if (name == "perl") {
    options("PERL5OPT", {"-M", "-m"});
  } else if (name == "ruby") {
    for (const auto& value : variable_values("RUBYOPT")) {
      if (unread(value)) continue;
      const auto words = option_words(value);
      for (std::size_t k = 0; k < words.size(); ++k) {
        std::string_view library;
        if (words[k] == "-r" && k + 1 < words.size()) library = words[k + 1];
        if (words[k].starts_with("-r") && words[k].size() > 2) library = words[k].substr(2);
        if (library.empty()) continue;
        loaded.emplace_back(library);
        loaded.push_back(std::string(library) + ".rb");
      }
    }
  } else if (name.starts_with("python") || name.starts_with("pypy")) {
    const bool interactive =
        !source.operand && !source.from_option &&
        (has_letter('i') ||
         (!command.piped_in && std::none_of(command.redirects.begin(), command.redirects.end(),
                                            [](const ShRedirect& r) { return r.op.starts_with('<'); })));
    if (interactive && !has_letter('E') && !has_letter('I')) {
      for (auto& value : variable_values("PYTHONSTARTUP")) {
        if (!unread(value)) loaded.push_back(std::move(value));
      }
    }
    if (!has_letter('I') && !has_letter('S')) {
      loaded.emplace_back("sitecustomize.py");
      loaded.emplace_back("usercustomize.py");
    }
  }
}

// A program operand of python or node that names a folder (or, for node,
// a module without its suffix): python runs the folder's __main__.py; node
// runs x.js, or the folder's package.json "main" or else its index.js.
// Read where the text wrote them.
RiskLevel Rating::rate_folder_program(std::string_view name, std::string_view path, const FileReader& reader,
                                      int depth, TextPlace origin) {
  std::vector<std::string> files;
  const std::string folder = path.ends_with('/') ? std::string(path) : std::string(path) + "/";
  if (name.starts_with("python") || name.starts_with("pypy")) {
    if (!path.ends_with(".py")) files.push_back(folder + "__main__.py");
  } else if (name == "node" || name == "nodejs") {
    if (path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs")) return kRiskHarmless;
    files.push_back(std::string(path) + ".js");
    files.push_back(folder + "index.js");
    bool unknown = false;
    bool fetched = false;
    for (const auto content : facts_.files.texts(folder + "package.json", unknown, fetched)) {
      // "main": "file"
      const auto key = content.find("\"main\"");
      if (key == std::string_view::npos) continue;
      const auto open = content.find('"', content.find(':', key));
      const auto close = open == std::string_view::npos ? open : content.find('"', open + 1);
      if (close == std::string_view::npos) continue;
      const std::string main(content.substr(open + 1, close - open - 1));
      files.push_back(folder + main);
      files.push_back(folder + main + ".js");
      files.push_back(folder + main + "/index.js");
    }
  }
  RiskLevel level = kRiskHarmless;
  for (const auto& file : files) {
    if (facts_.files.named(file).empty()) continue;
    level = std::max(level, rate_written(file, reader, depth, origin));
  }
  return level;
}

// The files the text wrote that the commands of a substitution ("$(…)",
// "<(…)") read, as operands or by "<", whatever program reads them and
// whatever wrappers stand in front of it (nice, timeout, command, env…):
// what it prints is made of their data. `exact`: one cat (behind its
// wrappers) passes them on unchanged. None when it reads no such file.
std::optional<Rating::PassedFiles> Rating::passed_files(std::string_view inner) {
  if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(inner.size()) + kStepsPerCall))
    return PassedFiles{};
  const auto tokens = tokenize_sh(inner);
  if (tokens.too_deep) return PassedFiles{};
  PassedFiles out;
  bool copies = tokens.commands.size() == 1;
  for (const auto& simple : tokens.commands) {
    const Unwrapped unwrapped = unwrap(simple.words);
    if (unwrapped.at >= simple.words.size()) continue;
    const std::string program = lower_program_name(simple.words[unwrapped.at].value);
    if (program != "cat" || !unwrapped.shell_texts.empty() || unwrapped.from_input) copies = false;
    auto read = [&](std::string_view path) {
      if (path.starts_with("if=")) path.remove_prefix(3);
      if (path.empty() || facts_.files.named(path).empty()) return;
      out.files.emplace_back(path);
    };
    for (std::size_t k = unwrapped.at + 1; k < simple.words.size(); ++k) {
      const ShWord& word = simple.words[k];
      if (!is_literal_word(word.raw)) {
        if (auto last = literal_last_part(word.raw)) read(*last);
        continue;
      }
      if (word.value != "-" && word.value.starts_with('-')) {
        if (program == "cat" && word.value.find_first_not_of("-u") != std::string::npos) copies = false;
        continue;
      }
      read(word.value);
    }
    for (const auto& redirect : simple.redirects) {
      if (redirect.op == "<" && (!redirect.fd || *redirect.fd == 0)) read(redirect.target.value);
    }
  }
  if (out.files.empty()) return std::nullopt;
  out.exact = copies;
  return out;
}

// What a substitution that reads files the text wrote prints, as `reader`
// reads it: their content when it copies them unchanged, else unknown.
RiskLevel Rating::rate_passed(const PassedFiles& passed, const FileReader& reader, int depth,
                              TextPlace origin) {
  if (!passed.exact) return kRiskHigh;
  RiskLevel level = kRiskHarmless;
  for (const auto& file : passed.files)
    level = std::max(level, rate_written(keep(file), reader, depth, origin));
  return level;
}

// Whether a command of `text` fetches from the network, in a substitution,
// a pipeline or a shell it runs too. A text too deep to read is given up.
bool Rating::fetches(std::string_view text, int depth) {
  if (depth > kMaxInnerCommands ||
      !budget_.spend(kStepsPerPass * static_cast<std::int64_t>(text.size()) + kStepsPerCall)) {
    give_up();
    return false;
  }
  auto tokens = tokenize_sh(text);
  if (tokens.too_deep) give_up();
  if (!budget_.spend(kStepsPerPass * static_cast<std::int64_t>(tokens.copied))) {
    give_up();
    return false;
  }
  for (const auto& simple : tokens.commands) {
    Unwrapped unwrapped = unwrap(simple.words);
    for (const auto& command : unwrapped.shell_texts) {
      if (fetches(command, depth + 1)) return true;
    }
    if (unwrapped.at >= simple.words.size()) continue;
    auto name = lower_program_name(simple.words[unwrapped.at].value);
    if (is_fetcher(name)) return true;
    if (is_shell(name) || name == "eval") {
      for (std::size_t k = unwrapped.at + 1; k < simple.words.size(); ++k) {
        if (fetches(simple.words[k].value, depth + 1)) return true;
      }
    }
  }
  return false;
}

// A name pattern of files made to be thrown away: temporary files,
// backups, logs, build and byte-code output ("*.tmp", "*.bak", "*~").
bool names_disposable_files(std::string_view pattern) {
  static const std::unordered_set<std::string_view> kinds = {
      "tmp", "temp", "bak", "old", "orig", "rej",   "swp",  "swo",
      "log", "o",    "obj", "pyc", "pyo",  "class", "part",
  };
  if (pattern == "*~" || pattern == "__pycache__" || pattern == ".DS_Store" || pattern == "Thumbs.db")
    return true;
  if (!pattern.starts_with("*.")) return false;
  return kinds.contains(text::ascii_lower(pattern.substr(2)));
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
// without the test. When the action can remove a folder with what it
// holds (rm -r), the test limits it only if it cannot choose a starting
// point itself: -mindepth 1 or more, a type test that no folder passes,
// or a name or path that the starting point's own does not match.
// Whether a path names one entry of the working folder, however it is
// written: "build", "./build", "build/", "$PWD/build".
bool names_working_entry(const ShWord& word) {
  std::string_view path = word.value;
  for (std::string_view folder : {"$PWD/", "${PWD}/"}) {
    if (path.starts_with(folder) && word.raw.find(folder) != std::string_view::npos)
      path.remove_prefix(folder.size());
  }
  while (path.starts_with("./")) {
    path.remove_prefix(2);
    while (path.starts_with('/')) path.remove_prefix(1);
  }
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "." || path == "..") return false;
  const std::string_view raw = word.raw;
  const bool plain_raw =
      raw.find_first_of("~*?[`") == std::string_view::npos &&
      (raw.find('$') == std::string_view::npos || raw.find("PWD") != std::string_view::npos);
  return plain_raw && path.find_first_of("/~*?[$`\\") == std::string_view::npos;
}

RiskLevel Rating::rate_find(int id, std::span<const ShWord> args, int depth, TextPlace origin) {
  RiskLevel level = kRiskHarmless;
  std::size_t i = 0;
  while (i < args.size() && (args[i].value == "-H" || args[i].value == "-L" || args[i].value == "-P" ||
                             args[i].value.starts_with("-O") || args[i].value.starts_with("-D"))) {
    i += args[i].value == "-D" ? 2 : 1;
  }
  bool wide = false;
  bool broad = false;
  std::vector<std::string_view> starts;
  for (; i < args.size() && !is_option(args[i].value) && args[i].value != "(" && args[i].value != "!"; ++i) {
    broad = broad || names_broad_start(args[i].value);
    wide = wide || broad || (!names_working_entry(args[i]) && names_wide_path(args[i]));
    starts.push_back(args[i].value);
  }
  const std::size_t expression = i;
  // A starting point that is the root or home folder: deleting what the
  // expression chooses there takes the user's files broadly, whatever it
  // tests (every dotfile, every "*.txt").
  // Without one, find starts in the working folder, where a cd may have
  // gone (a folder it cannot tell is asked about).
  bool home =
      std::any_of(starts.begin(), starts.end(), [](std::string_view s) { return names_root_or_home(s); });
  RiskLevel home_level = kRiskCritical;
  if (starts.empty() && facts_.folder.moved()) {
    bool certain = true;
    home = names_root_or_home(facts_.folder.resolve(".", certain));
    if (!certain) home_level = kRiskHigh;
  }
  bool alternatives =
      std::any_of(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(),
                  [](const ShWord& w) { return w.value == "-o" || w.value == "-or" || w.value == ","; });
  // Alternatives between name tests that each choose files made to be
  // thrown away ("\( -name '*.pyc' -o -name '*.o' \) -delete"), all
  // before the action and outside any group with it, choose only such
  // files: read as one name test.
  if (alternatives) {
    bool only_disposable = true;
    bool named = false;
    bool acted = false;
    int groups = 0;
    std::string_view before;
    for (std::size_t k = i; k < args.size() && only_disposable; before = args[k].value, ++k) {
      std::string_view word = args[k].value;
      if (word == "(") {
        ++groups;
      } else if (word == ")") {
        --groups;
      } else if (word == "-o" || word == "-or") {
        only_disposable = !acted;
      } else if (word == "-a" || word == "-and") {
      } else if (word == "-delete" || word == "-print" || word == "-print0") {
        only_disposable = groups == 0 && before != "-o" && before != "-or";
        acted = true;
      } else if ((word == "-name" || word == "-iname") && k + 1 < args.size() &&
                 names_disposable_files(args[k + 1].value)) {
        named = true;
        ++k;
      } else {
        only_disposable = false;
      }
    }
    if (only_disposable && named) alternatives = false;
  }
  // Whether the starting points themselves are passed over.
  bool skips_starts = false;
  // Whether only the starting points are looked at.
  bool only_starts = false;
  for (std::size_t k = expression; k + 1 < args.size(); ++k) {
    if (args[k].value == "-mindepth" && args[k + 1].value != "0" && !args[k + 1].value.empty()) {
      skips_starts = true;
    }
    if (args[k].value == "-maxdepth" && args[k + 1].value == "0") only_starts = true;
  }
  bool filtered = false;         // a test limits the action to what it chooses
  bool disposable = true;        // and every name test chooses files made to be thrown away
  bool may_choose_start = true;  // and those tests may choose a starting point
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
        disposable = disposable && !regex && names_disposable_files(args[i].value);
        bool any_start = starts.empty() ? test_may_match_start(word, args[i].value, ".") : false;
        for (auto start : starts) any_start = any_start || test_may_match_start(word, args[i].value, start);
        if (!any_start) may_choose_start = false;
      }
      ++i;
      negated = false;
      continue;
    }
    if ((word == "-type" || word == "-xtype") && i < args.size()) {
      // No folder passes a type test that leaves out "d".
      if (!negated && !alternatives && args[i].value.find('d') == std::string::npos) may_choose_start = false;
      ++i;
      negated = false;
      continue;
    }
    negated = false;
    // -delete removes a folder only once it is empty, so a test that
    // limits it to some entries keeps a starting point that holds others;
    // one that looks at the starting points alone and may choose one is
    // there to delete it.
    // Over the root or home folder, only a name test that chooses files
    // made to be thrown away ("*.tmp", "*.log") keeps the deletion narrow.
    const bool home_wide = home && !(filtered && disposable);
    if (word == "-delete" && home_wide) level = std::max(level, home_level);
    if ((word == "-delete" && wide && !filtered) ||
        (word == "-delete" && broad && filtered && only_starts && !skips_starts && may_choose_start)) {
      level = std::max(level, kRiskCritical);
    }
    if (word != "-exec" && word != "-execdir" && word != "-ok" && word != "-okdir") continue;
    std::vector<ShWord> words;
    for (; i < args.size() && args[i].value != ";" && args[i].value != "+"; ++i) words.push_back(args[i]);
    Unwrapped unwrapped = unwrap(words);
    std::size_t at = unwrapped.at;
    std::string program = at < words.size() ? lower_program_name(words[at].value) : "";
    bool removes = program == "rm" || program == "shred" || program == "unlink";
    std::span<const ShWord> program_args;
    if (at < words.size()) program_args = std::span<const ShWord>(words).subspan(at + 1);
    bool removes_folders = program == "rm" && rm_recursive(program_args);
    bool limited = filtered && (!removes_folders || skips_starts || !may_choose_start);
    if (removes && broad && !limited) level = std::max(level, kRiskCritical);
    if (removes && home_wide) level = std::max(level, home_level);
    SimpleCommand inner;
    std::string text;
    for (auto& part : words) {
      if (limited && program == "rm" && part.value == "{}") continue;
      std::string value = any_path_for_braces(part.value);
      if (value != part.value) part = ShWord{keep(value), value, false};
      if (!text.empty()) text.push_back(' ');
      text += part.value;
      inner.words.push_back(std::move(part));
    }
    inner.text = keep(std::move(text));
    if (!inner.words.empty()) {
      level = std::max({level, memo_.rate(inner.text), rate_simple(id, inner, depth + 1, origin)});
    }
  }
  return level;
}

// What one program does with its arguments, for the programs whose danger
// lies there rather than in their name; 0 when no rule applies (the other
// steps rate the command).
RiskLevel Rating::rate_program(int id, const SimpleCommand& command, std::string_view name,
                               std::span<const ShWord> args, int depth, TextPlace origin) {
  std::string lower = text::ascii_lower(name);
  if (lower.ends_with(".exe")) lower.resize(lower.size() - 4);
  static const std::unordered_set<std::string_view> with_rules = {
      "eval",   "trap",        "cmd",   "powershell", "pwsh",     "rd",    "rmdir",  "del",
      "erase",  "remove-item", "ri",    "find",       "awk",      "gawk",  "mawk",   "nawk",
      "rsync",  "cp",          "mv",    "install",    "tee",      "dd",    "chmod",  "chown",
      "chgrp",  "kill",        "pkill", "killall",    "killall5", "mkfs",  "mke2fs", "mkswap",
      "wipefs", "shred",       "nc",    "ncat",       "netcat",   "socat",
  };
  if (!with_rules.contains(lower) && !lower.starts_with("mkfs.")) return kRiskHarmless;
  auto operand_matches = [&](const OptionSpec& spec, auto&& test) {
    auto operands = operands_of(args, spec);
    return std::any_of(operands.begin(), operands.end(), [&](const ShWord* w) { return test(*w); });
  };

  // eval runs its arguments, joined by blanks, as a command in this shell:
  // rated as written (their expansions read again in the text it runs)
  // and, where the text shows what they expand to, as each text they may
  // make.
  if (name == "eval" && !args.empty()) {
    // The output of a program the text does not steer ("eval \"$(ssh-agent
    // -s)\"") runs what that program would, as "source <(…)" of it does;
    // the program itself is a command of the text.
    if (evals_unsteered_output(args)) return kRiskHarmless;
    std::string inner;
    std::vector<std::string> texts = {""};
    for (const auto& arg : args) {
      if (!inner.empty()) inner.push_back(' ');
      inner += arg.value;
      auto values = texts.empty() ? std::nullopt : read_word_texts(arg.raw, place(id, arg, origin), state_);
      std::vector<std::string> joined;
      for (const auto& text : texts) {
        for (const auto& value : values.value_or(std::vector<std::string>{})) {
          joined.push_back(text.empty() ? value : text + " " + value);
        }
      }
      texts = joined.size() <= kMaxEvalTexts ? std::move(joined) : std::vector<std::string>{};
    }
    RiskLevel level = rate_inner(inner, origin, false, depth + 1);
    for (const auto& text : texts) {
      if (text != inner) level = std::max(level, rate_inner(text, origin, false, depth + 1));
    }
    return level;
  }
  // A trap's action runs in this shell, where it is set and at any later
  // point: rated here and wherever the working folder changes later.
  if (name == "trap" && !args.empty()) {
    std::size_t first = args[0].value == "--" ? 1 : 0;
    if (first < args.size() && !args[first].value.starts_with('-')) {
      const std::string& action = args[first].value;
      auto same = [&](const Trap& trap) {
        return trap.action == action && trap.origin.text == origin.text &&
               trap.origin.offset == origin.offset;
      };
      auto known = std::find_if(traps_.begin(), traps_.end(), same);
      if (known == traps_.end()) {
        traps_.push_back(Trap{keep(action), origin, depth + 1});
        known = traps_.end() - 1;
      }
      const Trap trap = *known;
      return rate_trap(trap);
    }
    return kRiskHarmless;
  }
  if (lower == "cmd") {
    auto run = std::find_if(args.begin(), args.end(), [](const ShWord& w) {
      return text::equals_ignore_ascii_case(w.value, "/c") || text::equals_ignore_ascii_case(w.value, "/k");
    });
    if (run == args.end() || run + 1 == args.end()) return kRiskHarmless;
    return rate_inner(joined_values(args, static_cast<std::size_t>(run - args.begin()) + 1), origin, true,
                      depth + 1);
  }
  if ((lower == "powershell" || lower == "pwsh") && runs_encoded_command(args)) return kRiskCritical;
  if ((lower == "rd" || lower == "rmdir" || lower == "del" || lower == "erase") &&
      removes_tree_quietly(args)) {
    return kRiskCritical;
  }
  if ((lower == "remove-item" || lower == "ri") && removes_item_tree(args)) return kRiskCritical;
  if (name == "find") return rate_find(id, args, depth, origin);
  // awk's program: the first operand, unless -f names a file.
  if (lower == "awk" || lower == "gawk" || lower == "mawk" || lower == "nawk") {
    auto parsed = parse_arguments(
        args,
        OptionSpec{"Ffvielo", {"--field-separator", "--assign", "--file", "--source", "--include", "--load"}},
        false);
    RiskLevel level = kRiskHarmless;
    bool from_file = false;
    // The values -v gives its variables.
    CodeContext context;
    for (const auto& option : parsed.options) {
      if (option.name != "v" && !long_option_is(option.name, "--assign")) continue;
      auto eq = option.value.find('=');
      if (eq == std::string_view::npos) continue;
      context.variables.insert_or_assign(std::string(option.value.substr(0, eq)),
                                         std::string(option.value.substr(eq + 1)));
    }
    // The program as the shell hands it over: through the values the
    // text gives it, or unknown.
    auto rate_program_text = [&](std::string_view text) {
      RiskLevel found = rate_code(lower, text, depth, origin, context);
      if (text.find_first_of("$`") == std::string_view::npos) return found;
      return std::max(found, rate_code_argument(id, command, text, {.language = lower, .context = &context},
                                                depth, origin));
    };
    for (const auto& option : parsed.options) {
      if (option.name == "e" || long_option_is(option.name, "--source")) {
        level = std::max(level, rate_program_text(option.value));
      }
      if (option.name == "f" || long_option_is(option.name, "--file")) {
        from_file = true;
        level = std::max(level, rate_file_operand(id, command, option.value,
                                                  {.language = lower, .context = &context}, depth, origin));
      }
    }
    if (!from_file && !parsed.operands.empty()) {
      level = std::max(level, rate_program_text(parsed.operands.front()->value));
    }
    return level;
  }
  // rsync deleting at its destination: the home or root folder emptied.
  if (name == "rsync") {
    bool deletes = std::any_of(args.begin(), args.end(), [](const ShWord& w) {
      return w.value.starts_with("--del") || w.value == "--remove-source-files";
    });
    auto operands = operands_of(
        args, {"eBfTMm",
               {"--rsh", "--rsync-path", "--filter", "--exclude", "--include", "--files-from", "--temp-dir",
                "--compare-dest", "--link-dest", "--copy-dest", "--backup-dir", "--suffix", "--chmod",
                "--chown", "--log-file", "--password-file", "--timeout", "--port"}});
    // Its destination rates it: a folder inside the usual deploy places
    // (/var/www, /srv, /opt) is ordinary; the root or home folder, their
    // entries and the system folders are not.
    if (deletes && !operands.empty() && names_broad_start(operands.back()->value) &&
        !names_deploy_folder(operands.back()->value)) {
      return kRiskCritical;
    }
    // Sending the root or home folder, or every entry of one, and removing
    // the files sent takes them away as rm -r does.
    const bool removes_sources = std::any_of(args.begin(), args.end(), [](const ShWord& w) {
      return long_option_is(w.value, "--remove-source-files");
    });
    if (removes_sources && operands.size() > 1 &&
        std::any_of(operands.begin(), operands.end() - 1,
                    [](const ShWord* w) { return names_root_or_home_whole(w->value); })) {
      return kRiskCritical;
    }
  }
  // Moving the root or home folder, or every entry of one, elsewhere takes
  // it away as rm -r does.
  if (name == "mv") {
    auto parsed = parse_arguments(args, OptionSpec{"tS", {"--target-directory", "--suffix"}});
    const bool into = parsed.has_letter('t') || parsed.has_long("--target-directory");
    const std::size_t sources =
        into ? parsed.operands.size() : std::max<std::size_t>(parsed.operands.size(), 1) - 1;
    for (std::size_t k = 0; k < sources; ++k) {
      if (names_root_or_home_whole(parsed.operands[k]->value)) return kRiskCritical;
    }
  }
  if ((name == "cp" || name == "mv" || name == "install") && copies_over_system_file(name, args)) {
    return kRiskCritical;
  }
  if (name == "tee" && operand_matches({"", {}}, [](const ShWord& w) { return names_system_file(w); })) {
    return kRiskCritical;
  }
  if (name == "dd") {
    // Zeros or random data written to a regular file make a test file.
    bool regular = false;
    bool random = false;
    for (const auto& arg : args) {
      std::string_view value = arg.value;
      if (value.starts_with("of=") && names_system_file(value.substr(3))) return kRiskCritical;
      if (value.starts_with("of=")) regular = value.size() > 3 && !value.substr(3).starts_with("/dev/");
      if (value.starts_with("if=/dev/zero") || value.starts_with("if=/dev/random") ||
          value.starts_with("if=/dev/urandom")) {
        random = true;
      }
    }
    if (random) return regular ? kRiskHigh : kRiskCritical;
  }
  if ((name == "chmod" || name == "chown" || name == "chgrp") && changes_recursively(args) &&
      operand_matches({"", {"--reference", "--from"}},
                      [](const ShWord& w) { return names_top_folder(w.value); })) {
    return kRiskCritical;
  }
  if (name == "kill" && kills_every_process(args)) return kRiskCritical;
  if (kills_every_process_by_name(name, args)) return kRiskCritical;
  // killall5 signals every process but those of its own session.
  if (name == "killall5") return kRiskCritical;
  if (name == "mkfs" || name.starts_with("mkfs.") || name == "mke2fs" || name == "mkswap")
    return kRiskCritical;
  if (name == "wipefs" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
        return long_option_is(w.value, "--all") || long_option_is(w.value, "--offset") ||
               cluster_has(w.value, 'a') || cluster_has(w.value, 'o');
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
  // socat joining a connection to a program (EXEC:, SYSTEM:).
  if (name == "socat" && std::any_of(args.begin(), args.end(), [](const ShWord& w) {
        auto lower = text::ascii_lower(w.value);
        return lower.starts_with("exec:") || lower.starts_with("system:");
      })) {
    return kRiskCritical;
  }
  return kRiskHarmless;
}

// sh splits words at spaces and tabs only and commands at line feeds;
// PowerShell also splits words at the other Unicode blanks (U+00A0 and the
// like, vertical tab, form feed) and commands at carriage returns. The
// command is rated as written and, when it holds such a character, also
// with each of them read as a blank and with the line ends among them read
// as line feeds; the highest rating counts.
std::vector<std::string> other_readings(std::string_view command) {
  auto other_blank = [](std::optional<char32_t> cp) {
    return cp && (*cp == '\r' || *cp == 0x85 || *cp == 0x2028 || *cp == 0x2029 || *cp == '\v' ||
                  *cp == '\f' || (*cp >= 0x80 && text::is_white_space(*cp)));
  };
  bool any = false;
  for (std::size_t at = 0; at < command.size() && !any;) {
    unsigned char c = static_cast<unsigned char>(command[at]);
    if (c < 0x80 && c != '\v' && c != '\f' && c != '\r') {
      ++at;
      continue;
    }
    any = other_blank(text::next_code_point(command, at));
  }
  if (!any) return {};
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

// One reading of the whole text: its segments by the tables, and what sh
// runs. A reading that runs out of steps or nesting is high risk at least.
RiskLevel rate_whole(std::string_view command) {
  ReadingBudget budget(kBaseSteps + kStepsPerByte * static_cast<std::int64_t>(command.size()));
  TableMemo memo;
  RiskLevel level = rate_segments(command, budget, memo);
  Rating rating(command, budget, memo);
  level = std::max(level, rating.run());
  if (rating.gave_up()) level = std::max(level, kRiskHigh);
  return level;
}

}  // namespace

std::vector<std::string> command_segments(std::string_view command) {
  std::vector<std::string_view> segments;
  ReadingBudget budget(kBaseSteps + kStepsPerByte * static_cast<std::int64_t>(command.size()));
  split_segments(command, segments, budget);
  return {segments.begin(), segments.end()};
}

ArgumentLists read_argument_lists(std::string_view command, std::string_view program) {
  ArgumentLists out;
  ReadingBudget budget(kBaseSteps + kStepsPerByte * static_cast<std::int64_t>(command.size()));
  TableMemo memo;
  Rating rating(command, budget, memo);
  rating.observe(program, out);
  rating.run();
  if (rating.gave_up()) out.unknown = true;
  std::sort(out.lists.begin(), out.lists.end());
  out.lists.erase(std::unique(out.lists.begin(), out.lists.end()), out.lists.end());
  return out;
}

RiskLevel classify_command_risk(std::string_view command) {
  // A fault of the reading (an exception of the library or a memory
  // shortage) leaves the text unknown: it is asked about, never let
  // through and never an end of the program.
  try {
    RiskLevel level = rate_whole(command);
    for (const auto& reading : other_readings(command)) level = std::max(level, rate_whole(reading));
    return level;
  } catch (const std::exception& error) {
    log::warn(kLogTarget, "command text of {} bytes not read ({}); asking about it", command.size(),
              error.what());
  } catch (...) {
    log::warn(kLogTarget, "command text of {} bytes not read; asking about it", command.size());
  }
  return kRiskHigh;
}

}  // namespace torvik::tools::security
