#include "tools/windows/windows_scrape.h"

#include <set>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "tools/file/file_tool.h"
#include "tools/params.h"
#include "tools/security/path_validator.h"
#include "tools/tool_result.h"
#include "uia/element.h"
#include "uia/ui_engine.h"
#include "uia/visual_llm_client.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_scrape";

constexpr std::string_view kTreeHeader =
    "界面UIAutomation树:\n格式: ControlType - name - runtime_id(int array) - document_text\n";
constexpr std::string_view kNoElementsWarning =
    "\n⚠️ **注意**: 未检测到可交互元素。可能是目标窗口未打开、不存在或已被关闭。你可以使用 "
    "'windows-window-manager' 查询所有窗口状态。";
constexpr std::string_view kUsageHint =
    "\n💡 **使用提示**: 在元素存在runtimeid的情况下，使用runtimeid点击可以避免同名元素点击不准确 例如: "
    "windows-click runtimeid:[x,x,x,x]\n使用元素名称点击特定功能，例如: 'click element \"新建\"' 或 'click "
    "element \"空白文档\"'。避免点击系统UI元素（如最小化、最大化、关闭按钮）";

std::string optional_form(const std::optional<std::string>& value) {
  return config::debug_optional_text(value);
}

bool title_contains(std::string_view title, std::string_view target) {
  return text::to_lower(title).find(text::to_lower(target)) != std::string::npos;
}

std::string element_label(const uia::DesktopElement& element) {
  if (!text::trim_white_space(element.name).empty()) return element.name;
  return std::string(uia::to_string(element.kind));
}

std::string_view state_word(const uia::DesktopElement& element) {
  return element.is_enabled ? "enabled" : "disabled";
}

std::string json_string(std::string_view text) { return config::debug_text(text); }

tools::MediaContent screenshot_media(std::vector<std::uint8_t> png) {
  tools::MediaContent media;
  media.description = "以下是桌面截图";
  media.media_type = tools::MediaType::Image;
  media.data = std::move(png);
  media.mime_type = "image/png";
  return media;
}

}  // namespace

ScrapeMethod parse_scrape_method(const std::optional<std::string>& method) {
  if (!method) return ScrapeMethod::Smart;
  const std::string lowered = text::to_lower(*method);
  if (lowered == "screenshot") return ScrapeMethod::Screenshot;
  if (lowered == "text") return ScrapeMethod::Text;
  if (lowered == "both") return ScrapeMethod::Both;
  if (lowered == "annotated") return ScrapeMethod::Annotated;
  if (lowered == "smart") return ScrapeMethod::Smart;
  return ScrapeMethod::Both;
}

Result<std::string> format_element_list(const uia::DesktopState& state,
                                        const std::optional<std::string>& target) {
  std::string out;
  if (target) {
    const uia::WindowAnalysis* window = nullptr;
    for (const uia::WindowAnalysis& w : state.windows) {
      if (title_contains(w.title, *target)) {
        window = &w;
        break;
      }
    }
    if (window == nullptr) return failf(ErrorCode::NotFound, "未找到目标窗口: {}", *target);
    out += fmt::format("Window: {}\n", window->title);
    std::size_t m = 0;
    for (const uia::DesktopElement& e : window->interactive_elements) {
      out += fmt::format("  [{}] {} - {} ({}) docuemnt_text:{}\n", ++m, element_label(e),
                         uia::to_string(e.kind), state_word(e), json_string(e.document_text));
    }
    for (const uia::DesktopElement& e : window->text_elements) {
      std::string_view trimmed = text::trim_white_space(e.name);
      if (trimmed.empty() || trimmed == "Unknown") continue;
      out += fmt::format("  {}\n", e.name);
    }
    return out;
  }
  std::size_t n = 0;
  for (const uia::WindowAnalysis& w : state.windows) {
    out += fmt::format("\n{}\n", w.title);
    for (const uia::DesktopElement& e : w.interactive_elements) {
      // The marker between the number and the label is always empty.
      out +=
          fmt::format("  [{}]  {} - {} {}\n", ++n, element_label(e), uia::to_string(e.kind), state_word(e));
    }
  }
  return out;
}

