#include "tools/windows/windows_shortcut.h"

#include <algorithm>
#include <vector>

#include "display/registry.h"
#include "tools/params.h"
#include "tools/windows/windows_key.h"
#include "uia/ui_engine.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_shortcut";

using namespace std::chrono_literals;

std::uint64_t whole_ms(std::chrono::steady_clock::duration duration) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// One verification search: its query and the three texts (search error, no
// element, element).
struct Check {
  uia::ElementQuery query;
  std::string_view failed;
  std::string_view missing;
  std::string_view found;
  bool browser_names_only = false;
};

uia::ElementQuery query(std::string text, std::string context, uia::ElementSelector selector,
                        std::chrono::milliseconds timeout) {
  uia::ElementQuery q;
  q.text = std::move(text);
  q.context = std::move(context);
  q.selector = std::move(selector);
  q.timeout = timeout;
  q.visible_only = true;
  q.enabled_only = false;
  return q;
}

std::optional<Check> check_for(const std::string& name) {
  if (name == "save") {
    return Check{query("save dialog or file modification indicator", "Dialog",
                       uia::selector::ByControlType{"Dialog"}, 500ms),
                 "快捷键已执行，但无法验证保存效果", "快捷键可能已执行 - 文件可能已保存",
                 "✅ 检测到保存对话框，快捷键执行成功"};
  }
  if (name == "find" || name == "replace") {
    return Check{query("find or replace dialog", "Dialog", uia::selector::Fuzzy{"find", 0.6f}, 500ms),
                 "快捷键已执行，但验证失败", "快捷键已执行，但未检测到对话框",
                 "✅ 检测到查找/替换对话框，快捷键执行成功"};
  }
  if (name == "new_tab") {
    return Check{query("browser window", "Window", uia::selector::ByControlType{"Window"}, 1000ms),
                 "快捷键已执行，但验证失败", "快捷键已执行，但未检测到明确的浏览器活动",
                 "✅ 检测到浏览器窗口活动，新标签页可能已创建", true};
  }
  if (name == "task_manager") {
    return Check{query("Task Manager window", "Window", uia::selector::Fuzzy{"task manager", 0.7f}, 2000ms),
                 "快捷键已执行，但验证失败", "快捷键已执行，但未检测到任务管理器窗口",
                 "✅ 任务管理器已打开，快捷键执行成功"};
  }
  return std::nullopt;
}

