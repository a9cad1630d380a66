#pragma once

// The pauses of synthesized input: key events, typing and clipboard waits
// pause the thread that runs the call. A tool takes its pause function at
// construction so that tests can record the pauses instead of waiting them.

#include <chrono>
#include <functional>
#include <thread>

namespace torvik::tools::windows {

// Pauses the calling thread for the given time. Must be callable from
// several threads at once.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The real pause: std::this_thread::sleep_for (nothing for 0 or less).
inline Sleeper thread_sleeper() {
  return [](std::chrono::milliseconds duration) {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  };
}

}  // namespace torvik::tools::windows
