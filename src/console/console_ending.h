#pragma once

// How a console ends while a scheduled run of its process goes on: as at the
// end of its input, it says so ("⏳ …") and waits for the run, telling how to
// cut the wait short; a second "exit" or "quit" typed meanwhile, or Ctrl+C,
// cuts the run short (given back when it had made no tool call, else
// recorded as run and cut), and the console ends once its record is written.

#include <atomic>
#include <memory>

#include "console/app_builder.h"

namespace torvik::console {

// Waits for the scheduled runs of `app` (finish_scheduled_runs) while the
// console's input is read for a line "exit" or "quit" (other lines are
// answered with the wait's notice; the end of the input only ends the
// reading) and Ctrl+C is watched: `ctrl_c`, when given, is the console's own
// flag of a Ctrl+C pressed (set by its listener); without it, a listener of
// this wait's own catches Ctrl+C while it lasts. Returns at once when no run
// goes on.
ScheduledRunsEnd end_console_with_scheduled_runs(const AgentApp& app,
                                                 std::shared_ptr<std::atomic<bool>> ctrl_c = nullptr);

}  // namespace torvik::console
