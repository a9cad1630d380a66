#include "tools/windows/windows_type.h"

#include <algorithm>

#include "platform/input.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "tools/params.h"
#include "tools/windows/key_combination.h"
#include "tools/windows/windows_clipboard.h"
#include "uia/ui_engine.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_type";

constexpr std::uint8_t kVkShift = 0x10;
constexpr std::uint8_t kVkControl = 0x11;
constexpr std::uint8_t kVkA = 0x41;
constexpr std::uint8_t kVkV = 0x56;
constexpr std::uint8_t kVkDelete = 0x2E;
constexpr std::uint32_t kUsEnglish = 0x0409;

constexpr std::size_t kKeyGroup = 10;
constexpr std::size_t kSegmentChars = 10;
constexpr std::size_t kShortTextBytes = 100;

// Pauses of a typing speed: after each character typed one by one, after
// each pasted segment.
struct SpeedDelays {
  milliseconds per_character{0};
  milliseconds per_segment{0};
};

SpeedDelays speed_delays(std::string_view speed) {
  if (speed == "fast") return {milliseconds(50), milliseconds(500)};
  if (speed == "normal") return {milliseconds(150), milliseconds(1000)};
  if (speed == "slow") return {milliseconds(300), milliseconds(2000)};
  return {};
}

bool is_segment_separator(char32_t c) {
  switch (c) {
    case U'\n':
    case U'!':
    case U',':
    case U'.':
    case U'?':
    case U'！':
    case U'，':
    case U'：':
    case U'；':
    case U'？':
    case U'。':
      return true;
    default:
      return false;
  }
}

// The first visible top-level window with a title that contains `target`
// (both lower-cased).
std::optional<platform::WindowHandle> find_window_with_title(std::string_view target) {
  platform::WindowSystem& windows = platform::window_system();
  std::string wanted = text::to_lower(target);
  for (platform::WindowHandle window : windows.list_windows()) {
    if (!windows.is_visible(window)) continue;
    std::string title = windows.window_title(window);
    if (title.empty()) continue;
    if (text::to_lower(title).find(wanted) != std::string::npos) return window;
  }
  return std::nullopt;
}

// The foreground window's title for the answer: "无标题窗口" when it has none,
// "无活动窗口" without a foreground window.
std::string focus_window_title() {
  auto foreground = platform::window_system().foreground_window();
  if (!foreground) return "无活动窗口";
  std::string title = platform::get_window_text(*foreground);
  return title.empty() ? "无标题窗口" : title;
}

void log_focus_window() {
  auto foreground = platform::window_system().foreground_window();
  if (!foreground) {
    log::warn(kLogTarget, "⚠️ 警告：没有检测到活动窗口，输入可能失败");
    return;
  }
  std::string title = platform::get_window_text(*foreground);
  if (title.empty()) {
    log::warn(kLogTarget, "当前焦点窗口标题为空");
  } else {
    log::info(kLogTarget, "当前焦点窗口: {}", title);
  }
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

void type_text_keys(std::string_view text, const Sleeper& sleep) {
  platform::InputDevice& input = platform::input_device();
  std::size_t pos = 0;
  std::size_t in_group = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = text::next_code_point(text, pos);
    if (c && *c < 128) {
      if (auto scan = input.key_scan(*c)) {
        bool shift = scan->level == 1;
        if (shift) press_virtual_key(kVkShift, true);
        press_keycode(scan->keycode, true);
        sleep(milliseconds(5));
        press_keycode(scan->keycode, false);
        if (shift) press_virtual_key(kVkShift, false);
      }
    }
    if (++in_group == kKeyGroup) {
      sleep(milliseconds(20));
      in_group = 0;
    }
  }
  if (in_group > 0) sleep(milliseconds(20));
}

Status paste_text_via_clipboard(std::string_view text, const Sleeper& sleep) {
  Result<std::string> saved = get_clipboard_text();
  JUVO_TRY(set_clipboard_text(text, sleep));
  sleep(milliseconds(50));
  press_virtual_key(kVkControl, true);
  sleep(milliseconds(10));
  press_virtual_key(kVkV, true);
  sleep(milliseconds(10));
  press_virtual_key(kVkV, false);
  sleep(milliseconds(10));
  press_virtual_key(kVkControl, false);
  sleep(milliseconds(100));
  if (saved) {
    if (auto restored = set_clipboard_text(*saved, sleep); !restored) {
      log::debug(kLogTarget, "恢复剪贴板失败: {}", restored.error().message());
    }
  }
  return {};
}

