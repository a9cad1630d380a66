#include "tools/windows/desktop_state.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/known_folders.h"
#include "platform/window_system.h"
#include "uia/element_finder.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr double kBytesPerMb = 1048576.0;

// Names joined with ", ", the first `limit` of them, followed by ", ..."
// when `limit` were taken.
std::string preview(const std::vector<std::string>& names, std::size_t limit) {
  std::vector<std::string> taken(names.begin(),
                                 names.begin() + static_cast<std::ptrdiff_t>(std::min(limit, names.size())));
  std::string out = text::join(taken, ", ");
  if (taken.size() == limit) out += ", ...";
  return out;
}

SystemState finished(const WindowsStateTool& tool, SystemState state) {
  state.timestamp = tool.options().wall_clock();
  return state;
}

Result<std::shared_ptr<uia::UiEngine>> engine_of(const WindowsStateTool& tool) {
  if (tool.options().ui_engine) return tool.options().ui_engine();
  return uia::get_ui_engine();
}

}  // namespace

void collect_desktop_files(const Result<std::filesystem::path>& folder, bool detailed, StateData& data) {
  if (!folder) {
    data["desktop_files_status"] = "desktop_path_not_found";
    return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) {
    data["desktop_files_error"] = "无法读取桌面目录: " + ec.message();
    data["desktop_scan_status"] = "failed";
    return;
  }
  std::vector<std::string> files;
  std::vector<std::string> folders;
  std::vector<std::string> shortcuts;
  std::map<std::string, std::size_t> types;
  std::uint64_t total_size = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::directory_entry& entry = *it;
    std::string name = text::utf8_lossy(entry.path().filename().string());
    if (!detailed && name.starts_with('.')) continue;
    std::error_code entry_ec;
    if (entry.is_directory(entry_ec)) {
      folders.push_back(std::move(name));
      continue;
    }
    const std::uint64_t size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    total_size += size;
    std::string extension = entry.path().extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = entry.path().has_extension() ? text::to_lower(extension) : std::string("no_extension");
    types[extension] += 1;
    const bool shortcut = extension == platform::kShortcutExtension;
    if (detailed) {
      const std::size_t i = files.size() + shortcuts.size();
      data[fmt::format("file_{}_name", i)] = name;
      data[fmt::format("file_{}_size_mb", i)] =
          fmt::format("{:.2f}", static_cast<double>(size) / kBytesPerMb);
      data[fmt::format("file_{}_extension", i)] = extension;
      std::string modified = "unavailable";
      if (auto time = entry.last_write_time(entry_ec); !entry_ec) {
        modified = format_system_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(time)));
      }
      data[fmt::format("file_{}_modified", i)] = std::move(modified);
    }
    (shortcut ? shortcuts : files).push_back(std::move(name));
  }

  data["desktop_files_count"] = std::to_string(files.size());
  data["desktop_folders_count"] = std::to_string(folders.size());
  data["desktop_shortcuts_count"] = std::to_string(shortcuts.size());
  data["desktop_total_items"] = std::to_string(files.size() + folders.size() + shortcuts.size());
  data["desktop_total_size_mb"] = fmt::format("{:.2f}", static_cast<double>(total_size) / kBytesPerMb);
  std::vector<std::string> type_texts;
  type_texts.reserve(types.size());
  for (const auto& [extension, count] : types) type_texts.push_back(fmt::format("{}({})", extension, count));
  data["desktop_file_types"] = text::join(type_texts, ", ");
  if (detailed) {
    if (!files.empty()) data["desktop_files_list"] = text::join(files, ", ");
    if (!folders.empty()) data["desktop_folders_list"] = text::join(folders, ", ");
    if (!shortcuts.empty()) data["desktop_shortcuts_list"] = text::join(shortcuts, ", ");
  } else {
    if (!files.empty()) data["desktop_files_preview"] = preview(files, 5);
    if (!folders.empty()) data["desktop_folders_preview"] = preview(folders, 3);
  }
  data["desktop_scan_status"] = "success";
}