uia::Rgb annotation_color() {
  // The time in 100 ns units since 1601, as the colour's seed.
  constexpr std::int64_t kEpochOffset = 116444736000000000;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t ticks = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100 + kEpochOffset);
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((ticks >> (8 * i)) & 0xFF);
  const std::uint64_t hash = utils::siphash13_zero_key(bytes);
  return {static_cast<std::uint8_t>((hash >> 16) & 0xFF), static_cast<std::uint8_t>((hash >> 8) & 0xFF),
          static_cast<std::uint8_t>(hash & 0xFF)};
}

std::vector<AnnotationItem> build_annotation_items(const std::vector<uia::DesktopElement>& elements,
                                                   std::int32_t origin_x, std::int32_t origin_y) {
  std::vector<AnnotationItem> items;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const uia::DesktopElement& e = elements[i];
    const std::int64_t width = static_cast<std::int64_t>(e.right) - e.left;
    const std::int64_t height = static_cast<std::int64_t>(e.bottom) - e.top;
    if (!e.is_enabled || !e.is_visible || width <= 0 || height <= 0 || width * height <= 10) continue;
    if (text::trim_white_space(e.name).empty()) continue;
    items.push_back(AnnotationItem{std::to_string(i), e.left - origin_x, e.top - origin_y, e.right - origin_x,
                                   e.bottom - origin_y, annotation_color()});
  }
  return items;
}

void draw_annotation(uia::ScreenCapture& image, const AnnotationItem& item, const AnnotationStyle& style) {
  std::span<std::uint8_t> pixels(image.data);
  const auto width = static_cast<std::int32_t>(image.width);
  const std::int32_t t = style.line_thickness;
  uia::draw_horizontal_edge(pixels, width, item.left, item.right, item.top, t, item.color);
  uia::draw_horizontal_edge(pixels, width, item.left, item.right, item.bottom - t, t, item.color);
  uia::draw_vertical_edge(pixels, width, item.left, item.top, item.bottom, t, item.color);
  uia::draw_vertical_edge(pixels, width, item.right - t, item.top, item.bottom, t, item.color);

  const std::int32_t char_width = style.font_size * 2 / 3;
  const auto length = static_cast<std::int32_t>(item.label.size());
  const std::int32_t label_width = char_width * length + 2 * style.label_padding;
  const std::int32_t label_height = style.font_size + 2 * style.label_padding;
  // The background's bottom row lies 4 pixels above the box.
  const std::int32_t label_top = item.top - 4 - label_height;
  uia::draw_horizontal_edge(pixels, width, item.right - label_width, item.right, label_top, label_height,
                            style.label_color);
  const std::int32_t text_left = item.right - char_width * length - style.label_padding;
  for (std::int32_t i = 0; i < length; ++i) {
    const std::int32_t c = text_left + 6 * i;
    uia::draw_horizontal_edge(pixels, width, c, c + 5, item.top - 20, 8, style.text_color);
  }
}

WindowsScrapeTool::WindowsScrapeTool(std::string working_dir, bool coordinate_mode,
                                     DesktopStateSource desktop_state)
    : working_dir_(std::move(working_dir)),
      coordinate_mode_(coordinate_mode),
      desktop_state_(std::move(desktop_state)),
      class_filter_(uia::new_window_class_filter()) {
  log::debug(kLogTarget, "WindowsScrapeTool multimodal_enabled: {}", coordinate_mode_);
}

std::string WindowsScrapeTool::description() const {
  return coordinate_mode_ ? "Capture screenshot and activate window's name"
                          : "Capture UIAutomation elements and extract text from Windows applications";
}

json::Json WindowsScrapeTool::parameters() const {
  std::string method_description =
      coordinate_mode_
          ? "Scraping method: text (including informative elements and extracted texts from TextPattern), smart "
            "(screentshot with active window name) 。Default to smart"
          : "Scraping method: text (including informative elements and extracted texts from TextPattern), smart "
            "(UIAutomation tree) 。Default to smart";
  return {
      {"type", "object"},
      {"properties",
       {{"method", {{"type", "string"}, {"enum", {"text", "smart"}}, {"description", method_description}}},
        {"target",
         {{"type", "string"},
          {"description",
           "Target window name (optional, defaults to all windows). Matching is case-insensitive and based on "
           "substring."}}}}},
      {"required", json::Json::array()}};
}

Result<uia::DesktopState> WindowsScrapeTool::desktop_state() const {
  if (desktop_state_) return desktop_state_();
  return uia::get_desktop_manager()->get_desktop_state();
}

