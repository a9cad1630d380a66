#include "tools/windows/windows_batch.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/environment.h"
#include "tools/params.h"
#include "tools/tool_result.h"
#include "tools/windows/element_click.h"
#include "tools/windows/windows_clipboard.h"
#include "utils/log.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using Kind = BatchOperation::Kind;

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_batch";

// A non-negative JSON integer under `key`, kept within 32 bits.
std::optional<std::uint32_t> count_param(const json::Json& item, std::string_view key) {
  auto value = params::optional_uint(item, key);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::string_view display_name(Kind kind) {
  switch (kind) {
    case Kind::Click:
      return "批量点击";
    case Kind::Type:
      return "批量输入";
    case Kind::Keys:
      return "批量按键";
    case Kind::Loop:
      return "循环操作";
    case Kind::WaitForElement:
      return "等待元素";
    case Kind::Delay:
      return "延迟";
  }
  return "";
}

std::vector<BatchOperation> parse_batch_operations(const json::Json& params) {
  std::vector<BatchOperation> out;
  const json::Json* items = params::find(params, "operations");
  if (items == nullptr || !items->is_array()) return out;
  for (const json::Json& item : *items) {
    auto type = params::optional_string(item, "type");
    if (!type) continue;
    BatchOperation op;
    if (*type == "click") {
      op.kind = Kind::Click;
      op.element = params::optional_string(item, "element").value_or("");
      op.count = count_param(item, "count").value_or(1);
    } else if (*type == "type") {
      op.kind = Kind::Type;
      op.text = params::optional_string(item, "text").value_or("");
      op.targets = params::string_list(item, "targets").value_or(std::vector<std::string>{});
    } else if (*type == "keys") {
      op.kind = Kind::Keys;
      op.keys = params::string_list(item, "keys").value_or(std::vector<std::string>{});
      op.delay_ms = count_param(item, "delay_ms").value_or(100);
    } else if (*type == "wait") {
      op.kind = Kind::WaitForElement;
      op.element = params::optional_string(item, "element").value_or("");
      op.timeout_ms = count_param(item, "timeout_ms").value_or(5000);
    } else if (*type == "delay") {
      op.kind = Kind::Delay;
      op.ms = count_param(item, "ms").value_or(1000);
    } else {
      continue;
    }
    out.push_back(std::move(op));
  }
  return out;
}

std::string batch_summary(const BatchRunResult& run) {
  std::vector<std::string> lines = {
      "🎯 批量操作完成",
      "",
      "📊 统计:",
      fmt::format("- 总操作数: {}", run.total),
      fmt::format("- 成功: {}", run.succeeded),
      fmt::format("- 失败: {}", run.failed),
      "- 执行时间: " + duration_text(run.total_duration),
      "",
  };
  if (!run.results.empty()) {
    lines.push_back("📝 操作详情:");
    for (std::size_t i = 0; i < run.results.size(); ++i) {
      const BatchOperationResult& r = run.results[i];
      lines.push_back(fmt::format("{}. {} {} - {} ({})", i + 1, r.success ? "✅" : "❌", r.operation, r.message,
                                  duration_text(r.duration)));
    }
  }
  return text::join(lines, "\n");
}

WindowsBatchTool::WindowsBatchTool(std::shared_ptr<const WindowsClickTool> click_tool,
                                   std::shared_ptr<const WindowsKeyTool> key_tool, BatchToolOptions options)
    : click_tool_(std::move(click_tool)), key_tool_(std::move(key_tool)), options_(std::move(options)) {}

std::string WindowsBatchTool::description() const {
  return "Execute batch operations on Windows - multiple clicks, typing, and automated workflows";
}

json::Json WindowsBatchTool::parameters() const {
  auto prop = [](std::string_view type, std::string_view description) {
    return json::Json{{"type", type}, {"description", description}};
  };
  json::Json item_properties = json::Json::object();
  item_properties["type"] = {{"type", "string"},
                             {"enum", {"click", "type", "keys", "wait", "delay"}},
                             {"description", "Operation type"}};
  item_properties["element"] = prop("string", "Element to interact with (for click/wait operations)");
  item_properties["count"] = prop("integer", "Number of times to repeat (for click)");
  item_properties["text"] = prop("string", "Text to type");
  item_properties["targets"] = {
      {"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Target elements for typing"}};
  item_properties["keys"] = {
      {"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Keys to press"}};
  item_properties["delay_ms"] = prop("integer", "Delay between operations in milliseconds");
  item_properties["timeout_ms"] = prop("integer", "Timeout for wait operations");
  item_properties["ms"] = prop("integer", "Delay duration in milliseconds");
  json::Json properties = json::Json::object();
  properties["operations"] = {
      {"type", "array"},
      {"description", "Array of batch operations to execute"},
      {"items", {{"type", "object"}, {"properties", std::move(item_properties)}, {"required", {"type"}}}}};
  properties["loop_count"] = prop("integer", "Number of times to loop all operations (default: 1)");
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"operations"}}};
}

Result<ToolResult> WindowsBatchTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  std::vector<BatchOperation> operations = parse_batch_operations(params);
  if (operations.empty()) return tool_result_error("没有提供任何操作");
  const std::uint32_t loop_count = count_param(params, "loop_count").value_or(1);
  if (loop_count > 1) {
    BatchOperation loop;
    loop.kind = Kind::Loop;
    loop.count = loop_count;
    loop.operations = std::move(operations);
    operations = {std::move(loop)};
  }
  JUVO_ASSIGN_OR_RETURN(const BatchRunResult run, run_batch_operations(operations, context.stop));
  return tool_result_success(batch_summary(run));
}