Result<SystemState> collect_desktop(const WindowsStateTool& tool, const CollectOptions& options) {
  SystemState state = tool.new_state(StateType::Desktop);
  Result<uia::DesktopState> snapshot =
      tool.options().desktop_state
          ? tool.options().desktop_state()
          : Result<uia::DesktopState>(uia::get_desktop_manager()->get_desktop_state());
  if (!snapshot) {
    state.success = false;
    state.error = "获取桌面状态失败: " + snapshot.error().message();
    return finished(tool, std::move(state));
  }
  StateData& data = state.data;
  data["system_language"] = snapshot->language;
  data["apps_count"] = std::to_string(snapshot->windows.size());
  data["interactive_elements"] = std::to_string(snapshot->total_interactive);
  data["informative_elements"] = std::to_string(snapshot->total_text);
  if (snapshot->active_window) {
    data["active_app"] = snapshot->active_window->title;
    data["active_app_status"] = std::string(uia::to_string(snapshot->active_window->state));
  } else {
    data["active_app"] = "None";
  }
  if (options.detailed) {
    for (std::size_t i = 0; i < snapshot->windows.size(); ++i) {
      const uia::WindowAnalysis& window = snapshot->windows[i];
      data[fmt::format("app_{}_name", i)] = window.title;
      data[fmt::format("app_{}_status", i)] = std::string(uia::to_string(window.state));
      data[fmt::format("app_{}_interactive_count", i)] = std::to_string(window.interactive_elements.size());
      data[fmt::format("app_{}_informative_count", i)] = std::to_string(window.text_elements.size());
      data[fmt::format("app_{}_is_browser", i)] = window.is_browser ? "true" : "false";
    }
  }
  collect_desktop_files(
      tool.options().desktop_folder ? tool.options().desktop_folder() : platform::desktop_folder(),
      options.detailed, data);
  return finished(tool, std::move(state));
}

Result<SystemState> collect_active_window(const WindowsStateTool& tool, const CollectOptions& options) {
  SystemState state = tool.new_state(StateType::ActiveWindow);
  StateData& data = state.data;
  platform::WindowSystem& windows = platform::window_system();
  if (auto foreground = windows.foreground_window()) {
    data["handle"] = std::to_string(*foreground);
    data["visible"] = windows.is_visible(*foreground) ? "true" : "false";
    std::string title = windows.window_title(*foreground);
    if (!title.empty()) data["title"] = text::utf8_lossy(title);
  } else {
    data["status"] = "no_active_window";
  }
  state.timestamp = tool.options().wall_clock();
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::UiEngine> engine, engine_of(tool));
  auto root = engine->get_root_element();
  if (!root) {
    data["ui_automation_error"] = root.error().message();
  } else {
    const uia::ElementInfo& info = root->info;
    data["ui_root_name"] = info.name;
    data["ui_root_type"] = info.control_type;
    data["ui_children_count"] = std::to_string(info.children_count);
    if (options.detailed) {
      data["ui_root_enabled"] = info.is_enabled ? "true" : "false";
      data["ui_root_visible"] = info.is_visible ? "true" : "false";
      data["ui_root_bounds"] = fmt::format("({}, {}, {}, {})", info.bounding_rect.x, info.bounding_rect.y,
                                           info.bounding_rect.width, info.bounding_rect.height);
    }
  }
  return state;
}

Result<SystemState> collect_ui_elements(const WindowsStateTool& tool, const CollectOptions& options) {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::UiEngine> engine, engine_of(tool));
  SystemState state = tool.new_state(StateType::UIElements);
  auto root = engine->get_root_element();
  if (!root) {
    state.success = false;
    state.error = "获取UI元素失败: " + root.error().message();
    return finished(tool, std::move(state));
  }
  state.data["root_element_name"] = root->info.name;
  state.data["root_element_type"] = root->info.control_type;
  state.data["root_element_children"] = std::to_string(root->info.children_count);
  if (options.detailed) state.data["scan_strategy"] = "root_element_analysis";
  return finished(tool, std::move(state));
}

