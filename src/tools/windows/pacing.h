#pragma once

// The pauses of synthesized input: key events, typing and clipboard waits
// pause the thread that runs the call. A tool takes its pause function at
// construction so that tests can record the pauses instead of waiting them.

#include <algorithm>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "tools/tool.h"
#include "utils/result.h"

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

// The longest single pause of a wait that a stop request can end.
inline constexpr std::chrono::milliseconds kStopSlice{50};

// Pauses for `duration` in slices of at most 50 ms and ends early, with an
// Aborted error, when `stop` is requested (checked before every slice, so a
// call stopped before it starts pauses not at all).
inline Status pause_unless_stopped(const Sleeper& sleep, std::chrono::milliseconds duration,
                                   const std::stop_token& stop) {
  do {
    JUVO_TRY(check_stop(stop));
    const auto slice = std::min(duration, kStopSlice);
    if (slice.count() > 0) sleep(slice);
    duration -= slice;
  } while (duration.count() > 0);
  return {};
}

// The reading of a steady clock; tests give a clock of their own.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline SteadyClock steady_clock_now() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace torvik::tools::windows
