#include "tools/windows/key_combination.h"

#include "platform/input.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_key";

constexpr std::uint8_t kVkEnter = 0x0D;

struct ModifierName {
  std::string_view name;
  KeyModifier modifier;
};

constexpr ModifierName kModifierNames[] = {
    {"ctrl", KeyModifier::Ctrl},         {"control", KeyModifier::Ctrl},
    {"lctrl", KeyModifier::LeftCtrl},    {"leftctrl", KeyModifier::LeftCtrl},
    {"rctrl", KeyModifier::RightCtrl},   {"rightctrl", KeyModifier::RightCtrl},
    {"alt", KeyModifier::Alt},           {"menu", KeyModifier::Alt},
    {"lalt", KeyModifier::LeftAlt},      {"leftalt", KeyModifier::LeftAlt},
    {"ralt", KeyModifier::RightAlt},     {"rightalt", KeyModifier::RightAlt},
    {"altgr", KeyModifier::RightAlt},    {"shift", KeyModifier::Shift},
    {"lshift", KeyModifier::LeftShift},  {"leftshift", KeyModifier::LeftShift},
    {"rshift", KeyModifier::RightShift}, {"rightshift", KeyModifier::RightShift},
    {"win", KeyModifier::Win},           {"windows", KeyModifier::Win},
    {"cmd", KeyModifier::Win},
};

struct KeyName {
  std::string_view name;
  std::uint8_t vk;
};

// The named main keys; single letters and digits are computed.
constexpr KeyName kKeyNames[] = {
    {"multiply", 0x6A},
    {"*", 0x6A},
    {"add", 0x6B},
    {"plus", 0x6B},
    {"separator", 0x6C},
    {"subtract", 0x6D},
    {"minus", 0x6D},
    {"decimal", 0x6E},
    {"numpad_decimal", 0x6E},
    {"divide", 0x6F},
    {"numpad_divide", 0x6F},
    {"backspace", 0x08},
    {"back", 0x08},
    {"tab", 0x09},
    {"clear", 0x0C},
    {"enter", 0x0D},
    {"return", 0x0D},
    {"pause", 0x13},
    {"capslock", 0x14},
    {"caps", 0x14},
    {"escape", 0x1B},
    {"esc", 0x1B},
    {"space", 0x20},
    {"spacebar", 0x20},
    {"pageup", 0x21},
    {"pgup", 0x21},
    {"pagedown", 0x22},
    {"pgdn", 0x22},
    {"end", 0x23},
    {"home", 0x24},
    {"left", 0x25},
    {"up", 0x26},
    {"right", 0x27},
    {"down", 0x28},
    {"select", 0x29},
    {"print", 0x2A},
    {"execute", 0x2B},
    {"printscreen", 0x2C},
    {"prtsc", 0x2C},
    {"insert", 0x2D},
    {"ins", 0x2D},
    {"delete", 0x2E},
    {"del", 0x2E},
    {"help", 0x2F},
    {"lwin", 0x5B},
    {"rwin", 0x5C},
    {"apps", 0x5D},
    {"sleep", 0x5F},
    {"numlock", 0x90},
    {"scrolllock", 0x91},
    {"browser_back", 0xA6},
    {"browser_forward", 0xA7},
    {"browser_refresh", 0xA8},
    {"browser_stop", 0xA9},
    {"browser_search", 0xAA},
    {"browser_favorites", 0xAB},
    {"browser_home", 0xAC},
    {"volume_mute", 0xAD},
    {"volume_down", 0xAE},
    {"volume_up", 0xAF},
    {"media_next_track", 0xB0},
    {"media_prev_track", 0xB1},
    {"media_stop", 0xB2},
    {"media_play_pause", 0xB3},
    {"launch_mail", 0xB4},
    {"launch_media_select", 0xB5},
    {"launch_app1", 0xB6},
    {"launch_app2", 0xB7},
    {";", 0xBA},
    {"semicolon", 0xBA},
    {"=", 0xBB},
    {"equals", 0xBB},
    {",", 0xBC},
    {"comma", 0xBC},
    {"-", 0xBD},
    {"dash", 0xBD},
    {".", 0xBE},
    {"period", 0xBE},
    {"/", 0xBF},
    {"slash", 0xBF},
    {"`", 0xC0},
    {"backtick", 0xC0},
    {"[", 0xDB},
    {"openbracket", 0xDB},
    {"\\", 0xDC},
    {"backslash", 0xDC},
    {"]", 0xDD},
    {"closebracket", 0xDD},
    {"'", 0xDE},
    {"quote", 0xDE},
};

