#pragma once

// Key combinations: the names of keys and modifiers, the parsed form of a
// text such as "ctrl+shift+t", the per-application timing of key events and
// the sending of a combination's events with its pauses.
//
// Keys are Windows virtual-key codes; the platform input turns each into the
// key it stands for. Every event is sent (and flushed) on its own, with the
// profile's pause after it, so a combination blocks the calling thread for
// the sum of its pauses (ctrl+shift+t: 70 ms with the chrome profile).
//
// Pure functions apart from the input they send; thread-safe. Two
// combinations sent at once by different threads interleave their events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/windows/pacing.h"
#include "utils/result.h"

namespace torvik::tools::windows {

enum class KeyModifier {
  Ctrl,
  LeftCtrl,
  RightCtrl,
  Alt,
  LeftAlt,
  RightAlt,
  Shift,
  LeftShift,
  RightShift,
  Win
};

// "Ctrl", "LeftCtrl", ...
std::string_view to_string(KeyModifier modifier);

// The virtual key a modifier presses. The left-hand variants press the
// generic key (LeftCtrl: 0x11, not 0xA2); the right-hand ones their own.
std::uint8_t modifier_virtual_key(KeyModifier modifier);

struct VirtualKey {
  std::uint8_t vk_code = 0;
  bool operator==(const VirtualKey&) const = default;
};

// A parsed combination: the modifiers and main keys in the order written (a
// modifier written twice is listed twice); main keys keep their lower-case
// name. Either list may be empty.
struct KeyCombination {
  std::vector<KeyModifier> modifiers;
  std::vector<std::pair<std::string, VirtualKey>> main_keys;
  bool operator==(const KeyCombination&) const = default;
};

// Milliseconds: how long a main key stays down, the pause after it goes up,
// the pause after each modifier goes down and after each goes up, and the
// extra pause after each main key when there are two or more.
struct KeyTimingProfile {
  std::uint32_t hold_ms = 10;
  std::uint32_t after_key_ms = 10;
  std::uint32_t modifier_ms = 20;
  std::uint32_t between_keys_ms = 50;
  bool operator==(const KeyTimingProfile&) const = default;
};

// The profile of every application without one of its own.
inline constexpr KeyTimingProfile kDefaultKeyTiming{10, 10, 20, 50};

// The built-in profiles by lower-case process name: chrome, notepad, code.
std::map<std::string, KeyTimingProfile> builtin_timing_profiles();

// The modifier named `token` (lower case): ctrl/control, lctrl/leftctrl, ...
std::optional<KeyModifier> modifier_from_name(std::string_view token);

// The virtual key of a main key named `token` (lower case): a single letter
// or digit, or a name of the key table ("enter", "f5", "pgup", ",", ...).
std::optional<VirtualKey> main_key_from_name(std::string_view token);

// Parses "Ctrl + C", "alt+f4", "ctrl+shift" ...: lower-cased, spaces
// removed, split at "+", each token trimmed; modifier names are tried before
// key names (so "menu" is Alt). A token found nowhere, or an empty one (two
// plus signs in a row, a plus sign at either end, an empty text), fails with
// InvalidArgument "Unknown key: <token>".
Result<KeyCombination> parse_key_combination(std::string_view text);

// Sends the combination: each modifier down (then modifier_ms), each main
// key down, hold_ms, up, after_key_ms (Enter: down, 50 ms, up, 100 ms), plus
// between_keys_ms after each main key when there are two or more, then the
// modifiers up in reverse order (modifier_ms after each), and 100 ms more
// when an Enter was among the keys.
//
// Key events other than Enter cannot fail (as keybd_event cannot); an Enter
// that the input does not take fails with "Failed to send Enter key down" /
// "... up" (kind of the input's error, never InvalidArgument) after the
// pressed modifiers have been released; earlier keys stay sent.
Status send_key_combination(const KeyCombination& combination, const KeyTimingProfile& profile,
                            const Sleeper& sleep);

// One key event without a result (keybd_event): `down` or up of virtual key
// `vk`, or of keycode `keycode` of the keyboard map (platform::KeyScan). A
// failure of the input is only logged.
void press_virtual_key(std::uint8_t vk, bool down);
void press_keycode(std::uint16_t keycode, bool down);

}  // namespace torvik::tools::windows
