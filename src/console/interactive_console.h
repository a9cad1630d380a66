#pragma once

// The default console: a line editor with a persistent history and a hint
// for the commands, the slash commands, "!" and "!?" shell commands with a
// working directory of the console's own, the /sandbox command, and every
// other line sent to the agent as a task. One line is handled completely
// before the next prompt. While a task or a shell command runs, the keys
// typed on the terminal belong to it: Escape stops it, and nothing typed
// reaches the next prompt.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "console/task_executor.h"
#include "display/console_lines.h"
#include "utils/result.h"

namespace torvik::console {

// The commands the hint completes, in the order they are tried.
inline constexpr std::string_view kHintCommands[] = {"exit",    "/agents", "/stats", "/clear", "/compress",
                                                     "/resume", "!?",      "!",      "quit"};

// The hint for the line typed so far: the rest of the first command of
// kHintCommands that starts with the whole line; nothing for an empty line
// or when that command is the whole line.
std::optional<std::string> complete_console_command(std::string_view line);

// Runs the console on standard input and output until "exit", "quit", the end
// of the input or a read error (success). Fails when the line editor cannot
// be set up or cannot record a history entry. Blocking.
Status run_enhanced_interactive(const display::InteractiveConsoleSettings& settings,
                                std::shared_ptr<const TaskExecutor> executor);

}  // namespace torvik::console