// The number after `prefix` in `token` when it lies in [low, high]
// ("f12" with prefix "f" -> 12).
std::optional<int> numbered_name(std::string_view token, std::string_view prefix, int low, int high) {
  if (!token.starts_with(prefix) || token.size() == prefix.size() || token.size() > prefix.size() + 2) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : token.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (token.size() == prefix.size() + 2 && token[prefix.size()] == '0') return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

void sleep_ms(const Sleeper& sleep, std::uint32_t ms) { sleep(std::chrono::milliseconds(ms)); }

// One event through SendInput: its error when the input does not take it.
Status send_input(const platform::InputEvent& event) {
  return platform::input_device().send(std::span<const platform::InputEvent>(&event, 1));
}

// An event whose failure the caller cannot act on (keybd_event has no
// result): logged only.
void send_unchecked(const platform::InputEvent& event) {
  if (auto sent = send_input(event); !sent) {
    log::debug(kLogTarget, "按键事件未送达 (key=0x{:02X}): {}", event.key, sent.error().to_string());
  }
}

}  // namespace

std::string_view to_string(KeyModifier modifier) {
  switch (modifier) {
    case KeyModifier::Ctrl:
      return "Ctrl";
    case KeyModifier::LeftCtrl:
      return "LeftCtrl";
    case KeyModifier::RightCtrl:
      return "RightCtrl";
    case KeyModifier::Alt:
      return "Alt";
    case KeyModifier::LeftAlt:
      return "LeftAlt";
    case KeyModifier::RightAlt:
      return "RightAlt";
    case KeyModifier::Shift:
      return "Shift";
    case KeyModifier::LeftShift:
      return "LeftShift";
    case KeyModifier::RightShift:
      return "RightShift";
    case KeyModifier::Win:
      return "Win";
  }
  return "Ctrl";
}

std::uint8_t modifier_virtual_key(KeyModifier modifier) {
  switch (modifier) {
    case KeyModifier::Ctrl:
    case KeyModifier::LeftCtrl:
      return 0x11;
    case KeyModifier::RightCtrl:
      return 0xA3;
    case KeyModifier::Alt:
    case KeyModifier::LeftAlt:
      return 0x12;
    case KeyModifier::RightAlt:
      return 0xA5;
    case KeyModifier::Shift:
    case KeyModifier::LeftShift:
      return 0x10;
    case KeyModifier::RightShift:
      return 0xA1;
    case KeyModifier::Win:
      return 0x5B;
  }
  return 0x11;
}

std::map<std::string, KeyTimingProfile> builtin_timing_profiles() {
  return {
      {"chrome", {5, 5, 15, 30}},
      {"notepad", {10, 10, 20, 40}},
      {"code", {8, 8, 18, 35}},
  };
}

std::optional<KeyModifier> modifier_from_name(std::string_view token) {
  for (const ModifierName& m : kModifierNames) {
    if (m.name == token) return m.modifier;
  }
  return std::nullopt;
}

