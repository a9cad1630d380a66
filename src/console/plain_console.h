#pragma once

// The plain console: a prompt "You: ", one line read through the display
// renderer, a few commands ("exit"/"quit", "/stats", "/clear", "/compress",
// "/sandbox ...") and every other line run as a task on the application.
// No line editor, no history. Ctrl+C asks the loop to stop before its next
// prompt; the end of the input ends it as well.

#include <atomic>
#include <memory>
#include <stop_token>

#include "console/app_builder.h"
#include "utils/result.h"

#include "platform/console_interrupt.h"

namespace torvik::console {

// Runs until "exit" or "quit", the first prompt after Ctrl+C, or the end of
// the input. Always succeeds. Blocking.
Status run_plain_console_loop(std::shared_ptr<const AgentApp> app);

// Waits on `listener` for Ctrl+C and then sets `stop_requested`; later
// presses are swallowed until `stop` is requested. Body of the loop's watcher
// thread; the listener is made before the thread starts, so that a press
// right after the first prompt is already caught.
void watch_ctrl_c(platform::CtrlCListener& listener, const std::shared_ptr<std::atomic<bool>>& stop_requested,
                  std::stop_token stop);

}  // namespace torvik::console
