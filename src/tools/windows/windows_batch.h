#pragma once

// windows-batch: runs a list of simple desktop steps in one call (element
// clicks by text, typing into elements through the clipboard, key
// combinations, waits for an element, pauses), optionally repeating the
// whole list, and reports a summary with one line per step. A failed step
// never stops the batch; a stop request of the call does, at the next step,
// pause or repetition.
//
// The steps run through the engines of the other tools: the element click
// of a click tool of its own, the key engine of a key tool of its own, the
// clipboard paste and the wait loop. Calls may overlap.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tools/tool.h"
#include "tools/windows/pacing.h"
#include "tools/windows/windows_click.h"
#include "tools/windows/windows_key.h"
#include "tools/windows/windows_wait.h"

namespace torvik::tools::windows {

struct BatchOperation {
  enum class Kind { Click, Type, Keys, Loop, WaitForElement, Delay };
  Kind kind = Kind::Delay;
  std::string element;                     // Click, WaitForElement
  std::uint32_t count = 1;                 // Click, Loop
  std::string text;                        // Type
  std::vector<std::string> targets;        // Type
  std::vector<std::string> keys;           // Keys
  std::uint32_t delay_ms = 100;            // Keys
  std::uint32_t timeout_ms = 5000;         // WaitForElement
  std::uint32_t ms = 1000;                 // Delay
  std::vector<BatchOperation> operations;  // Loop
};

// "批量点击", "批量输入", "批量按键", "循环操作", "等待元素", "延迟".
std::string_view display_name(BatchOperation::Kind kind);

// The steps of the `operations` array: items without a string `type` or
// with a type other than click, type, keys, wait and delay are skipped;
// counts and times are taken only as non-negative integers.
std::vector<BatchOperation> parse_batch_operations(const json::Json& params);

struct BatchOperationResult {
  std::string operation;  // the display name
  std::string message;
  std::chrono::nanoseconds duration{0};
  bool success = false;
};

struct BatchRunResult {
  std::vector<BatchOperationResult> results;
  std::chrono::nanoseconds total_duration{0};
  std::uint32_t total = 0;
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
};

// The summary text of a finished batch.
std::string batch_summary(const BatchRunResult& run);

struct BatchToolOptions {
  bool debug = false;  // logs every click and repetition
  Sleeper sleep = thread_sleeper();
  SteadyClock clock = steady_clock_now();
  // The element search of the wait steps (default: a new element finder's).
  ElementSearch element_search;
};

class WindowsBatchTool final : public Tool {
 public:
  WindowsBatchTool(std::shared_ptr<const WindowsClickTool> click_tool,
                   std::shared_ptr<const WindowsKeyTool> key_tool, BatchToolOptions options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-batch"; }
  std::string description() const override;
  json::Json parameters() const override;

  // Runs the steps in order (a Loop runs its list again for each
  // repetition). An Error (Aborted) only when the call is stopped.
  Result<BatchRunResult> run_batch_operations(const std::vector<BatchOperation>& operations,
                                              const std::stop_token& stop) const;

 private:
  Result<Result<std::string>> run_step(const BatchOperation& step, const std::stop_token& stop) const;

  std::shared_ptr<const WindowsClickTool> click_tool_;
  std::shared_ptr<const WindowsKeyTool> key_tool_;
  BatchToolOptions options_;
};

// The tool with a click tool and a key tool of its own; the debug flag from
// DEBUG_BATCH ("1": on), read now. Fails when the click tool cannot be
// built.
Result<std::shared_ptr<WindowsBatchTool>> create_windows_batch_tool();

}  // namespace torvik::tools::windows
