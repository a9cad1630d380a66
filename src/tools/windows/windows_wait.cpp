#include "tools/windows/windows_wait.h"

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "display/registry.h"
#include "platform/process.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "tools/params.h"
#include "tools/security/security_layers.h"
#include "tools/tool_result.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using Kind = WaitConditionKind;

struct KindWord {
  std::string_view word;
  Kind kind;
  std::string_view name;
};

// The condition words in the order they are matched, with the variant names
// of the rendered form.
constexpr std::array<KindWord, 14> kKinds = {{
    {"duration", Kind::Duration, "Duration"},
    {"element_exists", Kind::ElementExists, "ElementExists"},
    {"element_visible", Kind::ElementVisible, "ElementVisible"},
    {"element_enabled", Kind::ElementEnabled, "ElementEnabled"},
    {"element_disappears", Kind::ElementDisappears, "ElementDisappears"},
    {"element_value", Kind::ElementValue, "ElementValue"},
    {"window_exists", Kind::WindowExists, "WindowExists"},
    {"window_visible", Kind::WindowVisible, "WindowVisible"},
    {"window_closed", Kind::WindowClosed, "WindowClosed"},
    {"window_title", Kind::WindowTitle, "WindowTitle"},
    {"process_exists", Kind::ProcessExists, "ProcessExists"},
    {"process_terminated", Kind::ProcessTerminated, "ProcessTerminated"},
    {"file_exists", Kind::FileExists, "FileExists"},
    {"file_deleted", Kind::FileDeleted, "FileDeleted"},
}};

std::string quoted_text(std::string_view text) { return json::Json(std::string(text)).dump(); }

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool is_element_kind(Kind kind) {
  return kind == Kind::ElementExists || kind == Kind::ElementVisible || kind == Kind::ElementEnabled ||
         kind == Kind::ElementDisappears || kind == Kind::ElementValue;
}

Result<ConditionAnswer> check_element(const WaitCondition& c, const WaitEnvironment& environment) {
  uia::ElementQuery query;
  query.text = c.target;
  query.timeout = 100ms;
  query.visible_only = c.kind == Kind::ElementVisible;
  query.enabled_only = c.kind == Kind::ElementEnabled;
  Result<uia::ElementSearchResult> searched =
      environment.element_search ? environment.element_search(query) : default_element_search(query);
  if (!searched) return std::unexpected(searched.error());
  const uia::ElementSearchResult& found = *searched;
  const std::string head = "元素 '" + c.target;
  if (!found.element) return ConditionAnswer{c.kind == Kind::ElementDisappears, head + "' 不存在"};
  const uia::ElementInfo& info = found.element->info;
  switch (c.kind) {
    case Kind::ElementVisible:
      return ConditionAnswer{info.is_visible, head + (info.is_visible ? "' 可见" : "' 不可见")};
    case Kind::ElementEnabled:
      return ConditionAnswer{info.is_enabled, head + (info.is_enabled ? "' 可用" : "' 不可用")};
    case Kind::ElementValue: {
      const std::string text = first_present_text(*found.element);
      if (text == c.expected_value) return ConditionAnswer{true, head + "' 值为 '" + text + "'"};
      return ConditionAnswer{false, head + "' 值为 '" + text + "', 预期 '" + c.expected_value + "'"};
    }
    case Kind::ElementDisappears:
      return ConditionAnswer{false, head + "' 存在"};
    default:
      return ConditionAnswer{true, head + "' 存在"};
  }
}

ConditionAnswer check_window(const WaitCondition& c) {
  auto& ws = platform::window_system();
  const auto window = ws.find_by_title(c.target);
  const std::string head = "窗口 '" + c.target;
  switch (c.kind) {
    case Kind::WindowClosed:
      return ConditionAnswer{!window, head + (window ? "' 存在" : "' 不存在")};
    case Kind::WindowVisible: {
      if (!window) return ConditionAnswer{false, head + "' 不存在"};
      const bool visible = ws.is_visible(*window);
      return ConditionAnswer{visible, head + (visible ? "' 可见" : "' 不可见")};
    }
    default:
      return ConditionAnswer{window.has_value(), head + (window ? "' 存在" : "' 不存在")};
  }
}

ConditionAnswer check_foreground_title(const WaitCondition& c) {
  auto& ws = platform::window_system();
  const auto window = ws.foreground_window();
  if (!window) return ConditionAnswer{false, "没有前台窗口"};
  const std::string title = ws.window_title(*window);
  if (title.empty()) return ConditionAnswer{false, "窗口标题为空"};
  return ConditionAnswer{title.find(c.target) != std::string::npos,
                         "当前窗口标题: '" + title + "', 期望包含: '" + c.target + "'"};
}

