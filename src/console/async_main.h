#pragma once

// The main sequence of every console mode and both subcommands (the sandbox
// worker and the desktop window app aside): hand a one-shot question to a
// running daemon when there is one, else set logging up and run the `mcp`
// subcommand, the `sandbox` subcommand or the mode dispatch.

#include "console/cli.h"
#include "utils/result.h"

namespace torvik::console {

// Runs the command line's mode; the process's exit status on success (0, or
// 1 when a running daemon answered the question with an error). An error of
// the `mcp` or `sandbox` subcommand is returned for the process entry to
// report. A failed mode dispatch does not return: its start-up error report
// ends the process with status 1. Blocking.
Result<int> async_main(Cli cli);

}  // namespace torvik::console
