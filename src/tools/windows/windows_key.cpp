#include "tools/windows/windows_key.h"

#include <future>
#include <thread>

#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "tools/params.h"
#include "uia/element_finder.h"
#include "uia/ui_engine.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_key";

// The lower-cased image name of the process that owns the foreground
// window: nullopt when there is no foreground window, "unknown" when its
// process cannot be named. Asked on a thread of its own so that a window
// system that does not answer costs the caller at most `limit`; a later
// answer is dropped.
std::optional<std::string> foreground_process_name(std::chrono::milliseconds limit, bool& timed_out) {
  auto foreground = platform::window_system().foreground_window();
  timed_out = false;
  if (!foreground) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = promise->get_future();
  std::thread([promise, window = *foreground] {
    std::string name = "unknown";
    if (auto pid = platform::window_system().window_pid(window)) {
      if (auto image = platform::get_process_name(*pid)) name = *image;
    }
    promise->set_value(std::move(name));
  }).detach();
  if (answer.wait_for(limit) != std::future_status::ready) {
    timed_out = true;
    return std::nullopt;
  }
  return text::to_lower(answer.get());
}

constexpr std::chrono::milliseconds kAltTabSearchLimit{500};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string key_verification_text(std::string_view keys, const KeyVerificationContext& context) {
  if (!context.has_engine) return "按键已执行（无UIAutomation验证）";
  std::string lower = text::to_lower(keys);
  if (contains(lower, "ctrl+alt+delete") || contains(lower, "ctrl+alt+del") ||
      contains(lower, "ctrl+alt+end")) {
    return "检测到系统安全快捷键（例如 Ctrl+Alt+Delete）。出于系统安全限制，此类组合无法通过本工具模拟。";
  }
  if (contains(lower, "ctrl+c")) return "Ctrl+C 已执行 - 内容可能已复制到剪贴板";
  if (contains(lower, "ctrl+v")) return "Ctrl+V 已执行 - 内容可能已从剪贴板粘贴";
  if (contains(lower, "alt+tab")) {
    if (!context.has_finder || !context.alt_tab_window) return "Alt+Tab 已执行";
    AltTabLookup found = context.alt_tab_window();
    if (!found) return "Alt+Tab 已执行，但无法验证窗口切换";
    if (!*found || (*found)->empty()) return "Alt+Tab 已执行 - 窗口可能已切换";
    return "✅ Alt+Tab 执行成功 - 当前活动窗口: " + **found;
  }
  if (contains(lower, "ctrl+z")) return "Ctrl+Z 已执行 - 撤销操作可能已执行";
  if (contains(lower, "win")) {
    if (lower == "win+l" || lower == "windows+l") {
      return "检测到 Win+L（锁屏）组合。本工具无法通过 Win+L 触发锁屏。";
    }
    if (context.has_finder && (lower == "win" || lower == "lwin" || lower == "rwin"))
      return "Win 键已尝试发送";
    return "Win 组合键已尝试发送";
  }
  if (context.has_finder && context.focused_element_name) {
    if (auto name = context.focused_element_name()) {
      return fmt::format("按键 '{}' 已发送到焦点元素: {}", keys, *name);
    }
  }
  return fmt::format("按键 '{}' 已执行", keys);
}

WindowsKeyTool::WindowsKeyTool(Options options)
    : options_(std::move(options)), timing_profiles_(builtin_timing_profiles()) {
  if (!options_.sleep) options_.sleep = thread_sleeper();
  if (!options_.with_ui_engine) return;
  // An engine of its own (not the shared one) with a finder without a
  // visual model, for the verification line only.
  auto engine = uia::new_ui_engine();
  if (!engine) {
    log::warn(kLogTarget, "UIAutomation初始化失败，使用基础按键功能: {}", engine.error().message());
    return;
  }
  ui_engine_ = *engine;
  element_finder_ = uia::new_element_finder(ui_engine_, nullptr);
}

WindowsKeyTool::~WindowsKeyTool() = default;

std::string WindowsKeyTool::name() const { return "windows-key"; }

std::string WindowsKeyTool::description() const {
  return "Send keyboard input using Windows API. CANNOT simulate secure attention sequence such as "
         "'Ctrl+Alt+Delete'.";
}

json::Json WindowsKeyTool::parameters() const {
  return json::Json{
      {"type", "object"},
      {"properties",
       {{"keys", {{"type", "string"}, {"description", "Key combination (e.g., 'ctrl+c', 'alt+tab')"}}}}},
      {"required", json::Json::array({"keys"})},
  };
}

KeyTimingProfile WindowsKeyTool::foreground_timing_profile() const {
  bool timed_out = false;
  std::optional<std::string> process = foreground_process_name(options_.process_lookup_limit, timed_out);
  if (timed_out) log::debug(kLogTarget, "前台进程查询超时，使用默认按键时序");
  if (!process) return kDefaultKeyTiming;
  auto it = timing_profiles_.find(*process);
  return it == timing_profiles_.end() ? kDefaultKeyTiming : it->second;
}

Status WindowsKeyTool::execute_key_combination(std::string_view text) const {
  JUVO_ASSIGN_OR_RETURN(KeyCombination combination, parse_key_combination(text));
  KeyTimingProfile profile = foreground_timing_profile();
  return send_key_combination(combination, profile, options_.sleep);
}

std::string WindowsKeyTool::verification_text(std::string_view keys) const {
  KeyVerificationContext context;
  context.has_engine = ui_engine_ != nullptr;
  context.has_finder = element_finder_ != nullptr;
  context.alt_tab_window = [this]() -> AltTabLookup {
    uia::ElementQuery query;
    query.text = "active window after alt+tab";
    query.context = "Window";
    query.selector = uia::selector::ByControlType{"Window"};
    query.timeout = kAltTabSearchLimit;
    query.visible_only = true;
    query.enabled_only = false;
    uia::ElementSearchResult found = element_finder_->smart_find_element(query);
    if (!found.element) return std::optional<std::string>();
    return std::optional<std::string>(found.element->info.name);
  };
  // "*" names no control type: the engine answers not-found without a walk.
  context.focused_element_name = [this]() -> std::optional<std::string> {
    auto found = ui_engine_->find_element_by_selector(uia::selector::ByControlType{"*"});
    if (!found || !found->element) return std::nullopt;
    return found->element->info.name;
  };
  return key_verification_text(keys, context);
}

Result<ToolResult> WindowsKeyTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  std::optional<std::string> keys = params::optional_string(params, "keys");
  if (!keys) return tool_result_error("请提供要发送的按键组合");

  Status first = execute_key_combination(*keys);
  if (first) {
    return tool_result_success(
        fmt::format("✅ 按键组合执行成功: {}\n🔍 验证结果: {}", *keys, verification_text(*keys)));
  }
  // A second run only when the first one sent nothing (a parse failure):
  // keys that were already sent are never sent again.
  Status outcome = first;
  if (first.error().is(ErrorCode::InvalidArgument)) {
    log::debug(kLogTarget, "按键组合首次执行失败，重试: {}", first.error().message());
    outcome = execute_key_combination(*keys);
    if (outcome) return tool_result_success(fmt::format("✅ 按键组合执行成功: {}", *keys));
  }
  return tool_result_error(fmt::format("❌ 按键组合执行失败 '{}': {}", *keys, outcome.error().message()));
}

std::shared_ptr<WindowsKeyTool> create_windows_key_tool(WindowsKeyTool::Options options) {
  return std::make_shared<WindowsKeyTool>(std::move(options));
}

}  // namespace torvik::tools::windows