std::optional<VirtualKey> main_key_from_name(std::string_view token) {
  if (token.size() == 1) {
    char c = token[0];
    if (c >= 'a' && c <= 'z') return VirtualKey{static_cast<std::uint8_t>(c - 'a' + 'A')};
    if (c >= '0' && c <= '9') return VirtualKey{static_cast<std::uint8_t>(c)};
  }
  if (auto n = numbered_name(token, "numpad", 0, 9)) return VirtualKey{static_cast<std::uint8_t>(0x60 + *n)};
  if (auto n = numbered_name(token, "num", 0, 9)) return VirtualKey{static_cast<std::uint8_t>(0x60 + *n)};
  if (auto n = numbered_name(token, "f", 1, 24)) return VirtualKey{static_cast<std::uint8_t>(0x70 + *n - 1)};
  for (const KeyName& k : kKeyNames) {
    if (k.name == token) return VirtualKey{k.vk};
  }
  return std::nullopt;
}

Result<KeyCombination> parse_key_combination(std::string_view text) {
  std::string lowered = text::to_lower(text);
  std::string compact;
  compact.reserve(lowered.size());
  for (char c : lowered) {
    if (c != ' ') compact.push_back(c);
  }

  KeyCombination combination;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = compact.find('+', start);
    std::string_view token = text::trim_white_space(std::string_view(compact).substr(
        start, plus == std::string::npos ? std::string::npos : plus - start));
    if (auto modifier = modifier_from_name(token)) {
      combination.modifiers.push_back(*modifier);
    } else if (auto key = main_key_from_name(token)) {
      combination.main_keys.emplace_back(std::string(token), *key);
    } else {
      return failf(ErrorCode::InvalidArgument, "Unknown key: {}", token);
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return combination;
}

void press_virtual_key(std::uint8_t vk, bool down) {
  send_unchecked(down ? platform::InputEvent::key_down(vk) : platform::InputEvent::key_up(vk));
}

void press_keycode(std::uint16_t keycode, bool down) {
  send_unchecked(down ? platform::InputEvent::keycode_down(keycode)
                      : platform::InputEvent::keycode_up(keycode));
}

Status send_key_combination(const KeyCombination& combination, const KeyTimingProfile& profile,
                            const Sleeper& sleep) {
  auto release_modifiers = [&] {
    for (auto it = combination.modifiers.rbegin(); it != combination.modifiers.rend(); ++it) {
      press_virtual_key(modifier_virtual_key(*it), false);
      sleep_ms(sleep, profile.modifier_ms);
    }
  };
  // An Enter the input refused: the modifiers come up, the error goes back
  // with the input's kind (never InvalidArgument, which means nothing was
  // sent).
  auto enter_failed = [&](const Error& cause, std::string_view what) -> Status {
    release_modifiers();
    log::debug(kLogTarget, "{}: {}", what, cause.to_string());
    ErrorCode code = cause.is(ErrorCode::InvalidArgument) ? ErrorCode::Io : cause.code();
    return fail(code, std::string(what));
  };

  for (KeyModifier modifier : combination.modifiers) {
    press_virtual_key(modifier_virtual_key(modifier), true);
    sleep_ms(sleep, profile.modifier_ms);
  }

  bool had_enter = false;
  const bool several = combination.main_keys.size() >= 2;
  for (const auto& [name, key] : combination.main_keys) {
    if (key.vk_code == kVkEnter) {
      had_enter = true;
      if (auto down = send_input(platform::InputEvent::key_down(kVkEnter)); !down) {
        return enter_failed(down.error(), "Failed to send Enter key down");
      }
      sleep_ms(sleep, 50);
      if (auto up = send_input(platform::InputEvent::key_up(kVkEnter)); !up) {
        return enter_failed(up.error(), "Failed to send Enter key up");
      }
      sleep_ms(sleep, 100);
    } else {
      press_virtual_key(key.vk_code, true);
      sleep_ms(sleep, profile.hold_ms);
      press_virtual_key(key.vk_code, false);
      sleep_ms(sleep, profile.after_key_ms);
    }
    if (several) sleep_ms(sleep, profile.between_keys_ms);
  }

  release_modifiers();
  if (had_enter) sleep_ms(sleep, 100);
  return {};
}

}  // namespace torvik::tools::windows