Result<std::string> WindowsScrapeTool::format_element_list(const std::optional<std::string>& target) const {
  JUVO_ASSIGN_OR_RETURN(uia::DesktopState state, desktop_state());
  return windows::format_element_list(state, target);
}

Result<std::string> WindowsScrapeTool::save_screenshot(std::span<const std::uint8_t> png,
                                                       std::string_view path,
                                                       const std::stop_token& stop) const {
  // The path is judged before any folder is made, and again once the
  // folders exist, so that the write happens where it was judged.
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, security::check_path(working_dir_, path));
  if (checked.path.has_parent_path()) {
    JUVO_TRY(file::CheckedTarget(std::move(checked)).create_parent_directories());
  }
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath confined, security::check_path(working_dir_, path));
  file::CheckedTarget target(std::move(confined));
  std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  file::WholeFileWrite how;
  how.stop = stop;
  JUVO_ASSIGN_OR_RETURN(file::WrittenFile written, file::write_whole_file(target, bytes, how));
  (void)written;
  return fmt::format("📸 截图已保存到: {}", path);
}

Result<std::vector<std::uint8_t>> WindowsScrapeTool::annotated_screenshot(
    const std::optional<std::string>& target) const {
  log::info(kLogTarget, "🎯 开始创建智能标注截图...");
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<uia::UiEngine> engine, uia::get_ui_engine());
  JUVO_ASSIGN_OR_RETURN(uia::ElementWrapper root, engine->get_root_element());
  log::debug(kLogTarget, "Root element: {}", uia::debug_string(root));

  JUVO_ASSIGN_OR_RETURN(uia::DesktopState state, desktop_state());
  std::vector<uia::DesktopElement> elements;
  for (const uia::WindowAnalysis& w : state.windows) {
    if (target && !title_contains(w.title, *target)) continue;
    elements.insert(elements.end(), w.interactive_elements.begin(), w.interactive_elements.end());
  }
  log::info(kLogTarget, "找到 {} 个可交互元素", elements.size());

  // The primary monitor, origin included; boxes are drawn relative to it.
  const uia::ScreenRect primary = uia::get_primary_screen_rect();
  const std::int32_t width = primary.right - primary.left;
  const std::int32_t height = primary.bottom - primary.top;
  if (width < 1 || height < 1) {
    return failf(ErrorCode::Unavailable, "Invalid screen dimensions: {}x{}", width, height);
  }
  JUVO_ASSIGN_OR_RETURN(uia::ScreenCapture image,
                        uia::capture_screen_rgba(primary.left, primary.top, width, height));
  for (const AnnotationItem& item : build_annotation_items(elements, primary.left, primary.top)) {
    draw_annotation(image, item, style_);
  }
  return uia::encode_rgba_png(image);
}

