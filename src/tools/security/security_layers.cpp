#include "tools/security/security_layers.h"

#include <algorithm>
#include <array>

#include "config/loader.h"
#include "platform/environment.h"
#include "platform/system_paths.h"
#include "tools/security/path_text.h"
#include "tools/security/path_validator.h"
#include "tools/security/sh_tokens.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

constexpr std::array<std::string_view, 10> kWindowsSystemPrefixes = {
    R"(c:\windows)",
    "c:/windows",
    R"(c:\program files)",
    "c:/program files",
    R"(c:\program files (x86))",
    "c:/program files (x86)",
    R"(c:\programdata)",
    "c:/programdata",
    R"(c:\users\default)",
    "c:/users/default",
};

constexpr std::array<std::string_view, 6> kWindowsSystemMarkers = {
    R"(\system32)", "/system32", R"(\syswow64)", "/syswow64", R"(\windows\system)", "/windows/system",
};

constexpr std::string_view kSensitivePathMessage = "操作涉及系统关键目录或文件路径，建议谨慎确认后再继续：";
constexpr std::string_view kSystemCommandMessage = "命令将影响系统/关键目录，请确认是否继续执行：";
constexpr std::string_view kRedirectMessage =
    "命令包含可能导致文件覆盖的重定向操作（>），请确认是否继续执行：";
constexpr std::string_view kHighRiskMessage = "检测到高风险系统命令，建议谨慎确认后再执行：";
constexpr std::string_view kCriticalMessage = "检测到极高风险系统命令，已被安全策略拦截：";
constexpr std::string_view kLogTarget = "torvik::tools::security::security_layers";

std::string concat(std::string_view a, std::string_view b) {
  std::string out(a);
  out.append(b);
  return out;
}

// The segments of a command for unwrapping: split at "||", "&&", "|" and
// ";" (a single "&" is the call operator and does not separate), trimmed,
// empty ones left out.
std::vector<std::string_view> shell_segments(std::string_view command) {
  std::vector<std::string_view> out;
  auto push = [&](std::string_view piece) {
    piece = text::trim_ascii_space(piece);
    if (!piece.empty()) out.push_back(piece);
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < command.size()) {
    std::size_t length = 0;
    if (command.substr(i, 2) == "||" || command.substr(i, 2) == "&&") {
      length = 2;
    } else if (command[i] == '|' || command[i] == ';') {
      length = 1;
    }
    if (length == 0) {
      ++i;
      continue;
    }
    push(command.substr(start, i - start));
    i += length;
    start = i;
  }
  push(command.substr(start));
  return out;
}

// Tokens split at white space outside quotes. A double quote toggles the
// quoted state; a single quote only switches it on. Quotes stay in tokens.
std::vector<std::string> shell_tokens(std::string_view segment) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoted = false;
  for (char c : segment) {
    if (c == '"') {
      quoted = !quoted;
      current.push_back(c);
    } else if (c == '\'') {
      quoted = true;
      current.push_back(c);
    } else if (text::is_ascii_space(c) && !quoted) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

void add_program(std::vector<std::string>& out, std::string_view token) {
  auto name = normalize_program_name(token);
  if (!name.empty()) out.push_back(std::move(name));
}

void unwrap_segment(const std::vector<std::string>& tokens, std::vector<std::string>& out) {
  std::string word = text::ascii_lower(tokens[0]);
  if (word == "powershell" || word == "powershell.exe" || word == "pwsh" || word == "pwsh.exe") {
    bool encoded = std::any_of(tokens.begin() + 1, tokens.end(), [](const std::string& t) {
      auto lower = text::ascii_lower(t);
      return lower == "-encodedcommand" || lower == "-e" || lower == "-enc";
    });
    if (encoded) {
      out.emplace_back("__encoded_command__");
      return;
    }
  } else if (word == "cmd" || word == "cmd.exe") {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      auto lower = text::ascii_lower(tokens[i]);
      if (lower != "/c" && lower != "/k") continue;
      if (i + 1 < tokens.size()) {
        std::string inner;
        for (std::size_t k = i + 1; k < tokens.size(); ++k) {
          if (!inner.empty()) inner.push_back(' ');
          inner += tokens[k];
        }
        auto nested = unwrap_nested_shell(inner);
        out.insert(out.end(), nested.begin(), nested.end());
      }
      break;
    }
    return;
  } else if (word == "start") {
    auto it = std::find_if(tokens.begin() + 1, tokens.end(),
                           [](const std::string& t) { return !t.starts_with('/'); });
    if (it != tokens.end()) add_program(out, *it);
    return;
  } else if (word == "start-process" || word == "saps") {
    for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
      if (text::ascii_lower(tokens[i]) == "-filepath") {
        add_program(out, tokens[i + 1]);
        return;
      }
    }
    auto it = std::find_if(tokens.begin() + 1, tokens.end(),
                           [](const std::string& t) { return !t.starts_with('-'); });
    if (it != tokens.end()) add_program(out, *it);
    return;
  } else if (word == "invoke-item" || word == "ii" || word == "&") {
    if (tokens.size() > 1) add_program(out, tokens[1]);
    return;
  }
  auto name = normalize_program_name(tokens[0]);
  if (text::ascii_lower(name).ends_with(".exe")) out.push_back(std::move(name));
}

