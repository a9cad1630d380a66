#include "tools/windows/windows_launch.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "tools/params.h"
#include "tools/security/security_layers.h"
#include "tools/tool_result.h"
#include "uia/desktop_manager.h"
#include "uia/ui_engine.h"
#include "utils/desktop_entry.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_launch";
constexpr std::string_view kWellKnownNames[] = {"calc", "calculator", "计算器", "notepad"};

ToolResult launch_failure(std::string text) {
  ToolResult result;
  result.content = std::move(text);
  result.display_content = "应用启动失败";
  result.success = false;
  return result;
}

// The last component of a path written with either separator.
std::string_view base_name(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool list_in_force(bool enabled, const std::vector<std::string>& processes) {
  return enabled && !processes.empty();
}

// Whether `app` is named in `list`: a desktop entry by the program its
// Exec line starts (or its name when it has no file), a store package by
// its family name containing an item.
bool app_matches(const uia::InstalledApp& app, const std::vector<std::string>& list) {
  if (const auto* win32 = std::get_if<uia::Win32App>(&app)) {
    if (!win32->executable_path) return security::process_name_matches(win32->name, list);
    const std::string target = platform::resolve_shortcut_target(*win32->executable_path);
    return security::process_name_matches(base_name(target), list);
  }
  const auto& uwp = std::get<uia::UwpApp>(app);
  const std::string family = text::to_lower(uwp.package_family_name);
  return std::any_of(list.begin(), list.end(), [&family](const std::string& item) {
    std::string wanted = text::to_lower(item);
    if (wanted.ends_with(".exe")) wanted.resize(wanted.size() - 4);
    return family.find(wanted) != std::string::npos;
  });
}

}  // namespace

std::optional<uia::InstalledApp> find_installed_app(const uia::InstalledApps& apps, std::string_view name) {
  const std::string lower = text::to_lower(name);
  if (auto it = apps.find(lower); it != apps.end()) return it->second;
  for (const auto& [key, app] : apps) {
    const std::string& display =
        std::visit([](const auto& a) -> const std::string& { return a.display_name; }, app);
    if (text::to_lower(display) == lower) return app;
  }
  return std::nullopt;
}

Result<DesktopCommand> desktop_entry_command(const std::string& entry_path) {
  std::ifstream in(entry_path);
  if (!in) return failf(ErrorCode::NotFound, "cannot read {}", entry_path);
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto keys = text::desktop_entry_keys(content);
  auto exec = keys.find("Exec");
  if (exec == keys.end()) return failf(ErrorCode::InvalidArgument, "no Exec line in {}", entry_path);
  auto words = text::desktop_exec_arguments(text::unescape_desktop_value(exec->second));
  if (!words) return failf(ErrorCode::InvalidArgument, "unusable Exec line in {}", entry_path);
  DesktopCommand command;
  if (auto terminal = keys.find("Terminal"); terminal != keys.end() && terminal->second == "true") {
    // The system's chosen terminal runs the program.
    command.program = "x-terminal-emulator";
    command.args = {"-e"};
    command.args.insert(command.args.end(), words->begin(), words->end());
  } else {
    command.program = words->front();
    command.args.assign(words->begin() + 1, words->end());
  }
  if (auto path = keys.find("Path"); path != keys.end() && !path->second.empty()) {
    command.working_directory = text::unescape_desktop_value(path->second);
  }
  return command;
}

WindowsLaunchTool::WindowsLaunchTool(LaunchToolOptions options) : options_(std::move(options)) {
  if (!options_.start) options_.start = platform::start_detached;
  if (!options_.activate) options_.activate = uia::activate_window;
  if (options_.scanner) {
    scanner_ = std::move(*options_.scanner);
    options_.scanner.reset();
  } else {
    (void)uia::scan_installed_apps(scanner_);
  }
}

json::Json WindowsLaunchTool::parameters() const {
  json::Json p = json::Json::object();
  p["name"] = {{"type", "string"}, {"description", "Application name to launch"}};
  p["verify_launch"] = {{"type", "boolean"},
                        {"default", true},
                        {"description", "Verify if the application actually started (default: true)"}};
  p["wait_time"] = {{"type", "number"},
                    {"default", 3},
                    {"minimum", 1},
                    {"maximum", 10},
                    {"description", "Time to wait in seconds before verification (default: 3)"}};
  return {{"type", "object"}, {"properties", std::move(p)}, {"required", {"name"}}};
}

std::optional<uia::InstalledApp> WindowsLaunchTool::lookup(std::string_view name) const {
  std::lock_guard lock(scanner_mutex_);
  if (!scanner_.apps) return std::nullopt;
  return find_installed_app(*scanner_.apps, name);
}

std::string WindowsLaunchTool::list_available_apps() const {
  std::set<std::string> names(std::begin(kWellKnownNames), std::end(kWellKnownNames));
  {
    std::lock_guard lock(scanner_mutex_);
    for (const auto& [name, app] : uia::scan_installed_apps(scanner_)) names.insert(name);
  }
  std::vector<std::string> kept(names.begin(), names.end());
  if (kept.size() > 1000) kept.resize(1000);
  if (kept.empty()) return "无法检测到可用应用";
  return text::join(kept, ", ");
}

