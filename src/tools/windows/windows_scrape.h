#pragma once

// windows-scrape: how the model looks at the desktop. Depending on the
// method it answers with the numbered list of the interactive elements of
// the open windows, the UI tree of the active or a named window, a
// screenshot of the target monitor (attached as an image by the smart
// method), or an annotated screenshot with a box and a number on every
// interactive element; a screenshot can be saved to a file below the
// working directory.
//
// The numbers of the list without a target are the element indexes "[N]"
// of the other tools: the N-th interactive element of the desktop state,
// counted from 1 window after window.
//
// The tool keeps nothing between calls; calls may overlap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "uia/desktop_manager.h"
#include "uia/screen_capture.h"
#include "uia/window_analysis.h"
#include "utils/result.h"

namespace torvik::tools::windows {

struct AnnotationStyle {
  std::int32_t line_thickness = 2;  // width of each box edge
  std::int32_t font_size = 12;      // label height basis; 8 pixels of width per character
  std::int32_t label_padding = 4;   // space around the label text
  uia::Rgb label_color = {255, 255, 0};
  uia::Rgb text_color = {0, 0, 0};
};

// One box of the annotated screenshot, in the capture's own pixels.
struct AnnotationItem {
  std::string label;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  uia::Rgb color = {0, 0, 0};
};

enum class ScrapeMethod { Screenshot, Text, Both, Annotated, Smart };

// The method named by `method` (any case; absent: Smart; unknown: Both).
ScrapeMethod parse_scrape_method(const std::optional<std::string>& method);

// The element list of a desktop state: with a target, the first window whose
// title contains it (case-insensitive) with its elements numbered from 1 and
// its informative texts; without one, every window with its elements
// numbered across windows. "未找到目标窗口: {target}" when no window matches.
Result<std::string> format_element_list(const uia::DesktopState& state,
                                        const std::optional<std::string>& target);

// The boxes of the annotated screenshot: one per element that is enabled,
// visible, at least 1 x 1 with an area above 10 and a non-blank name,
// labelled with its position in `elements` (from 0), shifted by -origin.
std::vector<AnnotationItem> build_annotation_items(const std::vector<uia::DesktopElement>& elements,
                                                   std::int32_t origin_x, std::int32_t origin_y);

// Draws the box, the label background and the block glyphs of `item` into
// `image`, every pixel clipped to the image.
void draw_annotation(uia::ScreenCapture& image, const AnnotationItem& item, const AnnotationStyle& style);

// A fresh, arbitrary box colour (from a hash of the current time).
uia::Rgb annotation_color();

class WindowsScrapeTool final : public Tool {
 public:
  // Where the tool reads the desktop state; by default the process-wide
  // desktop manager.
  using DesktopStateSource = std::function<Result<uia::DesktopState>()>;

  // `working_dir` bounds save_path; `coordinate_mode` chooses the face (a
  // visual model reads screenshots).
  WindowsScrapeTool(std::string working_dir, bool coordinate_mode, DesktopStateSource desktop_state = {});

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "windows-scrape"; }
  std::string description() const override;
  json::Json parameters() const override;

  bool coordinate_mode() const { return coordinate_mode_; }
  const AnnotationStyle& style() const { return style_; }

  // The element list of the current desktop state (see the free function).
  Result<std::string> format_element_list(const std::optional<std::string>& target) const;

  // Writes `png` to `path` (checked like write_file's path against the
  // working directory; parent folders created; replaced through a temporary
  // file): "📸 截图已保存到: {path}". A wait for another writer of the
  // folder ends at `stop`.
  Result<std::string> save_screenshot(std::span<const std::uint8_t> png, std::string_view path,
                                      const std::stop_token& stop) const;

  // The annotated screenshot of the primary monitor, encoded as PNG.
  Result<std::vector<std::uint8_t>> annotated_screenshot(const std::optional<std::string>& target) const;

 private:
  Result<uia::DesktopState> desktop_state() const;
  Result<ToolResult> smart_tree(const std::optional<std::string>& target,
                                const std::optional<std::string>& save_path,
                                const std::stop_token& stop) const;

  std::string working_dir_;
  bool coordinate_mode_ = false;
  DesktopStateSource desktop_state_;
  uia::WindowClassFilter class_filter_;
  AnnotationStyle style_;
};

// The tool over the registry's working directory and the visual model in
// use (coordinate mode when one is set); logs "WindowsScrapeTool
// multimodal_enabled: {bool}".
std::shared_ptr<WindowsScrapeTool> create_windows_scrape_tool(std::string working_dir);

}  // namespace torvik::tools::windows
