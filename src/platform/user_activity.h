#pragma once

// What the user is doing with mouse and keyboard: how long both have been
// left alone, where the mouse cursor is, and putting the cursor back. Used to
// let input-synthesising tools wait for an idle user. Thread-safe.

#include <cstdint>
#include <optional>

#include "platform/input.h"

namespace torvik::platform {

// A source of user-activity readings. Implementations must be thread-safe.
class UserActivitySource {
 public:
  virtual ~UserActivitySource() = default;
  // Milliseconds since the last mouse or keyboard input; none when this
  // cannot be read.
  virtual std::optional<std::uint64_t> idle_time_ms() = 0;
  // The cursor's position; none when it cannot be read.
  virtual std::optional<CursorPosition> cursor_position() = 0;
  // Moves the cursor; false when it could not be moved.
  virtual bool set_cursor_position(CursorPosition position) = 0;
};

// The installed source's answer, else the system's: on Linux the X
// screen-saver extension's idle time on the display named by DISPLAY, and
// the input device's pointer; without a display (or without the extension,
// for the idle time) the answer is none / false.
std::optional<std::uint64_t> user_idle_time_ms();
std::optional<CursorPosition> get_cursor_position();
bool set_cursor_position(CursorPosition position);

// Installs `source` in place of the system's (tests); nullptr restores the
// system source. Not owned: it must stay alive while installed.
void set_user_activity_source(UserActivitySource* source);

}  // namespace torvik::platform
