#pragma once

// The mode dispatch: with no subcommand and no running daemon to hand the
// one-shot question to, it builds the application once and runs exactly one
// front end: voice mode (then the console), a one-shot question (directly
// with --no-daemon, else answered by a new daemon that then stays, or by
// the daemon of a question started at the same instant, in which case no
// application is built here), or the
// console that --interface chooses. Sets ENHANCED_MODE for --enhanced and
// QUESTION_MODE while a one-shot question or its daemon runs.

#include <memory>
#include <optional>

#include "config/config.h"
#include "console/app_builder.h"
#include "console/cli.h"
#include "console/task_executor.h"
#include "utils/result.h"

namespace torvik::console {

// Builds the application and runs the front end the command line asks for;
// the exit status (0, or that of a one-shot question handed to a daemon that
// started at the same instant), the front end's error, or build_app's error
// unchanged. Blocking.
Result<int> dispatch_mode(const Cli& cli, const config::Config& config);

// The console for `interface` (absent counts as cli): the interactive
// console for cli and interactive; for tui, web, voice and gui a warning in
// the log and the plain console loop.
Status dispatch_interface(const std::shared_ptr<const AgentApp>& app, std::optional<InterfaceMode> interface);

}  // namespace torvik::console