// Whether a process whose image name matches `target` (case-insensitive,
// ".exe" removed) runs. An empty target names no process.
Result<bool> process_running(const std::string& target) {
  if (target.empty()) return false;
  JUVO_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> ids, platform::list_process_ids());
  const std::vector<std::string> wanted = {target};
  for (std::uint32_t pid : ids) {
    auto name = platform::get_process_name(pid);  // a process that just ended has none
    if (name && security::process_name_matches(*name, wanted)) return true;
  }
  return false;
}

Result<ConditionAnswer> check_process(const WaitCondition& c) {
  JUVO_ASSIGN_OR_RETURN(const bool running, process_running(c.target));
  const std::string message = "进程 '" + c.target + (running ? "' 正在运行" : "' 未运行");
  return ConditionAnswer{c.kind == Kind::ProcessTerminated ? !running : running, message};
}

Result<ConditionAnswer> check_file(const WaitCondition& c) {
  const std::filesystem::path path(c.target);
  std::error_code ec;
  const bool exists = !c.target.empty() && std::filesystem::exists(path, ec) && !ec;
  const bool deleted_wanted = c.kind == Kind::FileDeleted;
  if (!exists) return ConditionAnswer{deleted_wanted, "文件 '" + c.target + "' 不存在"};
  std::uintmax_t size = 0;
  if (std::filesystem::is_directory(path, ec)) {
    size = 0;
  } else {
    size = std::filesystem::file_size(path, ec);
    if (ec) return failf(ErrorCode::Io, "{} (os error {})", ec.message(), ec.value());
  }
  return ConditionAnswer{!deleted_wanted, fmt::format("文件 '{}' 存在，大小: {} 字节", c.target, size)};
}

}  // namespace

std::string to_string(const WaitCondition& condition) {
  std::string_view name = "Duration";
  for (const KindWord& k : kKinds) {
    if (k.kind == condition.kind) name = k.name;
  }
  if (condition.kind == Kind::Duration) return fmt::format("{}({})", name, condition.duration_ms);
  if (condition.kind == Kind::ElementValue) {
    return fmt::format("{}({}, {})", name, quoted_text(condition.target),
                       quoted_text(condition.expected_value));
  }
  return fmt::format("{}({})", name, quoted_text(condition.target));
}

WaitCondition parse_wait_condition(const json::Json& params) {
  const std::string word = params::optional_string(params, "condition_type").value_or("duration");
  WaitCondition condition;
  const KindWord* match = nullptr;
  for (const KindWord& k : kKinds) {
    if (k.word == word) {
      match = &k;
      break;
    }
  }
  if (match == nullptr) return condition;  // an unknown word: one second
  condition.kind = match->kind;
  if (condition.kind == Kind::Duration) {
    condition.duration_ms = params::optional_uint(params, "duration_ms").value_or(1000);
  } else if (is_element_kind(condition.kind)) {
    condition.target = params::optional_string(params, "element").value_or("");
    if (condition.kind == Kind::ElementValue) {
      condition.expected_value = params::optional_string(params, "expected_value").value_or("");
    }
  } else {
    condition.target = params::optional_string(params, "target").value_or("");
  }
  return condition;
}

Result<uia::ElementSearchResult> default_element_search(const uia::ElementQuery& query) {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::ElementFinder> finder, uia::create_element_finder());
  return finder->smart_find_element(query);
}

std::string first_present_text(const uia::ElementWrapper& element) {
  if (element.info.value) return *element.info.value;
  if (!element.info.name.empty()) return element.info.name;
  if (!element.real_element) return "";
  if (!element.real_element->info.name.empty()) return element.real_element->info.name;
  return element.real_element->info.value.value_or("");
}

Result<ConditionAnswer> check_condition(const WaitCondition& condition, const WaitEnvironment& environment,
                                        const std::stop_token& stop) {
  switch (condition.kind) {
    case Kind::Duration:
      JUVO_TRY(
          pause_unless_stopped(environment.sleep, std::chrono::milliseconds(condition.duration_ms), stop));
      return ConditionAnswer{true, fmt::format("等待{}ms完成", condition.duration_ms)};
    case Kind::ElementExists:
    case Kind::ElementVisible:
    case Kind::ElementEnabled:
    case Kind::ElementDisappears:
    case Kind::ElementValue:
      return check_element(condition, environment);
    case Kind::WindowExists:
    case Kind::WindowVisible:
    case Kind::WindowClosed:
      return check_window(condition);
    case Kind::WindowTitle:
      return check_foreground_title(condition);
    case Kind::ProcessExists:
    case Kind::ProcessTerminated:
      return check_process(condition);
    case Kind::FileExists:
    case Kind::FileDeleted:
      return check_file(condition);
  }
  return ConditionAnswer{};
}