std::string_view without_exe(std::string_view lowered) {
  if (lowered.ends_with(".exe")) lowered.remove_suffix(4);
  return lowered;
}

// True when a simple command of `command`, as sh reads it, overwrites a file
// through standard output: ">", ">|", "1>" or "&>" with a target other than
// nul or /dev/null. Quotes after the operator do not hide it, unlike the
// backward scan of find_redirect_target; appends and other streams stay
// exempt.
bool overwrites_a_file(std::string_view command) {
  for (const auto& simple : tokenize_sh(command).commands) {
    for (const auto& redirect : simple.redirects) {
      bool overwrite = redirect.op == ">" || redirect.op == ">|" || redirect.op == "&>";
      if (!overwrite || (redirect.fd && *redirect.fd != 1)) continue;
      auto lower = text::ascii_lower(redirect.target.value);
      if (!lower.empty() && lower != "nul" && lower != "/dev/null") return true;
    }
  }
  return false;
}

}  // namespace

std::string tool_category(std::string_view name) {
  constexpr std::array<std::string_view, 9> kFileTools = {
      "read",      "read_file",  "read_file_by_lines", "read_file_by_bytes", "write_file",
      "edit_file", "list_files", "multi_edit",         "smart_file_manager"};
  constexpr std::array<std::string_view, 8> kSystemTools = {"shell",       "bash_output", "kill_bash",
                                                            "system_info", "system_mcp",  "filesystem_mcp",
                                                            "czkawka",     "whisper"};
  if (name.starts_with("mcp__")) return "mcp";
  if (name.starts_with("windows-")) return "windows";
  if (std::ranges::find(kFileTools, name) != kFileTools.end()) return "file";
  if (std::ranges::find(kSystemTools, name) != kSystemTools.end()) return "system";
  if (name == "grep" || name == "find") return "search";
  if (name == "web_fetch" || name == "web_search") return "network";
  if (name == "browser") return "browser";
  return "core";
}

bool is_shell_call(std::string_view called_name, std::string_view resolved_name) {
  if (resolved_name == "shell") return true;
  if (std::ranges::find(kShellWords, called_name) != kShellWords.end()) return true;
  return std::ranges::find(kMcpShellTools, resolved_name) != kMcpShellTools.end();
}

std::optional<OperationContext> classify_tool_operation(std::string_view called_name,
                                                        std::string_view resolved_name,
                                                        const std::optional<std::string>& category,
                                                        const json::Json& parameters) {
  OperationContext context;
  context.tool_name = std::string(called_name);
  context.category = category;
  bool is_shell = is_shell_call(called_name, resolved_name);

  if (is_shell) {
    context.kind = OperationKind::Command;
  } else if (!category) {
    context.kind = OperationKind::Other;
  } else if (*category == "file") {
    if (resolved_name.find("read") != std::string_view::npos || resolved_name.starts_with("list_")) {
      context.kind = OperationKind::Read;
    } else if (resolved_name.find("delete") != std::string_view::npos ||
               resolved_name.find("remove") != std::string_view::npos) {
      context.kind = OperationKind::Delete;
    } else {
      context.kind = OperationKind::Write;
    }
  } else if (*category == "system") {
    context.kind = OperationKind::Command;
  }

  if (parameters.is_object()) {
    for (const char* key : {"path", "directory", "cwd", "file_path"}) {
      auto it = parameters.find(key);
      if (it != parameters.end() && it->is_string()) context.paths.push_back(it->get<std::string>());
    }
    auto paths = parameters.find("paths");
    if (paths != parameters.end() && paths->is_array()) {
      for (const auto& element : *paths) {
        if (element.is_string()) context.paths.push_back(element.get<std::string>());
      }
    }
    if (is_shell) {
      auto command = parameters.find("command");
      if (command != parameters.end() && command->is_string()) context.command = command->get<std::string>();
    }
  }

  if (context.paths.empty() && !context.command) return std::nullopt;
  return context;
}

