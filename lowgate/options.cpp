#include "options.h"

#include <string_view>

#include "core/command_line.h"

namespace torvik::lowgate {
namespace {

std::u16string option_line(std::u16string_view option, std::u16string_view description) {
  std::u16string line = u"  ";
  line += option;
  if (option.size() < 22) line.append(22 - option.size(), u' ');
  line += description;
  line += u"\n";
  return line;
}

std::u16string make_usage() {
  std::u16string text =
      u"Usage: lowgate.exe [options] -- <command> [args...]\n"
      u"\n"
      u"Options:\n";
  text += option_line(u"--low-il", u"Set Low Integrity Level on child process");
  text += option_line(u"--restricted-token", u"Create Restricted Token (strip admin SIDs)");
  text += option_line(u"--job-object", u"Assign child process to a Job Object");
  text += option_line(u"--max-processes=N", u"Max child processes in Job Object (default: 64)");
  text += option_line(u"--writable-dir=DIR", u"Grant Low IL write access to DIR (repeatable)");
  text += option_line(u"--timeout=SECONDS", u"Execution timeout in seconds (0 = infinite)");
  text += option_line(u"--verbose", u"Print debug info to stderr");
  text += option_line(u"--help", u"Show this help message");
  text +=
      u"\n"
      u"Example:\n"
      u"  lowgate.exe --low-il --restricted-token --job-object -- powershell.exe -Command \"Get-Date\"\n";
  return text;
}

bool take_value(std::u16string_view arg, std::u16string_view prefix, std::u16string_view& value) {
  if (!arg.starts_with(prefix)) return false;
  value = arg.substr(prefix.size());
  return true;
}

}  // namespace

const std::u16string& usage_text() {
  static const std::u16string text = make_usage();
  return text;
}

std::uint32_t parse_decimal(std::u16string_view text) {
  std::uint64_t value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(value);
}

ParseOutcome parse_launcher_options(const std::vector<std::u16string>& args) {
  ParseOutcome outcome;
  LauncherOptions options;
  bool command_part = false;
  bool has_command = false;
  for (const auto& arg : args) {
    if (command_part) {
      if (has_command) options.command_line.push_back(u' ');
      options.command_line += midspawn::quote_argument(arg);
      has_command = true;
      continue;
    }
    std::u16string_view value;
    if (arg == u"--") {
      command_part = true;
    } else if (arg == u"--low-il") {
      options.low_il = true;
    } else if (arg == u"--restricted-token") {
      options.restricted_token = true;
    } else if (arg == u"--job-object") {
      options.job_object = true;
    } else if (arg == u"--verbose") {
      options.verbose = true;
    } else if (take_value(arg, u"--max-processes=", value)) {
      options.max_processes = parse_decimal(value);
      if (options.max_processes == 0) options.max_processes = 64;
    } else if (take_value(arg, u"--timeout=", value)) {
      options.timeout_seconds = parse_decimal(value);
    } else if (take_value(arg, u"--writable-dir=", value)) {
      options.writable_dirs.emplace_back(value);
    } else if (arg == u"--help" || arg == u"-h") {
      outcome.messages = usage_text();
      return outcome;
    } else {
      outcome.messages = u"[lowgate] Unknown option: " + arg + u"\n" + usage_text();
      return outcome;
    }
  }
  if (!has_command) {
    outcome.messages = u"[lowgate] Error: No command specified after '--'\n" + usage_text();
    return outcome;
  }
  outcome.options = std::move(options);
  return outcome;
}

}  // namespace torvik::lowgate
