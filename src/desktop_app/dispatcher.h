#pragma once

// The one door from the pages into the core: every command call is matched
// by name against the command table, its arguments are read and checked, the
// session and readiness rules of its row are applied, and then its body runs
// (on the shell's thread for inline rows, on the shell's worker pool for
// async ones).

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_app/app_state.h"
#include "desktop_app/command_bodies.h"
#include "desktop_app/command_table.h"
#include "platform/window_shell.h"

namespace torvik::desktop_app {

// Runs one call of `row` on the calling thread: nothing of the body runs
// when an argument is missing or of the wrong type.
CommandAnswer run_command(GuiApp& gui, const CommandRow& row, const std::string& window,
                          const nlohmann::json& args);

// The answer to `call`, or nullopt when no row has its name (the shell then
// answers with its unknown-command text).
std::optional<CommandAnswer> dispatch_command(GuiApp& gui, const platform::CommandCall& call);

// One shell command per row, inline or async as the row says, each running
// run_command. `gui` must outlive the shell.
std::vector<platform::CommandSpec> command_specs(GuiApp& gui);

namespace commands {

// The steering commands.
CommandAnswer submit_user_confirmation(CommandContext& ctx, const CommandArgs& args);
CommandAnswer stop_current_task(CommandContext& ctx, const CommandArgs& args);
CommandAnswer reset_abort_flag(CommandContext& ctx, const CommandArgs& args);
CommandAnswer notify_frontend_ready(CommandContext& ctx, const CommandArgs& args);

}  // namespace commands

}  // namespace torvik::desktop_app
