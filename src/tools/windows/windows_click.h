#pragma once

// windows-click: the model clicks in another program's window. The target is
// a runtime id of an accessible element, an element text (the element click,
// element_click.h), a point in thousandths of the target monitor, or a
// description located on a screenshot by the visual model, tried in that
// order. Every synthesized click first checks that the (clamped) point lies
// in a window the window policy permits; a refused point sends nothing.
//
// Calls may overlap, also on one tool object; the only shared mutable state
// is the click state (the last pointer position seen), behind its mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input.h"
#include "tools/tool.h"
#include "tools/windows/coordinates.h"
#include "tools/windows/window_policy.h"
#include "uia/element_finder.h"
#include "uia/ui_engine.h"
#include "utils/result.h"
#include "utils/text.h"

namespace torvik::tools::windows {

enum class ClickType { LeftSingle, LeftDouble, RightSingle, MiddleSingle, CtrlClick, ShiftClick, Hover };

// "LeftSingle", "LeftDouble", ...
std::string_view to_string(ClickType type);

// "double", "right", "middle", "ctrl+click", "shift+click", "hover" (exact,
// case-sensitive); anything else, or nothing, is LeftSingle.
ClickType parse_click_type(const std::optional<std::string>& value);

// The events of one click at `point` (already clamped), sent as one batch:
// the move, then the button presses; a ctrl or shift click holds its
// modifier around them (Control 0x11, Shift 0x10).
std::vector<platform::InputEvent> click_events(ClickType type, PixelPoint point);

enum class ClickStrategy { Semantic, Coordinate };
std::string_view to_string(ClickStrategy strategy);

struct ClickResult {
  std::optional<std::string> message;   // why it failed, or the invoke message of an element click
  std::chrono::nanoseconds elapsed{0};  // zero for a direct click
  std::int32_t x = 0;                   // clamped when sent; as requested when refused
  std::int32_t y = 0;
  std::uint32_t attempts = 0;  // 0 for a direct click
  bool success = false;
  bool ui_changed = false;
  ClickStrategy strategy = ClickStrategy::Coordinate;
  std::optional<std::string> element;  // the label of the element clicked, when known
  std::uint32_t presses = 0;           // the button presses sent (also of a click stopped half-way)
};

// The check of the element aimed at, made just before each press at (x, y)
// (uia::press_check), told whether a press of the click came before: a
// refusal stops the click there.
using PressCheck = uia::PressCheckFn;

// The last pointer position a click check saw.
struct ClickState {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Durations of the result texts print as "1.5s", "100ms", "2.5µs", "0ns".
using text::duration_text;

// The text of a point the hit test refused.
inline constexpr std::string_view kPointNotInAppText =
    "点击坐标不在应用中，请尝试其他位置或重新使用 windows-scrape 确认目标元素";

// The runtime id of the `runtimeid` array: each element a JSON integer,
// taken modulo 2^32; "Runtime ID包含无效的整数值: {element as JSON}" for
// the first that is not.
Result<std::vector<std::int32_t>> parse_runtime_id(const json::Json& array);

// Refuses an `element` of the form "[N]" (an index a plan wrote down before
// the screen was read) with the five-line advice to scrape first.
Status reject_preset_index(const json::Json& params);

// What the click tool uses of its surroundings, replaceable in tests.
struct ClickToolOptions {
  WindowPolicy policy;
  bool coordinate_mode = false;
  bool debug = true;
  // The pause after a click so that the clicked program can react; also the
  // element click's waits. Default: std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Default: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class WindowsClickTool final : public Tool {
 public:
  WindowsClickTool(std::shared_ptr<uia::UiEngine> engine, std::shared_ptr<uia::ElementFinder> finder,
                   ClickToolOptions options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-click"; }
  std::string description() const override;
  json::Json parameters() const override;
  Status validate_params(const json::Json& params) const override { return reject_preset_index(params); }

  // Sends one click of `type` at (x, y), clamped into the virtual screen;
  // the clamped point is the one hit-tested. A refused point is a
  // ClickResult with success false, the requested point and nothing sent.
  // A click with a press puts the pointer at the point first; `check`,
  // when given, then confirms the element aimed at just before the presses
  // and answers its window. Every press of the click (both of a double
  // click) goes, with its release, as one unit, only to the window judged,
  // read together with the presses
  // (platform::InputDevice::send_onto_window); another window there stops
  // the click before its first press, success false and "…在按下前已改变，
  // 未点击", and so does a pointer another client holds (an open menu:
  // platform::kPointerHeldText). Presses sent that the window manager
  // handed on after what lies at the point had changed are success false,
  // their number in `presses` and "…无法确认按下落在目标窗口上…". After the
  // presses `check` is asked once more (PressTurn::Done): an element that
  // no longer stands where it was pressed makes the click success false,
  // its presses counted, with the check's "无法确认…" text. `check`'s
  // refusal before the presses is the error returned (nothing sent). An
  // error when the input cannot be sent.
  Result<ClickResult> click_at_point(ClickType type, std::int32_t x, std::int32_t y,
                                     const PressCheck& check = {}) const;

  // Whether the top-level window at (x, y) is one the policy permits (no
  // window at all: yes; the bare desktop is a window of unknown process).
  bool point_in_app_window(std::int32_t x, std::int32_t y) const;

  bool coordinate_mode() const { return options_.coordinate_mode; }
  bool debug() const { return options_.debug; }
  const std::shared_ptr<uia::UiEngine>& engine() const { return engine_; }
  const std::shared_ptr<uia::ElementFinder>& finder() const { return finder_; }

  void sleep(std::chrono::milliseconds duration) const { options_.sleep(duration); }
  std::chrono::steady_clock::time_point now() const { return options_.clock(); }

  // The click state and its lock (element_click.h).
  std::mutex& click_state_mutex() const { return click_state_mutex_; }
  ClickState& click_state() const { return click_state_; }

 private:
  // The answer of one target path and whether the call then waits for the
  // clicked program (every path but four early endings).
  struct Outcome {
    Result<ToolResult> result;
    bool settle = true;
  };
  Outcome runtime_id_click(const json::Json& runtime_id, ClickType type) const;
  Outcome element_click(const std::string& element, const std::optional<std::string>& app, bool verify,
                        ClickType type) const;
  Outcome coordinate_click(const json::Json& coordinate, ClickType type) const;
  Outcome described_click(const std::string& description, const std::optional<std::string>& app,
                          ClickType type) const;

  std::shared_ptr<uia::UiEngine> engine_;
  std::shared_ptr<uia::ElementFinder> finder_;
  ClickToolOptions options_;
  mutable std::mutex click_state_mutex_;
  mutable ClickState click_state_;
};

// The tool over the shared engine, a new element finder, `policy` and the
// visual model in use; the debug flag from DEBUG_WINDOWS_CLICK ("1" or
// unset: on). Fails when the engine or the finder cannot be had.
Result<std::shared_ptr<WindowsClickTool>> create_windows_click_tool(
    WindowPolicy policy = WindowPolicy::from_config());

}  // namespace torvik::tools::windows