bool is_system_path(std::string_view text) {
  std::string lower = text::ascii_lower(text);
  for (auto prefix : kWindowsSystemPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  for (auto marker : kWindowsSystemMarkers) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  for (const auto& prefix : platform::system_path_prefixes()) {
    if (lower.starts_with(prefix) && (lower.size() == prefix.size() || lower[prefix.size()] == '/')) {
      return true;
    }
  }
  return false;
}

SecurityVerdict check_sensitive_paths(const OperationContext& context) {
  auto lookup = [](std::string_view name) { return platform::env::get(name); };
  for (const auto& path : context.paths) {
    // The tools expand variables before they resolve a path, so the expanded
    // text is judged too ("$HOME/../../etc" leads into /etc).
    std::string expanded = expand_environment_variables(path, lookup);
    // A link that leads out of the working directory is judged where it
    // leads ("slash_link/etc/cron.d/x" with slash_link -> / is /etc).
    std::error_code ec;
    auto working_dir = std::filesystem::current_path(ec);
    auto resolved = ec ? std::nullopt : resolved_outside(working_dir, expanded);
    if (is_system_path(normalize_absolute_lexically(path)) ||
        is_system_path(normalize_absolute_lexically(expanded)) ||
        (resolved && is_system_path(resolved->native()))) {
      return SecurityVerdict::confirm(kRiskHigh, concat(kSensitivePathMessage, path));
    }
  }
  return SecurityVerdict::allow();
}

std::string normalize_program_name(std::string_view token) {
  token = text::trim_ascii_space(token);
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!token.empty() && is_quote(token.front())) token.remove_prefix(1);
  while (!token.empty() && is_quote(token.back())) token.remove_suffix(1);
  auto slash = token.find_last_of("\\/");
  if (slash != std::string_view::npos) token.remove_prefix(slash + 1);
  return std::string(token);
}

std::vector<std::string> unwrap_nested_shell(std::string_view command) {
  std::vector<std::string> names;
  for (auto segment : shell_segments(command)) {
    auto tokens = shell_tokens(segment);
    if (!tokens.empty()) unwrap_segment(tokens, names);
  }
  return names;
}

bool process_name_matches(std::string_view name, const std::vector<std::string>& list) {
  std::string wanted = text::ascii_lower(name);
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return without_exe(text::ascii_lower(entry)) == without_exe(wanted);
  });
}

std::optional<std::string> find_redirect_target(std::string_view command) {
  std::size_t i = command.size();
  std::optional<std::size_t> operator_at;
  while (i > 0) {
    --i;
    char c = command[i];
    if (c == '}' || c == '"' || c == '\'' || c == ')' || c == ']') return std::nullopt;
    if (c != '>') continue;
    if (i > 0 && command[i - 1] == '>') {
      --i;  // ">>" appends
      continue;
    }
    if (i > 0 && command[i - 1] >= '0' && command[i - 1] <= '9') continue;  // "2>" and the like
    operator_at = i;
    break;
  }
  if (!operator_at) return std::nullopt;
  auto rest = text::trim_ascii_space(command.substr(*operator_at + 1));
  std::size_t end = 0;
  while (end < rest.size() && !text::is_ascii_space(rest[end]) && rest[end] != '&' && rest[end] != ';' &&
         rest[end] != '|') {
    ++end;
  }
  auto target = rest.substr(0, end);
  auto lower = text::ascii_lower(target);
  if (target.empty() || lower == "nul" || lower == "/dev/null" || target.starts_with('&'))
    return std::nullopt;
  return std::string(target);
}