Result<WaitResult> run_wait_loop(const WaitConfig& config, const WaitEnvironment& environment,
                                 const std::stop_token& stop) {
  auto print = [&](const std::string& line) {
    if (environment.print) {
      environment.print(line);
    } else {
      display::display_print_line(line);
    }
  };
  WaitResult result;
  result.condition = config.condition;
  const auto start = environment.clock();
  if (config.verbose) {
    print("🕐 开始等待条件: " + to_string(config.condition));
    print(fmt::format("⏰ 超时设置: {}ms", config.timeout_ms));
  }
  while (true) {
    ++result.checks;
    const auto elapsed = environment.clock() - start;
    result.elapsed_ms = whole_ms(elapsed);
    if (elapsed > std::chrono::milliseconds(config.timeout_ms)) {
      result.timed_out = true;
      result.success = !config.fail_on_timeout;
      if (config.fail_on_timeout) result.error = "等待条件超时: " + to_string(config.condition);
      return result;
    }
    auto answer = check_condition(config.condition, environment, stop);
    if (!answer) {
      if (answer.error().code() == ErrorCode::Aborted) return std::unexpected(answer.error());
      result.message.reset();
      result.error = "条件检查错误: " + answer.error().message();
      return result;
    }
    result.message = answer->message;
    if (answer->satisfied) {
      if (config.verbose) print(fmt::format("✅ 等待条件满足，用时: {}ms", result.elapsed_ms));
      result.success = true;
      return result;
    }
    if (config.verbose && result.checks % 10 == 0) {
      print(fmt::format("⏳ 继续等待... 已检查{}次，用时{}ms", result.checks, result.elapsed_ms));
    }
    JUVO_TRY(
        pause_unless_stopped(environment.sleep, std::chrono::milliseconds(config.check_interval_ms), stop));
  }
}

WindowsWaitTool::WindowsWaitTool(WaitEnvironment environment) : environment_(std::move(environment)) {}

std::string WindowsWaitTool::description() const {
  return "Smart waiting with UIAutomation - wait for UI elements, windows, files, or duration";
}

json::Json WindowsWaitTool::parameters() const {
  json::Json properties = json::Json::object();
  properties["condition_type"] = {
      {"type", "string"},
      {"enum",
       {"duration", "window_exists", "window_visible", "window_closed", "window_title", "window_active",
        "process_exists", "process_terminated", "file_exists", "file_deleted", "network_reachable",
        "system_idle"}},
      {"description",
       "Type of condition to wait for. Use duration_ms for duration; use target for window/process/file/network;"}};
  properties["expected_value"] = {{"type", "string"},
                                  {"description", "Expected value for element_value condition"}};
  properties["target"] = {{"type", "string"},
                          {"description", "Target name (window title, process name, file path, host, etc.)"}};
  properties["duration_ms"] = {{"type", "integer"},
                               {"description", "Duration in milliseconds (for duration condition)"}};
  properties["timeout_ms"] = {{"type", "integer"},
                              {"description", "Maximum time to wait in milliseconds (default: 30000)"}};
  properties["check_interval_ms"] = {
      {"type", "integer"}, {"description", "Interval between checks in milliseconds (default: 500)"}};
  properties["verbose"] = {{"type", "boolean"}, {"description", "Output detailed progress information"}};
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

Result<ToolResult> WindowsWaitTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  WaitConfig config;
  config.condition = parse_wait_condition(params);
  config.timeout_ms = params::optional_uint(params, "timeout_ms").value_or(30000);
  config.check_interval_ms = params::optional_uint(params, "check_interval_ms").value_or(500);
  config.verbose = params::optional_bool(params, "verbose").value_or(false);
  config.fail_on_timeout = true;
  JUVO_ASSIGN_OR_RETURN(const WaitResult result, run_wait_loop(config, environment_, context.stop));
  if (!result.success) return tool_result_error("❌ 等待失败: " + result.error.value_or(""));
  std::string text = fmt::format("✅ 等待完成: {} [{}ms, {}次检查]", to_string(result.condition),
                                 result.elapsed_ms, result.checks);
  if (result.message) text += " - " + *result.message;
  return tool_result_success(std::move(text));
}

}  // namespace torvik::tools::windows
