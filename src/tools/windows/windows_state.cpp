#include "tools/windows/windows_state.h"

#include <array>
#include <vector>

#include "tools/params.h"
#include "tools/windows/desktop_state.h"
#include "tools/windows/system_state.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

struct Kind {
  std::string_view parameter;
  std::string_view display;
  StateType type;
};

// In declaration order.
constexpr std::array<Kind, 17> kKinds{{
    {"desktop", "Desktop", StateType::Desktop},
    {"active_window", "ActiveWindow", StateType::ActiveWindow},
    {"cursor_position", "CursorPosition", StateType::CursorPosition},
    {"running_processes", "RunningProcesses", StateType::RunningProcesses},
    {"system_metrics", "SystemMetrics", StateType::SystemMetrics},
    {"clipboard_content", "ClipboardContent", StateType::ClipboardContent},
    {"network_status", "NetworkStatus", StateType::NetworkStatus},
    {"system_resources", "SystemResources", StateType::SystemResources},
    {"ui_elements", "UIElements", StateType::UIElements},
    {"focused_element", "FocusedElement", StateType::FocusedElement},
    {"ui_element_tree", "UIElementTree", StateType::UIElementTree},
    {"interactive_elements", "InteractiveElements", StateType::InteractiveElements},
    {"accessibility_info", "AccessibilityInfo", StateType::AccessibilityInfo},
    {"enhanced", "Enhanced", StateType::Enhanced},
    {"performance", "Performance", StateType::Performance},
    {"input_method", "InputMethod", StateType::InputMethod},
    {"display_info", "DisplayInfo", StateType::DisplayInfo},
}};

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kIntervalsTo1970 = 116444736000000000;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool contains_any(std::string_view key, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    if (contains(key, part)) return true;
  }
  return false;
}

void entry_line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("- **{}**: {}\n", label, value);
}

std::string value_or(const std::unordered_map<std::string, std::string>& data, const std::string& key,
                     std::string_view fallback) {
  auto it = data.find(key);
  return it == data.end() ? std::string(fallback) : it->second;
}

void render_desktop(std::string& out, const std::unordered_map<std::string, std::string>& data) {
  out += "## 🖥️ 系统信息\n";
  for (const auto& [key, value] : data) {
    if (contains_any(key, {"system_language", "apps_count", "active_app"})) entry_line(out, key, value);
  }
  out += "\n## 🗂️ 桌面文件统计\n";
  for (const auto& [key, value] : data) {
    if (!contains_any(key, {"desktop_files_count", "desktop_folders_count", "desktop_shortcuts_count",
                            "desktop_total_", "desktop_file_types", "desktop_scan_status"})) {
      continue;
    }
    std::string label = key;
    for (std::size_t pos; (pos = label.find("desktop_")) != std::string::npos;) label.erase(pos, 8);
    std::replace(label.begin(), label.end(), '_', ' ');
    entry_line(out, label, value);
  }
  auto find = [&](const char* key) -> const std::string* {
    auto it = data.find(key);
    return it == data.end() ? nullptr : &it->second;
  };
  if (const auto* v = find("desktop_files_preview")) out += "\n## 📄 文件预览\n- **文件**: " + *v + "\n";
  if (const auto* v = find("desktop_folders_preview")) out += "- **文件夹**: " + *v + "\n";
  if (const auto* v = find("desktop_files_list")) out += "\n## 📋 完整文件列表\n- **文件**: " + *v + "\n";
  if (const auto* v = find("desktop_folders_list")) out += "- **文件夹**: " + *v + "\n";
  if (const auto* v = find("desktop_shortcuts_list")) out += "- **快捷方式**: " + *v + "\n";
  out += "\n## 🎯 UI元素统计\n";
  for (const auto& [key, value] : data) {
    if (contains_any(key, {"interactive_elements", "informative_elements"})) entry_line(out, key, value);
  }
  std::vector<std::string> apps;
  for (const auto& [key, value] : data) {
    if (!key.starts_with("app_") || !contains(key, "_name")) continue;
    std::string_view rest = std::string_view(key).substr(4);
    std::string index(rest.substr(0, rest.find('_')));
    std::string status = value_or(data, "app_" + index + "_status", "Unknown");
    std::string count = value_or(data, "app_" + index + "_interactive_count", "0");
    std::string mark = value_or(data, "app_" + index + "_is_browser", "") == "true" ? "(浏览器)" : "";
    apps.push_back(fmt::format("  {}. {} [{}] - {} 交互元素 {}", index, value, status, count, mark));
  }
  if (!apps.empty()) {
    out += "\n## 📱 应用详情\n";
    for (const auto& line : apps) out += line + "\n";
  }
  for (const auto& [key, value] : data) {
    if (contains(key, "error")) out += fmt::format("\n⚠️ **{}**: {}\n", key, value);
  }
}

}  // namespace

std::string_view display_name(StateType type) {
  for (const Kind& kind : kKinds) {
    if (kind.type == type) return kind.display;
  }
  return "Desktop";
}

StateType state_type_from_parameter(std::string_view value) {
  for (const Kind& kind : kKinds) {
    if (kind.parameter == value) return kind.type;
  }
  return StateType::Desktop;
}

std::string format_system_time(std::chrono::system_clock::time_point time) {
  const auto intervals =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
          time.time_since_epoch());
  return fmt::format("SystemTime {{ intervals: {} }}", intervals.count() + kIntervalsTo1970);
}

