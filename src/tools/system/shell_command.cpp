#include "tools/system/shell_command.h"

#include <vector>

#include "tools/params.h"
#include "tools/system/log_targets.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::system {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Positions of the `quote` characters that lie outside a quotation of the
// other kind: outside any quotation a quote opens one, and only the same
// character closes it. With `backslash_escapes` (POSIX sh), a backslash
// outside quotations escapes the next character, and inside double quotes it
// escapes `"`, a backslash, `$`, `` ` `` and a line feed; an escaped quote is
// ordinary text. Inside single quotes nothing is escaped.
std::vector<std::size_t> counted_quotes(std::string_view command, char quote, bool backslash_escapes) {
  std::vector<std::size_t> positions;
  char open = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (backslash_escapes && c == '\\' && open != '\'') {
      if (i + 1 < command.size()) {
        char next = command[i + 1];
        bool escapes = open == 0 || next == '"' || next == '\\' || next == '$' || next == '`' || next == '\n';
        if (escapes) ++i;
      }
      continue;
    }
    if (c != '\'' && c != '"') continue;
    if (open == 0) {
      open = c;
    } else if (c == open) {
      open = 0;
    } else {
      continue;  // the other quote inside a quotation is ordinary text
    }
    if (c == quote) positions.push_back(i);
  }
  return positions;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace

ShellParams read_shell_params(const json::Json& params) {
  ShellParams p;
  p.command = params::optional_string(params, "command");
  p.timeout_secs = params::optional_uint(params, "timeout").value_or(kDefaultTimeoutSecs);
  p.long_running = params::optional_bool(params, "long_running").value_or(false);
  p.run_in_background = params::optional_bool(params, "run_in_background").value_or(false);
  p.stream_output = params::optional_bool(params, "stream_output").value_or(false);
  p.merge_env = params::optional_bool(params, "merge_env").value_or(false);
  p.use_cmd = params::optional_bool(params, "use_cmd").value_or(false);
  p.truncate_output = params::optional_bool(params, "truncate_output").value_or(true);
  p.cwd = params::optional_string(params, "cwd");
  return p;
}

bool is_winget_installation(std::string_view given_command) {
  std::string lowered = text::to_lower(given_command);
  return contains(lowered, "winget install") || contains(lowered, "winget upgrade") ||
         contains(lowered, "winget uninstall");
}

std::uint64_t effective_timeout_secs(const ShellParams& params, std::string_view given_command) {
  std::uint64_t timeout = params.timeout_secs;
  if ((params.long_running || is_winget_installation(given_command)) && timeout < kLongRunningTimeoutSecs) {
    log::info(kShellLogTarget, "Long running command detected, increasing timeout to 5 minutes");
    timeout = kLongRunningTimeoutSecs;
  }
  return timeout;
}

std::filesystem::path execution_directory(const std::filesystem::path& working_dir,
                                          const std::optional<std::string>& cwd) {
  if (!cwd) return working_dir;
  std::filesystem::path dir(*cwd);
  if (dir.is_absolute()) return dir;
  return working_dir / dir;
}

std::string repair_quotes(std::string command, platform::ShellKind kind) {
  const bool backslash_escapes = kind == platform::ShellKind::PosixSh;
  for (char quote : {'\'', '"'}) {
    auto positions = counted_quotes(command, quote, backslash_escapes);
    if (positions.size() % 2 == 0) continue;
    if (text::is_blank(std::string_view(command).substr(positions.back() + 1))) continue;
    command.push_back(quote);
    log::debug(
        kShellLogTarget, "{}",
        quote == '\'' ? "Fixed unclosed single quote in command" : "Fixed unclosed double quote in command");
  }
  return command;
}

std::string join_command_lines(std::string command) {
  if (!contains(command, "\n") || contains(command, "@'") || contains(command, "@\"")) return command;
  std::vector<std::string_view> kept;
  for (std::string_view line : text::split_lines(command)) {
    std::string_view trimmed = text::trim_white_space(line);
    if (!trimmed.empty()) kept.push_back(trimmed);
  }
  std::string joined = text::join(kept, "; ");
  log::debug(kShellLogTarget, "Converted multi-line command to single line");
  return joined;
}

