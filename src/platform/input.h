#pragma once

// Synthesized pointer, wheel and keyboard input, and the pointer position
// and keyboard layout it works with.
//
// Linux: XTest on the X display (pointer motion in root pixels, buttons 1 to
// 3, wheel buttons 4 to 7); a batch is sent and flushed in one go, but other
// programs' input can still come between its events. Keys are Windows
// virtual-key codes, sent as the keysym they stand for; a keysym that the
// keyboard map lacks is bound to a spare keycode for the press and the map
// is restored. Without a display every call fails as Unavailable. Every
// call is thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_helpers.h"
#include "utils/result.h"

namespace torvik::platform {

enum class MouseButton { Left, Right, Middle };

struct InputEvent {
  enum class Kind {
    Move,         // pointer to (x, y) in root (virtual-screen) pixels
    ButtonDown,   // `button`
    ButtonUp,     //
    Wheel,        // `delta` in wheel units, 120 a notch; positive: away from the user / right
    KeyDown,      // Windows virtual-key code `key`
    KeyUp,        //
    KeyCodeDown,  // a keycode of the current map (from key_scan)
    KeyCodeUp,    //
    Character,    // `character` typed: down and up, with Shift when its level needs it
  };
  Kind kind = Kind::Move;
  std::int32_t x = 0;
  std::int32_t y = 0;
  MouseButton button = MouseButton::Left;
  std::int32_t delta = 0;
  bool horizontal = false;  // Wheel: the horizontal wheel
  std::uint16_t key = 0;
  char32_t character = 0;

  static InputEvent move(std::int32_t x, std::int32_t y) { return {.kind = Kind::Move, .x = x, .y = y}; }
  static InputEvent button_down(MouseButton b) { return {.kind = Kind::ButtonDown, .button = b}; }
  static InputEvent button_up(MouseButton b) { return {.kind = Kind::ButtonUp, .button = b}; }
  static InputEvent wheel(std::int32_t delta, bool horizontal = false) {
    return {.kind = Kind::Wheel, .delta = delta, .horizontal = horizontal};
  }
  static InputEvent key_down(std::uint16_t vk) { return {.kind = Kind::KeyDown, .key = vk}; }
  static InputEvent key_up(std::uint16_t vk) { return {.kind = Kind::KeyUp, .key = vk}; }
  static InputEvent keycode_down(std::uint16_t code) { return {.kind = Kind::KeyCodeDown, .key = code}; }
  static InputEvent keycode_up(std::uint16_t code) { return {.kind = Kind::KeyCodeUp, .key = code}; }
  static InputEvent type(char32_t c) { return {.kind = Kind::Character, .character = c}; }
};

// What became of events sent onto a window (InputDevice::send_onto_window).
enum class Delivery {
  // Every event went to the window: taken in at once, or held by another
  // client's grab (a window manager's click binding holds each press until
  // it has acted on it) and handed on while nothing changed at the point.
  Delivered,
  // Another window was at the point: nothing was sent.
  NotThere,
  // Sent, but while another client held the presses, what lies at the
  // point changed: the presses may have been handed on to something else.
  Unconfirmed,
  // Sent, but the client that held the presses did not hand them on in
  // time (a stalled window manager): where they go is not known.
  Stalled,
};

// The refusals of input that another client's grab would take: an open
// menu (of any program) or another program holding the pointer or the
// keyboard.
inline constexpr std::string_view kPointerHeldText = "一个菜单或另一个程序占用着鼠标指针，未点击";
inline constexpr std::string_view kKeyboardHeldText = "一个菜单或另一个程序占用着键盘，未输入";

struct CursorPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const CursorPosition&) const = default;
};

// Where a character sits on the keyboard: its keycode and shift level
// (0: plain, 1: with Shift).
struct KeyScan {
  std::uint16_t keycode = 0;
  std::uint8_t level = 0;
  bool operator==(const KeyScan&) const = default;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;

  // Sends the events in order. Wheel deltas add up across calls: every
  // whole notch (120) is one wheel click and the rest is carried to the
  // next wheel event of the same wheel. A virtual-key code that has no keysym
  // fails as InvalidArgument before anything is sent.
  virtual Status send(std::span<const InputEvent> events) = 0;
  // Puts the pointer at (x, y) and sends `events` there, but only while
  // the window at that point (WindowSystem::window_from_point) is `window`,
  // with nothing of any other program coming between that reading and the
  // events: a window mapped, raised or moved over the point after it was
  // looked at cannot take them. A press in progress (see
  // move_to_press_point) is waited for first. NotThere, nothing sent, when
  // another window is there; Refused (kPointerHeldText), nothing sent, while another
  // client holds the pointer (its grab would take the presses), unless
  // `window` is a popup (an open menu, whose own grab it is). Presses a
  // window manager holds for its own click binding are followed until it
  // hands them on: Unconfirmed when what lies at the point changed before,
  // Stalled when they are not handed on in time.
  // Linux: the reading and the events are made under a server grab on this
  // device's own connection. Default (devices without a display of their
  // own): the window system is asked, then the pointer moved when it is
  // elsewhere and the events sent.
  virtual Result<Delivery> send_onto_window(WindowHandle window, std::int32_t x, std::int32_t y,
                                            std::span<const InputEvent> events);
  // Puts the pointer at (x, y), where a click is about to be judged and
  // made, once no press is in progress: a button down is a press another
  // client's grab holds (a window manager's click binding, another juvo's
  // click) or a drag, and a move then would take that press and the events
  // queued behind it elsewhere. Waited for up to 2 s, then Refused
  // (kPointerHeldText) with the pointer left where it is. Default: the
  // move sent.
  virtual Status move_to_press_point(std::int32_t x, std::int32_t y);
  // Whether another client holds an active grab of the pointer (an open
  // menu, a drag, a program that grabbed it): every press would go to it.
  // Default: false.
  virtual Result<bool> pointer_held_elsewhere() { return false; }
  // Whether another client holds an active grab of the keyboard (an open
  // menu): every key would go to it, not to the focused window. Default:
  // false.
  virtual Result<bool> keyboard_held_elsewhere() { return false; }
  // The pointer position in root pixels.
  virtual Result<CursorPosition> cursor_position() = 0;
  // The keycode and level of `c` in the current keyboard map; nullopt when
  // the map has no key for it.
  virtual std::optional<KeyScan> key_scan(char32_t c) = 0;
  // The Windows language identifier of the keyboard layout in force: 0x0409
  // for "us", 0 when unknown or without a display.
  virtual std::uint32_t keyboard_layout() = 0;
  // The names of the keyboard layouts the user has set up, in group order
  // ("us", "de", ...; Linux: the layouts of the root window's XKB rules
  // names). Unavailable without a display. Default: Unavailable.
  virtual Result<std::vector<std::string>> keyboard_layout_names();
};

// The installed input device (by default the system's).
InputDevice& input_device();
// Installs `device` (not owned; nullptr restores the system's).
void set_input_device(InputDevice* device);

}  // namespace torvik::platform
