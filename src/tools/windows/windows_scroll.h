#pragma once

// windows-scroll: turns the mouse wheel for the model: a number of wheel
// steps up, down, left or right, paced by one of eight modes, optionally
// after placing the pointer on a point in thousandths of the screen or on
// the middle of an area the visual model locates; or, given an element
// description, scrolls until the element is in view.
//
// The wheel turns in whole notches: a step of the smooth and accelerated
// modes is one notch (their eased deltas shape the pacing); in the other
// modes the deltas of one call add up and every full 120 is one notch, a
// remainder left at the end of the call being dropped. Pauses end at the call's stop request. Calls may
// overlap (their wheel events then interleave).

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/windows/coordinates.h"
#include "tools/windows/pacing.h"
#include "tools/windows/windows_wait.h"

namespace torvik::tools::windows {

enum class ScrollDirection { Up, Down, Left, Right };
enum class ScrollMode { Discrete, Smooth, Page, Line, Accelerated, Momentum, Elastic, Adaptive };

// "Up", "Down", "Left", "Right".
std::string_view to_string(ScrollDirection direction);
// "up", "left", "right" (exact); anything else Down.
ScrollDirection parse_scroll_direction(std::string_view text);
// The eight lower-case mode words (exact); anything else Smooth.
ScrollMode parse_scroll_mode(std::string_view text);

struct ScrollParams {
  bool has_position = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t steps = 3;
  std::uint32_t delay_ms = 50;
  std::int32_t wheel_delta = 120;
  float ease_factor = 0.8f;
  ScrollDirection direction = ScrollDirection::Down;
  ScrollMode mode = ScrollMode::Smooth;
};

// One wheel event of a schedule: its delta in wheel units (negative turns
// against the direction) and the pause after it.
struct WheelStep {
  std::int32_t delta = 0;
  std::uint32_t wait_ms = 0;
  bool operator==(const WheelStep&) const = default;
};

// The events and pauses of `params.mode` (single-precision arithmetic,
// deltas and waits cut toward zero and saturated). Smooth with one step
// sends the full delta.
std::vector<WheelStep> scroll_schedule(const ScrollParams& params);

// The signed wheel amounts the input device receives for `schedule` of
// `mode` in `direction` (Up and Right positive). Smooth and Accelerated:
// one notch (120) per event, as the wheel of a mouse turned that many steps
// with that pacing. The other modes: each event's delta with the
// direction's sign, turned into whole notches of 120 with the remainder
// carried to the next event; events that complete no notch send nothing.
std::vector<std::int32_t> wheel_notches(const std::vector<WheelStep>& schedule, ScrollDirection direction,
                                        ScrollMode mode);

struct ScrollResult {
  std::chrono::milliseconds elapsed{0};
  std::optional<PixelPoint> position;
  std::uint32_t event_count = 0;
  ScrollDirection direction = ScrollDirection::Down;
};

struct ScrollToolOptions {
  bool coordinate_mode = false;
  Sleeper sleep = thread_sleeper();
  SteadyClock clock = steady_clock_now();
  ElementSearch element_search;  // the element scroll; default: default_element_search
  ElementSearch area_search;     // the visual area search; default: the tool's finder, AIAssisted
};

class WindowsScrollTool final : public Tool {
 public:
  WindowsScrollTool(std::shared_ptr<uia::ElementFinder> finder, ScrollToolOptions options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-scroll"; }
  std::string description() const override;
  json::Json parameters() const override;

  // Places the pointer when asked (then a 50 ms settle), sends the schedule
  // and reports what was sent. Only a stop request fails it (Aborted).
  Result<ScrollResult> scroll_wheel_steps(const ScrollParams& params, const std::stop_token& stop) const;

 private:
  Result<ToolResult> scroll_to_element(const std::string& description, const json::Json& params,
                                       const std::stop_token& stop) const;

  std::shared_ptr<uia::ElementFinder> finder_;
  ScrollToolOptions options_;
};

// The tool over a new element finder; fails when no finder can be had.
Result<std::shared_ptr<WindowsScrollTool>> create_windows_scroll_tool();

}  // namespace torvik::tools::windows
