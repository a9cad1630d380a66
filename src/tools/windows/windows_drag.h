#pragma once

// windows-drag: the model presses a mouse button at one place, moves the
// pointer along an eased path and releases it at another: files onto
// folders, strokes in paint programs, sliders. The ends are thousandths of
// the screen (both faces), loose screen coordinates or element descriptions
// (element mode). Both clamped ends must lie in windows the window policy
// permits, as for windows-click; a refused end sends nothing. A gesture
// always releases the button it pressed, also when a move fails or the call
// is stopped.
//
// The gesture blocks the calling thread; calls may overlap (their input then
// interleaves).

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input.h"
#include "tools/tool.h"
#include "tools/windows/coordinates.h"
#include "tools/windows/pacing.h"
#include "tools/windows/window_policy.h"
#include "tools/windows/windows_wait.h"

namespace torvik::tools::windows {

enum class DragAnimation { Linear, EaseInOut, Bezier, Spring };
enum class DragButton { Left, Right, Middle };

// "linear", "bezier", "spring" (exact); anything else EaseInOut.
DragAnimation parse_drag_animation(std::string_view text);
// "right", "middle" (exact); anything else Left.
DragButton parse_drag_button(std::string_view text);

// Bounds of the gesture's settings: steps 1..1000, at most 60 s.
inline constexpr std::uint32_t kMaxDragSteps = 1000;
inline constexpr std::uint32_t kMaxDragDurationMs = 60000;

struct DragConfig {
  std::uint32_t duration_ms = 1000;
  std::uint32_t steps = 20;
  std::uint32_t press_hold_ms = 100;
  std::uint32_t release_hold_ms = 200;
  DragAnimation animation = DragAnimation::EaseInOut;
  DragButton button = DragButton::Left;
  bool read_back_position = true;
};

struct DragRequest {
  PixelPoint start;
  PixelPoint end;
  DragConfig config;
};

struct DragResult {
  std::chrono::milliseconds elapsed{0};
  PixelPoint start;  // as requested
  PixelPoint end;
  PixelPoint final_position;
  std::uint32_t point_count = 0;
  bool success = true;
};

// The steps + 1 points of the path from `start` to `end` (steps below 1
// count as 1).
std::vector<PixelPoint> drag_path(PixelPoint start, PixelPoint end, std::uint32_t steps,
                                  DragAnimation animation);

struct DragToolOptions {
  WindowPolicy policy;
  bool coordinate_mode = false;
  Sleeper sleep = thread_sleeper();
  SteadyClock clock = steady_clock_now();
  ElementSearch element_search;  // default: default_element_search
};

class WindowsDragTool final : public Tool {
 public:
  explicit WindowsDragTool(DragToolOptions options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-drag"; }
  std::string description() const override;
  json::Json parameters() const override;

  // One gesture: the hit test of both clamped ends, the move to the start,
  // the press, the path, the release and the read-back. Errors: the
  // refusal text of a point outside the permitted windows (nothing sent),
  // the input device's, "Failed to get cursor position", Aborted.
  Result<DragResult> send_input_drag(const DragRequest& request, const std::stop_token& stop) const;

  bool coordinate_mode() const { return options_.coordinate_mode; }

 private:
  Result<ToolResult> execute_coordinates(const json::Json& params, const std::stop_token& stop) const;
  Result<ToolResult> execute_elements(const json::Json& params, const std::stop_token& stop) const;
  Result<uia::ElementSearchResult> search(const std::string& description, bool dragged) const;

  DragToolOptions options_;
};

// The tool under `policy`, in coordinate mode when a visual model is set.
std::shared_ptr<WindowsDragTool> create_windows_drag_tool(WindowPolicy policy = WindowPolicy::from_config());

}  // namespace torvik::tools::windows
