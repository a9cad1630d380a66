#pragma once

// The launcher's command line: `lowgate [options] -- <command> [args...]`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvik::lowgate {

struct LauncherOptions {
  bool low_il = false;
  bool restricted_token = false;
  bool job_object = false;
  bool verbose = false;
  std::uint32_t max_processes = 64;
  std::uint32_t timeout_seconds = 0;  // 0: no limit
  std::vector<std::u16string> writable_dirs;
  // Every argument after "--", each written as the Windows command-line
  // parser reads it back unchanged.
  std::u16string command_line;
};

// A parse either gives options or fails; `messages` holds what the launcher
// prints on standard error either way ("\n" line ends).
struct ParseOutcome {
  std::optional<LauncherOptions> options;
  std::u16string messages;
};

// The usage text, every line ending in "\n".
const std::u16string& usage_text();

// The leading decimal digits of `text` as a number (none gives 0), capped
// at 4294967295.
std::uint32_t parse_decimal(std::u16string_view text);

// Parses the arguments after the program name. "-h" and "--help" print the
// usage text and fail; an unknown option prints "[lowgate] Unknown option:"
// and the usage text and fails; no command after "--" fails with its error
// line and the usage text.
ParseOutcome parse_launcher_options(const std::vector<std::u16string>& args);

}  // namespace torvik::lowgate