bool WindowsLaunchTool::permitted(const uia::InstalledApp& app, std::string& refusal) const {
  const WindowPolicy& policy = options_.policy;
  if (list_in_force(policy.whitelist.enabled, policy.whitelist.processes)) {
    if (app_matches(app, policy.whitelist.processes)) return true;
    refusal = "白名单限制：该应用不在允许启动的列表中。请询问用户是否需要执行其他操作。";
    return false;
  }
  if (list_in_force(policy.blacklist.enabled, policy.blacklist.processes) &&
      app_matches(app, policy.blacklist.processes)) {
    refusal = "黑名单限制：该应用在禁止启动的列表中。请询问用户是否需要执行其他操作。";
    return false;
  }
  return true;
}

std::optional<WindowHandle> WindowsLaunchTool::probe_running_window(std::string_view lookup_name) const {
  platform::WindowSystem& ws = platform::window_system();
  for (WindowHandle window : ws.list_windows()) {
    if (!ws.is_visible(window)) continue;
    if (text::to_lower(ws.window_title(window)) == lookup_name) return window;
    const auto pid = ws.window_pid(window);
    if (!pid) continue;
    auto process =
        options_.policy.process_name ? options_.policy.process_name(*pid) : platform::get_process_name(*pid);
    if (process && text::to_lower(*process) == lookup_name) return window;
  }
  return std::nullopt;
}

Result<void> WindowsLaunchTool::launch(std::string_view lookup_name) const {
  auto app = lookup(lookup_name);
  if (!app) return failf(ErrorCode::NotFound, "未找到应用: {}", lookup_name);
  if (const auto* uwp = std::get_if<uia::UwpApp>(&*app)) {
    if (!uwp->app_user_model_id) return fail(ErrorCode::InvalidArgument, "UWP应用缺少AppUserModelId");
    return failf(ErrorCode::Unavailable, "启动UWP应用失败: {} - not available on this system",
                 uwp->display_name);
  }
  const auto& win32 = std::get<uia::Win32App>(*app);
  if (!win32.executable_path) return fail(ErrorCode::InvalidArgument, "Win32应用缺少可执行文件路径");
  auto command = desktop_entry_command(*win32.executable_path);
  if (!command)
    return failf(command.error().code(), "启动Win32应用失败: {} - {}", win32.name, command.error().message());
  platform::DetachedStartOptions start;
  start.program = command->program;
  start.args = command->args;
  if (command->working_directory) start.cwd = *command->working_directory;
  log::debug(kLogTarget, "启动应用: {} ({})", win32.name, command->program);
  auto started = options_.start(start);
  if (!started)
    return failf(ErrorCode::Io, "启动Win32应用失败: {} - {}", win32.name, started.error().message);
  log::debug(kLogTarget, "成功启动应用 {} (PID: {})", win32.display_name, *started);
  return {};
}

Result<ToolResult> WindowsLaunchTool::execute(const json::Json& params,
                                              const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  const std::string name = params::optional_string(params, "name").value_or("unknown");
  (void)params::optional_bool(params, "verify_launch");  // read, changes nothing
  std::string bare = name;
  if (text::to_lower(bare).ends_with(".exe")) {
    log::debug(kLogTarget, "检测到用户输入了.exe后缀，自动移除: {}", name);
    bare.resize(bare.size() - 4);
  }
  std::string lookup_name = text::to_lower(bare);

  auto app = lookup(lookup_name);
  if (!app && lookup_name == "chrome") {
    const std::string alias = "Google Chrome";
    log::debug(kLogTarget, "直接查找失败，尝试别名: {} -> {}", name, alias);
    app = lookup(alias);
    lookup_name = text::to_lower(alias);
    if (!app) {
      return launch_failure(fmt::format("❌ 未找到可启动的应用：{} (也尝试了别名: {})\n\n🔍 可用的应用：\n{}",
                                        name, alias, list_available_apps()));
    }
  }
  if (!app) {
    return launch_failure(
        fmt::format("❌ 未找到可启动的应用：{}\n\n🔍 可用的应用：\n{}", name, list_available_apps()));
  }
  std::string refusal;
  if (!permitted(*app, refusal)) return launch_failure(refusal);

  if (std::holds_alternative<uia::UwpApp>(*app)) {
    log::debug(kLogTarget, "检测到 UWP 应用 `{}`，跳过激活现有窗口，直接尝试启动", lookup_name);
  } else if (auto window = probe_running_window(lookup_name)) {
    // The window the probe matched is the one brought forward.
    options_.activate(*window);
    return tool_result_success(fmt::format("✅ 激活现有 {} 窗口", lookup_name));
  }
  if (auto launched = launch(lookup_name); !launched) {
    log::debug(kLogTarget, "启动应用失败: {}", launched.error().message());
    return launch_failure(fmt::format("❌ 应用 {} 启动失败：{}\n\n🔍 可用的应用：\n{}", name,
                                      launched.error().message(), list_available_apps()));
  }
  return tool_result_success("✅ 启动成功: " + name);
}

Result<std::shared_ptr<WindowsLaunchTool>> create_windows_launch_tool(WindowPolicy policy) {
  if (auto engine = uia::get_ui_engine(); !engine) {
    log::warn(kLogTarget, "Failed to get shared UIAutomation engine: {}", engine.error().message());
    return fail(ErrorCode::Unavailable, "UIAutomation required");
  }
  LaunchToolOptions options;
  options.policy = std::move(policy);
  return std::make_shared<WindowsLaunchTool>(std::move(options));
}

}  // namespace torvik::tools::windows
