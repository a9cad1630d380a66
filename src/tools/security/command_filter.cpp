#include "tools/security/command_filter.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "tools/security/pattern_table.h"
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

void split_segments(std::string_view text, std::vector<std::string>& out) {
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
      split_segments(text.substr(inner_start, inner_end - inner_start), out);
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

}  // namespace

std::vector<std::string> command_segments(std::string_view command) {
  std::vector<std::string> segments;
  split_segments(command, segments);
  return segments;
}

RiskLevel classify_command_risk(std::string_view command) {
  auto segments = command_segments(command);
  if (segments.size() <= 1) return rate(command, true);
  RiskLevel level = rate(command, false);
  for (const auto& segment : segments) level = std::max(level, rate(segment, true));
  return level;
}

}  // namespace torvik::tools::security