std::optional<ToolResult> wait_mode_refusal(std::string_view prepared, platform::ShellKind kind) {
  if (kind == platform::ShellKind::PosixSh) return std::nullopt;
  std::string lowered = text::to_lower(prepared);
  bool cmd = kind == platform::ShellKind::Cmd;
  bool refused = cmd ? contains(lowered, "start") && contains(lowered, "/wait")
                     : contains(lowered, "start-process") && contains(lowered, "-wait");
  if (!refused) return std::nullopt;
  ToolResult result;
  result.content = cmd ? "❌ 不允许使用wait模式启动进程\n请移除 /wait 参数"
                       : "❌ 不允许使用wait模式启动进程\n请移除 -Wait 参数";
  result.display_content = "❌ 不允许使用wait模式启动进程";
  result.success = false;
  return result;
}

std::string apply_command_rewrites(std::string prepared) {
  if (contains(prepared, "Get-WinEvent")) {
    if (contains(prepared, "-FilterXPath")) {
      log::warn(kShellLogTarget,
                "Get-WinEvent with -FilterXPath may run for a long time; running it unchanged");
    }
    return prepared;
  }
  if (contains(prepared, "gpresult")) {
    log::warn(kShellLogTarget, "Detected slow gpresult command, using fast version...");
    if (contains(prepared, "/r")) return replace_all(std::move(prepared), "gpresult /r", "gpresult /s");
    return "timeout 15 " + prepared;
  }
  if (contains(prepared, "&&") && prepared.size() > 50) {
    log::warn(kShellLogTarget, "Long command chained with '&&'; running it unchanged");
  }
  return prepared;
}

PreparedCommand prepare_command(std::string_view given_command, platform::ShellKind kind) {
  PreparedCommand prepared;
  prepared.text = repair_quotes(std::string(text::trim_white_space(given_command)), kind);
  if (kind == platform::ShellKind::PosixSh) return prepared;
  prepared.text = join_command_lines(std::move(prepared.text));
  prepared.refusal = wait_mode_refusal(prepared.text, kind);
  if (prepared.refusal) return prepared;
  prepared.text = apply_command_rewrites(std::move(prepared.text));
  return prepared;
}

ShellSpawnSpec shell_spawn_spec(platform::ShellKind kind, std::string prepared) {
  ShellSpawnSpec spec;
  switch (kind) {
    case platform::ShellKind::PowerShell:
      spec.program = "powershell";
      spec.first_arg = "-Command";
      spec.command_arg = std::string(kPowerShellUtf8Prefix) + prepared;
      break;
    case platform::ShellKind::Cmd:
      spec.program = "cmd";
      spec.first_arg = "/C";
      spec.command_arg = std::move(prepared);
      spec.raw_command = true;
      break;
    case platform::ShellKind::PosixSh:
      spec.program = "/bin/sh";
      spec.first_arg = "-c";
      spec.command_arg = std::move(prepared);
      break;
  }
  return spec;
}

platform::SpawnOptions background_spawn_options(platform::ShellKind kind, std::string_view given_command) {
  platform::SpawnOptions options;
  switch (kind) {
    case platform::ShellKind::PowerShell:
      options.program = "powershell";
      options.args = {"-NoProfile", "-NonInteractive", "-Command",
                      std::string(kPowerShellUtf8Prefix) + std::string(given_command)};
      break;
    case platform::ShellKind::Cmd:
      options.program = "cmd";
      options.args = {"/C", std::string(given_command)};
      options.verbatim_last_arg = true;
      break;
    case platform::ShellKind::PosixSh:
      options.program = "/bin/sh";
      options.args = {"-c", std::string(given_command)};
      break;
  }
  return options;
}

}  // namespace torvik::tools::system