Result<BatchRunResult> WindowsBatchTool::run_batch_operations(const std::vector<BatchOperation>& operations,
                                                              const std::stop_token& stop) const {
  BatchRunResult run;
  const auto start = options_.clock();
  for (const BatchOperation& step : operations) {
    JUVO_TRY(check_stop(stop));
    const auto step_start = options_.clock();
    JUVO_ASSIGN_OR_RETURN(Result<std::string> outcome, run_step(step, stop));
    BatchOperationResult result;
    result.operation = std::string(display_name(step.kind));
    result.duration = options_.clock() - step_start;
    result.success = outcome.has_value();
    result.message = outcome ? std::move(*outcome) : "失败: " + outcome.error().message();
    ++(result.success ? run.succeeded : run.failed);
    ++run.total;
    run.results.push_back(std::move(result));
  }
  run.total_duration = options_.clock() - start;
  return run;
}

Result<Result<std::string>> WindowsBatchTool::run_step(const BatchOperation& step,
                                                       const std::stop_token& stop) const {
  using StepResult = Result<std::string>;
  auto pause = [&](std::uint64_t ms) {
    return pause_unless_stopped(options_.sleep, std::chrono::milliseconds(ms), stop);
  };
  switch (step.kind) {
    case Kind::Click: {
      std::uint32_t succeeded = 0;
      for (std::uint32_t i = 1; i <= step.count; ++i) {
        JUVO_TRY(check_stop(stop));
        if (options_.debug) log::info(kLogTarget, "批量点击 {}/{}: {}", i, step.count, step.element);
        auto clicked = smart_semantic_click(*click_tool_, step.element, std::nullopt);
        if (clicked) {
          ++succeeded;
          JUVO_TRY(pause(100));
        } else {
          log::warn(kLogTarget, "点击失败 {}: {}", step.element, clicked.error().message());
        }
      }
      return StepResult(fmt::format("批量点击完成: {}/{} 成功", succeeded, step.count));
    }
    case Kind::Type: {
      std::size_t typed = 0;
      for (const std::string& target : step.targets) {
        JUVO_TRY(check_stop(stop));
        if (smart_semantic_click(*click_tool_, target, std::nullopt)) {
          if (set_clipboard_and_paste(step.text, options_.sleep)) ++typed;
        }
        JUVO_TRY(pause(200));
      }
      return StepResult(fmt::format("批量输入完成: {}/{} 目标成功", typed, step.targets.size()));
    }
    case Kind::Keys: {
      for (const std::string& keys : step.keys) {
        JUVO_TRY(check_stop(stop));
        if (auto sent = key_tool_->execute_key_combination(keys); !sent)
          return StepResult(std::unexpected(sent.error()));
        JUVO_TRY(pause(step.delay_ms));
      }
      return StepResult(fmt::format("批量按键完成: {} 个按键", step.keys.size()));
    }
    case Kind::WaitForElement: {
      const auto started = options_.clock();
      WaitEnvironment environment;
      environment.sleep = options_.sleep;
      environment.clock = options_.clock;
      environment.element_search = options_.element_search;
      WaitConfig config;
      config.condition.kind = WaitConditionKind::ElementExists;
      config.condition.target = step.element;
      config.timeout_ms = 500;
      config.check_interval_ms = 100;
      config.fail_on_timeout = false;
      config.verbose = false;
      while (true) {
        if (options_.clock() - started >= std::chrono::milliseconds(step.timeout_ms)) {
          return StepResult(
              failf(ErrorCode::Timeout, "等待元素 '{}' 超时 ({}ms)", step.element, step.timeout_ms));
        }
        JUVO_ASSIGN_OR_RETURN(const WaitResult waited, run_wait_loop(config, environment, stop));
        if (waited.success && !waited.timed_out) return StepResult("元素 '" + step.element + "' 已出现");
        JUVO_TRY(pause(500));
      }
    }
    case Kind::Delay:
      JUVO_TRY(pause(step.ms));
      return StepResult(fmt::format("延迟 {}ms 完成", step.ms));
    case Kind::Loop: {
      std::uint64_t succeeded = 0;
      std::uint64_t total = 0;
      for (std::uint32_t i = 1; i <= step.count; ++i) {
        JUVO_TRY(check_stop(stop));
        if (options_.debug) log::info(kLogTarget, "执行循环 {}/{}", i, step.count);
        JUVO_ASSIGN_OR_RETURN(const BatchRunResult inner, run_batch_operations(step.operations, stop));
        succeeded += inner.succeeded;
        total += inner.total;
      }
      return StepResult(fmt::format("循环执行完成: {} 次迭代, {}/{} 操作成功", step.count, succeeded, total));
    }
  }
  return StepResult(std::string());
}

Result<std::shared_ptr<WindowsBatchTool>> create_windows_batch_tool() {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<WindowsClickTool> click, create_windows_click_tool());
  std::shared_ptr<WindowsKeyTool> keys = create_windows_key_tool();
  BatchToolOptions options;
  options.debug = platform::env::get("DEBUG_BATCH") == std::optional<std::string>("1");
  return std::make_shared<WindowsBatchTool>(std::move(click), std::move(keys), std::move(options));
}

}  // namespace torvik::tools::windows