SecurityVerdict evaluate_operation_security(const OperationContext& context) {
  return evaluate_operation_security(context, security_settings());
}

namespace {

SecurityVerdict evaluate_unguarded(const OperationContext& context, const SecuritySettings& settings) {
  switch (context.kind) {
    case OperationKind::Read:
    case OperationKind::Write:
    case OperationKind::Delete:
      return check_sensitive_paths(context);
    case OperationKind::Other:
      return SecurityVerdict::allow();
    case OperationKind::Command:
      break;
  }

  if (!context.paths.empty()) {
    auto verdict = check_sensitive_paths(context);
    if (verdict.kind != SecurityVerdict::Kind::Allow) return verdict;
  }
  if (!context.command || text::trim_ascii_space(*context.command).empty()) return SecurityVerdict::allow();
  const std::string& command = *context.command;

  bool whitelist_mode = settings.whitelist_enabled && !settings.whitelist.empty();
  bool blacklist_mode = !whitelist_mode && settings.blacklist_enabled && !settings.blacklist.empty();
  if (whitelist_mode || blacklist_mode) {
    for (const auto& name : unwrap_nested_shell(command)) {
      if (whitelist_mode && !process_name_matches(name, settings.whitelist)) {
        return SecurityVerdict::block(
            kRiskHigh, false,
            fmt::format("Shell command blocked: process '{}' is not in the window whitelist.", name));
      }
      if (blacklist_mode && process_name_matches(name, settings.blacklist)) {
        return SecurityVerdict::block(
            kRiskHigh, false,
            fmt::format("Shell command blocked: process '{}' is in the window blacklist.", name));
      }
    }
  }

  bool system = is_system_path(command);
  bool redirect = find_redirect_target(command).has_value() || overwrites_a_file(command);
  RiskLevel level = classify_command_risk(command);
  if (system) return SecurityVerdict::confirm(level, concat(kSystemCommandMessage, command));
  if (redirect) return SecurityVerdict::confirm(level, concat(kRedirectMessage, command));
  switch (level) {
    case kRiskHarmless:
    case kRiskUnrated:
      return SecurityVerdict::allow();
    case kRiskHigh:
      return SecurityVerdict::confirm(kRiskHigh, concat(kHighRiskMessage, command));
    default:
      return SecurityVerdict::block(kRiskCritical, true, concat(kCriticalMessage, command));
  }
}

}  // namespace

// The readers behind a verdict take text from the model; whatever one of
// them throws makes the operation one to ask about, never an abort.
SecurityVerdict evaluate_operation_security(const OperationContext& context,
                                            const SecuritySettings& settings) {
  const std::string shown = context.command.value_or(std::string());
  try {
    return evaluate_unguarded(context, settings);
  } catch (const std::exception& error) {
    log::warn(kLogTarget, "operation not judged ({}); asking about it", error.what());
  } catch (...) {
    log::warn(kLogTarget, "operation not judged; asking about it");
  }
  return SecurityVerdict::confirm(kRiskHigh, concat(kHighRiskMessage, shown));
}

SecuritySettings security_settings_from(const config::WindowWhitelistConfig& whitelist,
                                        const config::WindowBlacklistConfig& blacklist) {
  SecuritySettings settings;
  settings.whitelist_enabled = whitelist.enabled;
  settings.whitelist = whitelist.processes;
  settings.blacklist_enabled = blacklist.enabled;
  settings.blacklist = blacklist.processes;
  if (settings.whitelist_enabled &&
      std::none_of(settings.whitelist.begin(), settings.whitelist.end(),
                   [](const std::string& p) { return text::equals_ignore_ascii_case(p, "explorer"); })) {
    settings.whitelist.emplace_back("explorer");
  }
  return settings;
}

SecuritySettings load_security_settings() {
  auto loaded = config::load_llm_config(true);
  if (!loaded) return security_settings_from({}, {});
  return security_settings_from(loaded->window_whitelist, loaded->window_blacklist);
}

const SecuritySettings& security_settings() {
  static const SecuritySettings settings = load_security_settings();
  return settings;
}

}  // namespace torvik::tools::security