Result<ToolResult> WindowsScrapeTool::execute(const json::Json& params,
                                              const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  const ScrapeMethod method = parse_scrape_method(params::optional_string(params, "method"));
  const std::optional<std::string> target = params::optional_string(params, "target");
  const std::optional<std::string> save_path = params::optional_string(params, "save_path");

  auto save_part = [&](const std::vector<std::uint8_t>& png, std::string_view failure_prefix) {
    auto saved = save_screenshot(png, *save_path, context.stop);
    return saved ? *saved : fmt::format("{}{}", failure_prefix, saved.error().to_string());
  };

  switch (method) {
    case ScrapeMethod::Screenshot: {
      auto png = uia::capture_target_monitor_png();
      if (!png) return tool_result_error("截图失败: " + png.error().to_string());
      std::string out = "📸 截图完成";
      if (save_path) {
        out += "\n" + save_part(*png, "⚠️ 保存失败: ");
      } else {
        out += fmt::format("\n📊 截图大小: {} bytes", png->size());
      }
      return tool_result_success(std::move(out));
    }
    case ScrapeMethod::Text: {
      auto list = format_element_list(target);
      if (!list) return tool_result_error("文本提取失败: " + list.error().to_string());
      return tool_result_success(std::move(*list));
    }
    case ScrapeMethod::Both: {
      std::vector<std::string> parts;
      auto png = uia::capture_target_monitor_png();
      if (png) {
        parts.push_back(fmt::format("📸 截图完成 ({} bytes)", png->size()));
        if (save_path) parts.push_back(save_part(*png, "保存失败: "));
      } else {
        parts.push_back("截图失败: " + png.error().to_string());
      }
      auto list = format_element_list(target);
      if (list) {
        parts.push_back("文本提取完成:");
        parts.push_back(std::move(*list));
      } else {
        parts.push_back("文本提取失败: " + list.error().to_string());
      }
      std::string joined = text::join(parts, "\n\n");
      // Nothing was read at all: a failure, not an empty success.
      if (!png && !list) return tool_result_error(joined);
      return tool_result_success(std::move(joined));
    }
    case ScrapeMethod::Annotated: {
      auto png = annotated_screenshot(target);
      if (!png) return tool_result_error("标注截图失败: " + png.error().to_string());
      std::string out = fmt::format("🎯 标注截图完成 ({} bytes)", png->size());
      if (save_path) out += "\n" + save_part(*png, "⚠️ 保存失败: ");
      return tool_result_success(std::move(out));
    }
    case ScrapeMethod::Smart:
      break;
  }

  if (!coordinate_mode_) return smart_tree(target, save_path, context.stop);

  auto png = uia::capture_target_monitor_png();
  if (!png) return tool_result_error("智能标注截图失败: " + png.error().to_string());
  std::string out = fmt::format("智能标注截图完成 target:{}\n", optional_form(target));
  if (save_path) out += "\n" + save_part(*png, "⚠️ 保存失败: ");
  out += "请根据截图定位需要操作的区域，使用 x,y 控制click scroll的位置";
  ToolResult result = tool_result_success(std::move(out));
  result.media_content = screenshot_media(std::move(*png));
  return result;
}

Result<ToolResult> WindowsScrapeTool::smart_tree(const std::optional<std::string>& target,
                                                 const std::optional<std::string>& save_path,
                                                 const std::stop_token& stop) const {
  auto state = desktop_state();
  if (!state) return tool_result_error("智能标注截图失败: " + state.error().to_string());

  const uia::WindowAnalysis* reference = nullptr;
  if (!target) {
    for (const uia::WindowAnalysis& w : state->windows) {
      if (w.state == uia::WindowState::Normal) {
        reference = &w;
        break;
      }
    }
    if (reference == nullptr && !state->windows.empty()) reference = &state->windows.front();
  }

  std::vector<std::string> parts;
  if (state->active_window)
    parts.push_back(fmt::format("当前Active窗口为:{}\n", state->active_window->title));
  std::set<std::string> seen;
  for (const uia::WindowAnalysis& w : state->windows) {
    const bool passes =
        target ? title_contains(w.title, *target) : (reference && w.title == reference->title);
    if (!passes) continue;
    if (!seen.insert(w.title).second) {
      log::debug(kLogTarget, "跳过重复应用: {}", w.title);
      continue;
    }
    if (!w.title.empty()) {
      const bool active = state->active_window && state->active_window->hwnd == w.hwnd;
      parts.push_back(fmt::format("🦙 **{}** {}", w.title, active ? "(active)" : ""));
    }
    std::string tree(kTreeHeader);
    for (const uia::UiTreeNode& root : w.ui_tree) tree += uia::render_ui_tree_text(root);
    parts.push_back(std::move(tree));
    log::debug(kLogTarget, "应用 {} 有 {} 个交互元素", w.title, w.interactive_elements.size());
  }

  auto png = uia::capture_target_monitor_png();
  if (!png) return tool_result_error("智能标注截图失败: " + png.error().to_string());

  std::string out = fmt::format("智能标注截图完成 target:{}\n元素列表:\n", optional_form(target));
  for (const std::string& part : parts) out += part + "\n";
  if (save_path) {
    auto saved = save_screenshot(*png, *save_path, stop);
    out += saved ? "\n" + *saved : "\n⚠️ 保存失败: " + saved.error().to_string();
  }
  out += parts.size() < 2 ? kNoElementsWarning : kUsageHint;
  ToolResult result = tool_result_success(std::move(out));
  result.media_content = screenshot_media(std::move(*png));
  return result;
}

std::shared_ptr<WindowsScrapeTool> create_windows_scrape_tool(std::string working_dir) {
  return std::make_shared<WindowsScrapeTool>(std::move(working_dir), uia::has_visual_llm_client());
}

}  // namespace torvik::tools::windows