Result<SystemState> collect_ui_element_tree(const WindowsStateTool& tool, const CollectOptions& options) {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::UiEngine> engine, engine_of(tool));
  SystemState state = tool.new_state(StateType::UIElementTree);
  auto root = engine->get_root_element();
  if (!root) {
    state.success = false;
    state.error = "获取UI元素树失败: " + root.error().message();
    return finished(tool, std::move(state));
  }
  state.data["tree_root"] = fmt::format("{} ({})", root->info.name, root->info.control_type);
  state.data["total_children"] = std::to_string(root->info.children_count);
  if (options.detailed) state.data["tree_depth_available"] = "full_tree_traversal_supported";
  return finished(tool, std::move(state));
}

Result<SystemState> collect_interactive_elements(const WindowsStateTool& tool,
                                                 const CollectOptions& options) {
  SystemState state = tool.new_state(StateType::InteractiveElements);
  std::size_t total = 0;
  for (std::string_view kind : {"button", "input", "link", "menu", "checkbox"}) {
    std::shared_ptr<uia::UiEngine> engine;
    if (tool.options().ui_engine) {
      JUVO_ASSIGN_OR_RETURN(engine, tool.options().ui_engine());
    } else {
      JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::ElementFinder> finder, uia::create_element_finder());
      engine = finder->ui_engine();
    }
    struct Match {
      std::string name;
      float confidence = 0.0f;
    };
    std::vector<Match> matches;
    for (const uia::ElementSelector& selector : uia::default_selectors_for_text(kind)) {
      auto found = engine->find_element_by_selector(selector);
      if (!found || !found->element) continue;
      matches.push_back({found->element->info.name, found->confidence});
    }
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Match& a, const Match& b) { return a.confidence > b.confidence; });
    if (matches.size() > 10) matches.resize(10);
    state.data[fmt::format("{}_count", kind)] = std::to_string(matches.size());
    total += matches.size();
    if (options.detailed) {
      for (std::size_t j = 0; j < matches.size() && j < 3; ++j) {
        state.data[fmt::format("{}_{}_name", kind, j)] = matches[j].name;
        state.data[fmt::format("{}_{}_confidence", kind, j)] = fmt::format("{:.2f}", matches[j].confidence);
      }
    }
  }
  state.data["total_interactive_found"] = std::to_string(total);
  state.data["scan_completion"] = "partial_scan_completed";
  return finished(tool, std::move(state));
}

SystemState collect_focused_element(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::FocusedElement);
  state.data["status"] = "focused_element_detection_pending";
  state.data["note"] = "Advanced focus detection available via UIAutomation";
  return finished(tool, std::move(state));
}

SystemState collect_accessibility_info(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::AccessibilityInfo);
  for (const char* key : {"ui_automation_available", "element_finder_available", "semantic_search_supported",
                          "fuzzy_matching_supported"}) {
    state.data[key] = "true";
  }
  state.data["multi_strategy_search"] = "enabled";
  return finished(tool, std::move(state));
}

SystemState collect_enhanced(const WindowsStateTool& tool, const CollectOptions&) {
  SystemState state = tool.new_state(StateType::Enhanced);
  const CollectOptions parts{5000, true};
  for (StateType part :
       {StateType::Desktop, StateType::ActiveWindow, StateType::SystemMetrics, StateType::NetworkStatus}) {
    auto collected = tool.collect_system_state(part, parts);
    if (!collected) continue;
    for (const auto& [key, value] : collected->data) {
      state.data[fmt::format("{}_{}", display_name(part), key)] = value;
    }
  }
  state.data["enhanced_mode"] = "comprehensive";
  state.data["collection_count"] = std::to_string(state.data.size());
  return finished(tool, std::move(state));
}

}  // namespace torvik::tools::windows
