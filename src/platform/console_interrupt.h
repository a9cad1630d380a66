#pragma once

// The console's Ctrl+C (SIGINT here) as an event that a thread waits for.
// While a listener lives, Ctrl+C no longer ends the process: each press is
// queued for the listener instead. Ctrl+C pressed while a line editor reads
// the terminal is the editor's key and does not reach a listener.

#include <memory>
#include <stop_token>

#include "utils/result.h"

namespace torvik::platform {

class CtrlCListener {
 public:
  virtual ~CtrlCListener() = default;

  // Blocks until Ctrl+C is pressed (true; the press is used up) or `stop` is
  // requested (false). The stop request is noticed within about 50 ms. One
  // waiting thread at a time.
  virtual bool wait(std::stop_token stop) = 0;
};

// Starts listening. At most one listener exists at a time in a process; the
// process's previous handling of Ctrl+C comes back when it goes. Fails when a
// listener exists already or the handler cannot be installed.
Result<std::unique_ptr<CtrlCListener>> listen_for_ctrl_c();

}  // namespace torvik::platform