bool is_english_input_layout() {
  if (!platform::window_system().foreground_window()) return false;
  return (platform::input_device().keyboard_layout() & 0xFFFF) == kUsEnglish;
}

std::vector<std::string> split_type_segments(std::string_view text) {
  std::vector<std::string> segments;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    std::optional<char32_t> c = text::next_code_point(text, pos);
    current.append(text.substr(start, pos - start));
    if (c && is_segment_separator(*c)) segments.push_back(std::exchange(current, {}));
  }
  if (!current.empty()) segments.push_back(std::move(current));

  if (segments.size() == 1 && text::count_code_points(segments[0]) > kSegmentChars) {
    std::string whole = std::move(segments[0]);
    segments.clear();
    std::size_t at = 0;
    while (at < whole.size()) {
      std::size_t start = at;
      for (std::size_t n = 0; n < kSegmentChars && at < whole.size(); ++n)
        (void)text::next_code_point(whole, at);
      segments.push_back(whole.substr(start, at - start));
    }
  }
  return segments;
}

WindowsTypeTool::WindowsTypeTool(Sleeper sleep) : sleep_(sleep ? std::move(sleep) : thread_sleeper()) {}

std::string WindowsTypeTool::name() const { return "windows-type"; }

std::string WindowsTypeTool::description() const {
  return "Type text via keyboard or clipboard; clipboard is restored after paste. Use 'clear_existing' to clear "
         "before typing.";
}

json::Json WindowsTypeTool::parameters() const {
  return json::Json{
      {"type", "object"},
      {"properties",
       {
           {"text", {{"type", "string"}, {"description", "Text to type"}}},
           {"target_window",
            {{"type", "string"},
             {"description",
              "Target window title (partial match supported). If specified, will verify and switch to this "
              "window before typing"}}},
           {"clear_existing",
            {{"type", "boolean"}, {"default", false}, {"description", "Clear existing text before typing"}}},
           {"select_all",
            {{"type", "boolean"},
             {"default", false},
             {"description", "Select all existing text before typing"}}},
           {"verify_focus",
            {{"type", "boolean"}, {"default", true}, {"description", "Verify window focus before typing"}}},
           {"typing_speed",
            {{"type", "string"},
             {"enum", json::Json::array({"instant", "fast", "normal", "slow"})},
             {"default", "instant"},
             {"description",
              "Typing speed: 'instant' (default), 'fast' (50ms/char), 'normal' (150ms/char), 'slow' "
              "(300ms/char)"}}},
       }},
      {"required", json::Json::array({"text"})},
  };
}