bool is_browser_name(std::string_view name) {
  std::string lower = text::to_lower(name);
  for (std::string_view word : {"chrome", "firefox", "edge"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

WindowsShortcutTool::WindowsShortcutTool(Options options)
    : options_(std::move(options)), catalogue_(default_shortcut_catalogue()) {
  if (!options_.sleep) options_.sleep = thread_sleeper();
  if (!options_.clock) options_.clock = steady_clock_now();
  if (!options_.print_line)
    options_.print_line = [](std::string line) { display::display_print_line(std::move(line)); };
}

std::string WindowsShortcutTool::name() const { return "windows-shortcut"; }

std::string WindowsShortcutTool::description() const {
  return "Execute predefined keyboard shortcuts, sequences, and custom shortcuts";
}

json::Json WindowsShortcutTool::parameters() const {
  auto text = [](std::string_view description) {
    return json::Json{{"type", "string"}, {"description", description}};
  };
  json::Json properties = json::Json::object();
  properties["shortcut"] = text("Shortcut name to execute (use 'list' to see all available)");
  properties["sequence"] = text("Shortcut sequence name to execute");
  properties["custom_name"] = text("Custom shortcut name to add");
  properties["custom_keys"] = text("Custom shortcut key combination");
  properties["custom_description"] = text("Custom shortcut description");
  properties["application"] = text("Application context (chrome, vscode, notepad, etc.)");
  properties["action"] = json::Json{{"type", "string"},
                                    {"enum", {"execute", "list", "stats", "add_custom", "sequence"}},
                                    {"description", "Action to perform"}};
  return json::Json{
      {"type", "object"}, {"properties", properties}, {"required", json::Json::array({"action"})}};
}

Result<ToolResult> WindowsShortcutTool::execute(const json::Json& params,
                                                const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  const std::string action = params::optional_string(params, "action").value_or("execute");
  if (action == "list") return listing();
  if (action == "stats") return statistics();
  if (action == "add_custom") return add_custom(params);
  if (action == "sequence") {
    std::optional<std::string> sequence = params::optional_string(params, "sequence");
    if (!sequence || sequence->empty()) return tool_result_error("请指定要执行的快捷键序列");
    return run_sequence(*sequence, context.stop);
  }
  std::optional<std::string> shortcut = params::optional_string(params, "shortcut");
  if (!shortcut || shortcut->empty()) return tool_result_error("请指定要执行的快捷键名称");
  std::optional<std::string> application = params::optional_string(params, "application");
  Result<std::string> ran = run_shortcut(*shortcut, application, context.stop);
  if (!ran) {
    if (ran.error().is(ErrorCode::Aborted)) return std::unexpected(ran.error());
    return tool_result_error("快捷键执行失败: " + ran.error().message());
  }
  return tool_result_success(std::move(*ran));
}

Result<ToolResult> WindowsShortcutTool::add_custom(const json::Json& params) const {
  std::optional<std::string> name = params::optional_string(params, "custom_name");
  std::optional<std::string> keys = params::optional_string(params, "custom_keys");
  if (!name || name->empty() || !keys || keys->empty()) {
    return tool_result_error("自定义快捷键需要提供名称和按键组合");
  }
  std::string description = params::optional_string(params, "custom_description").value_or("");
  ShortcutDefinition definition{*name, description, *keys, std::nullopt, 100, 1, ShortcutCategory::Custom};
  {
    std::lock_guard lock(custom_mutex_);
    custom_shortcuts_.insert_or_assign(*name, std::move(definition));
  }
  return tool_result_success(
      fmt::format("✅ 成功添加自定义快捷键: '{}' = '{}' ({})", *name, *keys, description));
}

std::optional<ShortcutDefinition> WindowsShortcutTool::custom_shortcut(const std::string& name) const {
  std::lock_guard lock(custom_mutex_);
  auto it = custom_shortcuts_.find(name);
  if (it == custom_shortcuts_.end()) return std::nullopt;
  return it->second;
}

Result<std::uint32_t> WindowsShortcutTool::send_attempts(
    const ShortcutDefinition& definition, const std::stop_token& stop,
    const std::function<void(std::uint32_t, const Error&)>& on_failure) const {
  std::uint32_t successes = 0;
  for (std::uint32_t attempt = 1; attempt <= definition.max_attempts; ++attempt) {
    JUVO_TRY(check_stop(stop));
    Status sent = options_.send_keys ? options_.send_keys(definition.keys)
                                     : Status(fail(ErrorCode::Unavailable, "no key engine"));
    if (!sent) {
      on_failure(attempt, sent.error());
      continue;
    }
    ++successes;
    if (attempt < definition.max_attempts) JUVO_TRY(pause_unless_stopped(options_.sleep, 200ms, stop));
  }
  return successes;
}

Result<std::string> WindowsShortcutTool::run_shortcut(std::string_view name_view,
                                                      const std::optional<std::string>& application,
                                                      const std::stop_token& stop) const {
  const std::string name(name_view);
  const auto start = options_.clock();
  std::optional<ShortcutDefinition> found;
  if (auto it = catalogue_.shortcuts.find(name); it != catalogue_.shortcuts.end()) {
    found = it->second;
  } else if (application) {
    auto list = catalogue_.app_shortcuts.find(*application);
    if (list == catalogue_.app_shortcuts.end())
      return fail(ErrorCode::InvalidArgument, "未找到快捷键: " + name);
    auto match = std::find_if(list->second.begin(), list->second.end(),
                              [&](const ShortcutDefinition& d) { return d.name == name; });
    if (match == list->second.end()) {
      return failf(ErrorCode::InvalidArgument, "应用'{}' 中未找到快捷键: {}", *application, name);
    }
    found = *match;
  } else {
    found = custom_shortcut(name);
    if (!found) return fail(ErrorCode::InvalidArgument, "未找到快捷键: " + name);
  }
  const ShortcutDefinition& definition = *found;

  if (definition.pre_delay_ms != 0) {
    JUVO_TRY(pause_unless_stopped(options_.sleep, std::chrono::milliseconds(definition.pre_delay_ms), stop));
  }
  JUVO_ASSIGN_OR_RETURN(std::uint32_t successes,
                        send_attempts(definition, stop, [](std::uint32_t attempt, const Error& error) {
                          log::warn(kLogTarget, "快捷键执行失败 (尝试 {}): {}", attempt, error.message());
                        }));
  std::string verified = successes > 0 ? verification(definition.name) : std::string();
  const auto duration = options_.clock() - start;
  record_shortcut_execution(name, successes > 0, duration);
  if (successes == 0) {
    return failf(ErrorCode::Io, "快捷键执行完全失败: {} ({})", definition.name, definition.keys);
  }
  return fmt::format("🎯 成功执行快捷键 '{}' ({}): {} [{}ms, {}/{}次成功]\n🔍 验证结果: {}", definition.name,
                     definition.description, definition.keys, whole_ms(duration), successes,
                     definition.max_attempts, verified);
}

std::string WindowsShortcutTool::verification(const std::string& name) const {
  if (name == "copy" || name == "cut") return "快捷键可能已执行 - 剪贴板状态已更新";
  if (name == "paste") return "快捷键可能已执行 - 内容可能已粘贴";
  std::optional<Check> check = check_for(name);
  if (!check) return fmt::format("快捷键 '{}' 已执行，无特定验证规则", name);
  Result<std::optional<uia::ElementWrapper>> found =
      options_.search ? options_.search(check->query)
                      : Result<std::optional<uia::ElementWrapper>>(std::nullopt);
  if (!found) return std::string(check->failed);
  if (!*found) return std::string(check->missing);
  if (check->browser_names_only && !is_browser_name((*found)->info.name)) return std::string(check->missing);
  return std::string(check->found);
}

void WindowsShortcutTool::record_shortcut_execution(const std::string& name, bool succeeded,
                                                    std::chrono::steady_clock::duration duration) const {
  const float ms = std::chrono::duration<float, std::milli>(duration).count();
  std::lock_guard lock(stats_mutex_);
  ShortcutStats& stats = execution_stats_[name];
  stats.execution_count += 1;
  if (!succeeded) stats.failure_count += 1;
  if (stats.execution_count == 1) {
    stats.average_duration_ms = ms;
  } else {
    const auto count = static_cast<float>(stats.execution_count);
    stats.average_duration_ms = ((count - 1.0f) * stats.average_duration_ms + ms) / count;
  }
}

std::optional<ShortcutStats> WindowsShortcutTool::stats_of(const std::string& name) const {
  std::lock_guard lock(stats_mutex_);
  auto it = execution_stats_.find(name);
  if (it == execution_stats_.end()) return std::nullopt;
  return it->second;
}

Result<ToolResult> WindowsShortcutTool::run_sequence(const std::string& name,
                                                     const std::stop_token& stop) const {
  auto it = catalogue_.sequences.find(name);
  if (it == catalogue_.sequences.end()) return tool_result_error("序列执行失败: 未找到快捷键序列: " + name);
  const ShortcutSequence& sequence = it->second;
  const auto start = options_.clock();
  std::vector<std::string> lines;
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
    const std::string& step = sequence.steps[i];
    const auto step_start = options_.clock();
    std::optional<ShortcutDefinition> definition;
    if (auto found = catalogue_.shortcuts.find(step); found != catalogue_.shortcuts.end()) {
      definition = found->second;
    } else {
      definition = custom_shortcut(step);
    }
    std::optional<std::string> failure;
    if (!definition) {
      failure = "未找到快捷键: " + step;
    } else {
      if (definition->pre_delay_ms != 0) {
        JUVO_TRY(
            pause_unless_stopped(options_.sleep, std::chrono::milliseconds(definition->pre_delay_ms), stop));
      }
      JUVO_ASSIGN_OR_RETURN(
          std::uint32_t successes,
          send_attempts(*definition, stop, [this](std::uint32_t attempt, const Error& error) {
            options_.print_line(fmt::format("快捷键执行失败 (尝试 {}): {}", attempt, error.message()));
          }));
      record_shortcut_execution(step, successes > 0, options_.clock() - step_start);
      if (successes == 0) {
        failure = fmt::format("快捷键执行完全失败: {} ({})", definition->name, definition->keys);
      }
    }
    if (failure) {
      lines.push_back(fmt::format("{}: ❌ ({})", step, *failure));
    } else {
      ++succeeded;
      lines.push_back(step + ": ✅");
    }
    if (i < sequence.delays_ms.size()) {
      JUVO_TRY(pause_unless_stopped(options_.sleep, std::chrono::milliseconds(sequence.delays_ms[i]), stop));
    }
  }
  const auto total = options_.clock() - start;
  return tool_result_success(fmt::format("🔗 快捷键序列 '{}' 执行完成:\n{}: {}\n成功率: {}/{} [{}ms]", name,
                                         sequence.description, text::join(lines, "\n"), succeeded,
                                         sequence.steps.size(), whole_ms(total)));
}

ToolResult WindowsShortcutTool::listing() const {
  // Groups in category order, names sorted within a group: the order is not
  // promised, so a stable one is chosen.
  std::string out = "🎯 **可用快捷键列表:**\n\n";
  for (int c = 0; c <= static_cast<int>(ShortcutCategory::Custom); ++c) {
    const auto category = static_cast<ShortcutCategory>(c);
    std::vector<const ShortcutDefinition*> group;
    for (const auto& [name, definition] : catalogue_.shortcuts) {
      if (definition.category == category) group.push_back(&definition);
    }
    if (group.empty()) continue;
    std::sort(group.begin(), group.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    out += fmt::format("## {}\n", to_string(category));
    for (const auto* d : group) out += fmt::format("- **{}** (`{}`): {}\n", d->name, d->keys, d->description);
    out += "\n";
  }
  out += fmt::format("📊 **总计**: {} 个快捷键\n", catalogue_.shortcuts.size());
  return tool_result_success(std::move(out));
}

ToolResult WindowsShortcutTool::statistics() const {
  std::string out = "📊 **快捷键执行统计:**\n\n";
  std::lock_guard lock(stats_mutex_);
  if (execution_stats_.empty()) {
    out += "暂无执行记录\n";
  } else {
    for (const auto& [name, stats] : execution_stats_) {
      const double rate = stats.execution_count == 0
                              ? 0.0
                              : static_cast<double>(stats.execution_count - stats.failure_count) /
                                    static_cast<double>(stats.execution_count) * 100.0;
      out += fmt::format("- **{}**: 执行{}次, 成功率{:.1f}%, 平均耗时{:.1f}ms\n", name, stats.execution_count,
                         rate, stats.average_duration_ms);
    }
  }
  return tool_result_success(std::move(out));
}

Result<std::shared_ptr<WindowsShortcutTool>> create_windows_shortcut_tool() {
  auto engine = uia::get_ui_engine();
  if (!engine) {
    log::warn(kLogTarget, "Failed to get shared UIAutomation engine: {}", engine.error().message());
    return fail(ErrorCode::Unavailable, "UIAutomation required");
  }
  std::shared_ptr<uia::ElementFinder> finder;
  if (auto shared = uia::create_element_finder()) {
    finder = *shared;
  } else {
    log::warn(kLogTarget, "Failed to get shared ElementFinder, creating new: {}", shared.error().message());
    finder = uia::new_element_finder(*engine, nullptr);
  }
  WindowsKeyTool::Options key_options;
  key_options.with_ui_engine = false;
  std::shared_ptr<WindowsKeyTool> keys = create_windows_key_tool(std::move(key_options));

  WindowsShortcutTool::Options options;
  options.send_keys = [keys](std::string_view text) { return keys->execute_key_combination(text); };
  options.search = [finder](const uia::ElementQuery& query) -> Result<std::optional<uia::ElementWrapper>> {
    return finder->smart_find_element(query).element;
  };
  return std::make_shared<WindowsShortcutTool>(std::move(options));
}

}  // namespace torvik::tools::windows