std::string render_state_report(const SystemState& state) {
  std::string out = fmt::format("📊 **{} 状态**\n\n", display_name(state.state_type));
  if (!state.success) {
    out += "❌ **错误**: " + state.error.value_or("未知错误") + "\n";
  } else if (state.data.empty()) {
    out += "暂无数据\n";
  } else if (state.state_type != StateType::Desktop) {
    for (const auto& [key, value] : state.data) entry_line(out, key, value);
  } else {
    render_desktop(out, state.data);
  }
  out += "\n🕐 **采集时间**: " + format_system_time(state.timestamp);
  return out;
}

WindowsStateTool::WindowsStateTool() : WindowsStateTool(Options{}) {}

WindowsStateTool::WindowsStateTool(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = steady_clock_now();
  if (!options_.wall_clock) options_.wall_clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.sleep) options_.sleep = thread_sleeper();
}

std::string WindowsStateTool::name() const { return "windows-state"; }

std::string WindowsStateTool::description() const {
  return "Advanced Windows system state monitoring with UIAutomation support. Monitor desktop (including file "
         "listings), windows, processes, UI elements, interactive components, and accessibility information.";
}

json::Json WindowsStateTool::parameters() const {
  json::Json properties = json::Json::object();
  json::Json kinds = json::Json::array();
  for (const Kind& kind : kKinds) {
    if (kind.type != StateType::UIElementTree) kinds.push_back(kind.parameter);
  }
  properties["state_type"] = json::Json{
      {"type", "string"},
      {"enum", kinds},
      {"description",
       "Type of state information to retrieve. desktop: includes desktop files, folders, shortcuts with detailed "
       "file information. UIAutomation types: ui_elements, focused_element, interactive_elements, "
       "accessibility_info. Enhanced types: enhanced (comprehensive state), performance (CPU/memory), "
       "input_method (IME status), display_info (monitor info)"}};
  properties["detailed"] =
      json::Json{{"type", "boolean"}, {"description", "Include detailed information (default: true)"}};
  properties["use_cache"] =
      json::Json{{"type", "boolean"}, {"description", "Use cached results if available (default: true)"}};
  properties["cache_duration_ms"] =
      json::Json{{"type", "integer"}, {"description", "Cache duration in milliseconds (default: 5000)"}};
  return json::Json{
      {"type", "object"}, {"properties", properties}, {"required", json::Json::array({"state_type"})}};
}

SystemState WindowsStateTool::new_state(StateType type) const {
  SystemState state;
  state.state_type = type;
  state.timestamp = options_.wall_clock();
  return state;
}

Result<ToolResult> WindowsStateTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  const StateType type =
      state_type_from_parameter(params::optional_string(params, "state_type").value_or("desktop"));
  CollectOptions options;
  options.detailed = params::optional_bool(params, "detailed").value_or(true);
  if (params::optional_bool(params, "use_cache") == false) {
    options.cache_duration_ms = 0;
  } else {
    options.cache_duration_ms = params::optional_uint(params, "cache_duration_ms").value_or(5000);
  }
  Result<SystemState> state = collect_system_state(type, options);
  if (!state) return tool_result_error("获取系统状态失败: " + state.error().message());
  return tool_result_success(render_state_report(*state));
}

Result<SystemState> WindowsStateTool::collect_system_state(StateType type,
                                                           const CollectOptions& options) const {
  const std::string key(display_name(type));
  if (options.cache_duration_ms != 0) {
    std::lock_guard lock(cache_mutex_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      const auto age = options_.clock() - it->second.stored;
      const auto age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
      if (age_ms >= 0 && static_cast<std::uint64_t>(age_ms) < options.cache_duration_ms)
        return it->second.state;
    }
  }
  JUVO_ASSIGN_OR_RETURN(SystemState state, collect(type, options));
  if (options.cache_duration_ms != 0) {
    std::lock_guard lock(cache_mutex_);
    cache_.insert_or_assign(key, CacheEntry{state, options_.clock()});
  }
  return state;
}

Result<SystemState> WindowsStateTool::collect(StateType type, const CollectOptions& options) const {
  switch (type) {
    case StateType::Desktop:
      return collect_desktop(*this, options);
    case StateType::ActiveWindow:
      return collect_active_window(*this, options);
    case StateType::CursorPosition:
      return collect_cursor_position(*this, options);
    case StateType::RunningProcesses:
      return collect_running_processes(*this, options);
    case StateType::SystemMetrics:
      return collect_system_metrics(*this, options);
    case StateType::ClipboardContent:
      return collect_clipboard_content(*this, options);
    case StateType::NetworkStatus:
      return collect_network_status(*this, options);
    case StateType::SystemResources:
      return collect_system_resources(*this, options);
    case StateType::UIElements:
      return collect_ui_elements(*this, options);
    case StateType::FocusedElement:
      return collect_focused_element(*this, options);
    case StateType::UIElementTree:
      return collect_ui_element_tree(*this, options);
    case StateType::InteractiveElements:
      return collect_interactive_elements(*this, options);
    case StateType::AccessibilityInfo:
      return collect_accessibility_info(*this, options);
    case StateType::Enhanced:
      return collect_enhanced(*this, options);
    case StateType::Performance:
      return collect_performance(*this, options);
    case StateType::InputMethod:
      return collect_input_method(*this, options);
    case StateType::DisplayInfo:
      return collect_display_info(*this, options);
  }
  return collect_desktop(*this, options);
}

std::shared_ptr<WindowsStateTool> create_windows_state_tool(WindowsStateTool::Options options) {
  return std::make_shared<WindowsStateTool>(std::move(options));
}

}  // namespace torvik::tools::windows