Result<ToolResult> WindowsTypeTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  const std::string text = params::optional_string(params, "text").value_or("");
  const std::optional<std::string> target = params::optional_string(params, "target_window");
  const bool clear_existing = params::optional_bool(params, "clear_existing").value_or(false);
  const bool select_all = params::optional_bool(params, "select_all").value_or(false);
  const bool verify_focus = params::optional_bool(params, "verify_focus").value_or(true);
  const std::string speed = params::optional_string(params, "typing_speed").value_or("instant");

  if (target) {
    std::optional<platform::WindowHandle> window = find_window_with_title(*target);
    bool switched = false;
    if (!window) {
      log::warn(kLogTarget, "⚠️ 未找到窗口: {}", *target);
    } else {
      if (auto activated = platform::window_system().activate(*window); !activated) {
        log::debug(kLogTarget, "激活窗口失败: {}", activated.error().to_string());
      }
      sleep_(milliseconds(200));
      switched = platform::window_system().foreground_window() == window;
      if (switched) {
        log::info(kLogTarget, "✅ 成功切换到窗口: {}", *target);
        log::info(kLogTarget, "已切换到目标窗口: {}", *target);
      } else {
        log::warn(kLogTarget, "⚠️ 切换到窗口 '{}' 失败", *target);
      }
    }
    if (!switched) {
      return tool_result_error(fmt::format("❌ 无法切换到目标窗口: '{}' (窗口可能不存在或无法激活)", *target));
    }
  }

  const std::string title = focus_window_title();
  if (target && verify_focus && text::to_lower(title).find(text::to_lower(*target)) == std::string::npos) {
    return tool_result_error(fmt::format("❌ 焦点验证失败: 当前窗口 '{}' 不匹配目标 '{}'", title, *target));
  }

  // Keys go to the client that holds the keyboard (an open menu of any
  // program), not to the focused window: nothing is typed then; but the
  // completion list of the field typed into passes them on to the field.
  if (auto held = platform::input_device().keyboard_held_elsewhere();
      held && *held && !uia::completion_holds_keyboard()) {
    log::warn(kLogTarget, "{}", platform::kKeyboardHeldText);
    return tool_result_error(fmt::format("❌ {}", platform::kKeyboardHeldText));
  }

  const std::string mode = clear_existing ? "清除现有文本后输入"
                           : select_all   ? "选择现有文本后输入"
                                          : "直接输入";
  log_focus_window();

  if (clear_existing || select_all) {
    press_virtual_key(kVkControl, true);
    press_virtual_key(kVkA, true);
    press_virtual_key(kVkA, false);
    press_virtual_key(kVkControl, false);
    sleep_(milliseconds(50));
    if (!select_all) {
      press_virtual_key(kVkDelete, true);
      press_virtual_key(kVkDelete, false);
      sleep_(milliseconds(50));
    }
  }

  auto failed = [&](const Error& error) {
    return tool_result_error(fmt::format("❌ {} 失败: {}", mode, error.message()));
  };

  const bool ascii = text::is_ascii(text);
  const bool instant = speed == "instant";
  const SpeedDelays delays = speed_delays(speed);
  // Nothing to enter: no key is pressed and the clipboard is left alone.
  if (!text.empty()) {
    // Asked once: the layout decides two of the rules below.
    const bool english = is_english_input_layout();
    if (ascii && !instant && english) {
      log::info(kLogTarget, "📝 使用{}速度逐字输入英文，每字延迟{}ms", speed, delays.per_character.count());
      for (char c : text) {
        JUVO_TRY(check_stop(context.stop));
        if (c >= 32 && c <= 126) {
          type_text_keys(std::string_view(&c, 1), sleep_);
        } else if (auto pasted = paste_text_via_clipboard(std::string_view(&c, 1), sleep_); !pasted) {
          return failed(pasted.error());
        }
        if (delays.per_character.count() > 0) sleep_(delays.per_character);
      }
    } else if (!ascii && !instant) {
      log::info(kLogTarget, "📝 中文内容使用分段输入，模拟更自然的输入效果");
      for (const std::string& segment : split_type_segments(text)) {
        JUVO_TRY(check_stop(context.stop));
        if (auto pasted = paste_text_via_clipboard(segment, sleep_); !pasted) return failed(pasted.error());
        if (delays.per_segment.count() > 0) sleep_(delays.per_segment);
      }
    } else {
      bool paste = true;
      if (has_line_break(text)) {
        log::info(kLogTarget, "检测到换行符，使用剪贴板输入");
      } else if (!ascii) {
        log::info(kLogTarget, "检测到中文/Emoji，使用剪贴板输入");
      } else if (!english) {
        log::info(kLogTarget, "检测到当前不是英文输入模式，使用剪贴板输入");
      } else if (text.size() <= kShortTextBytes) {
        log::info(kLogTarget, "短英文文本，尝试直接输入");
        paste = false;
      } else {
        log::info(kLogTarget, "文本较长({}字符)，使用剪贴板输入", text.size());
      }
      if (paste) {
        if (auto pasted = paste_text_via_clipboard(text, sleep_); !pasted) return failed(pasted.error());
      } else {
        type_text_keys(text, sleep_);
      }
    }
  }

  std::size_t chars = text::count_code_points(text);
  std::string note = chars <= 20 ? std::string("完整内容") : fmt::format("{} 字符", chars);
  return tool_result_success(fmt::format("✅ {} 成功: '{}' ({}) [目标窗口: {}]", mode, text, note, title));
}

std::shared_ptr<WindowsTypeTool> create_windows_type_tool(Sleeper sleep) {
  return std::make_shared<WindowsTypeTool>(std::move(sleep));
}

}  // namespace torvik::tools::windows
