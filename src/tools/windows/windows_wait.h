#pragma once

// windows-wait: the model pauses until something happens on the desktop: a
// time passes, an element comes up, becomes visible or enabled, disappears
// or shows a value, a window comes up, becomes visible or closes, the
// foreground title contains a text, a process starts or ends, a file appears
// or goes. One condition is tested at a fixed interval until it holds, a
// test fails or the time-out passes.
//
// The polling loop, run_wait_loop, is also the engine of windows-batch's
// wait steps. Every pause is cut into slices of at most 50 ms and ends at
// the call's stop request.
//
// Stateless; calls may overlap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/tool.h"
#include "tools/windows/pacing.h"
#include "uia/element_finder.h"
#include "utils/result.h"

namespace torvik::tools::windows {

enum class WaitConditionKind {
  Duration,
  ElementExists,
  ElementVisible,
  ElementEnabled,
  ElementDisappears,
  ElementValue,
  WindowExists,
  WindowVisible,
  WindowClosed,
  WindowTitle,
  ProcessExists,
  ProcessTerminated,
  FileExists,
  FileDeleted,
};

// One condition with its operands: `duration_ms` for Duration; `target`
// (element text, window title, title fragment, image name or path) for the
// others; `expected_value` for ElementValue.
struct WaitCondition {
  WaitConditionKind kind = WaitConditionKind::Duration;
  std::uint64_t duration_ms = 1000;
  std::string target;
  std::string expected_value;
  bool operator==(const WaitCondition&) const = default;
};

// The variant name with its operands: Duration(1000),
// WindowExists("Editor"), ElementValue("Name", "Ann"); texts quoted with
// quotes, backslashes and control characters escaped.
std::string to_string(const WaitCondition& condition);

// The condition of windows-wait's parameters: `condition_type` selects the
// kind (absent or not a text: "duration"; an unknown word: Duration of
// exactly 1000 ms); `duration_ms` (a non-negative integer, default 1000),
// `element`, `expected_value` and `target` (texts, default empty).
WaitCondition parse_wait_condition(const json::Json& params);

struct WaitConfig {
  WaitCondition condition;
  std::uint64_t timeout_ms = 30000;
  std::uint64_t check_interval_ms = 500;
  bool fail_on_timeout = true;
  bool verbose = false;
};

struct WaitResult {
  std::optional<std::string> message;  // of the last test; absent when none answered
  std::optional<std::string> error;    // the time-out or test-error text
  WaitCondition condition;
  std::uint64_t elapsed_ms = 0;  // measured at the start of the last pass
  std::uint32_t checks = 0;      // passes, the one that found the time-out included
  bool success = false;
  bool timed_out = false;
};

// The answer of one condition test.
struct ConditionAnswer {
  bool satisfied = false;
  std::string message;
};

// One element search under `query`'s limits.
using ElementSearch = std::function<Result<uia::ElementSearchResult>(const uia::ElementQuery& query)>;

// smart_find_element of a new element finder (create_element_finder); the
// error when no finder can be had.
Result<uia::ElementSearchResult> default_element_search(const uia::ElementQuery& query);

// What a wait uses of its surroundings; every member has a working default.
struct WaitEnvironment {
  Sleeper sleep = thread_sleeper();
  SteadyClock clock = steady_clock_now();
  // The progress lines of a verbose wait (default: display_print_line).
  std::function<void(std::string_view)> print;
  // The element search of the element tests; an Error when no search can
  // be made (default: smart_find_element of a new create_element_finder).
  ElementSearch element_search;
};

// Tests `condition` once: an Error for a test that could not be made (the
// finder unobtainable, the process list unreadable, a path's metadata
// unreadable) or when the call is stopped during a Duration pause.
Result<ConditionAnswer> check_condition(const WaitCondition& condition, const WaitEnvironment& environment,
                                        const std::stop_token& stop);

// Polls `config.condition` until it holds, a test fails or the time-out
// passes (tested before each pass, so a Duration longer than the time-out
// still completes). An Error (Aborted) only when the call is stopped.
Result<WaitResult> run_wait_loop(const WaitConfig& config, const WaitEnvironment& environment,
                                 const std::stop_token& stop);

// The text of a found element: its value when present (even empty), else
// its name when not empty, else the live element's name when not empty,
// else the live element's value, else "".
std::string first_present_text(const uia::ElementWrapper& element);

class WindowsWaitTool final : public Tool {
 public:
  explicit WindowsWaitTool(WaitEnvironment environment = {});

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-wait"; }
  std::string description() const override;
  json::Json parameters() const override;

 private:
  WaitEnvironment environment_;
};

}  // namespace torvik::tools::windows
