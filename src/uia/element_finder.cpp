#include "uia/element_finder.h"

#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "llm/chat_request.h"
#include "platform/screen.h"
#include "uia/screen_capture.h"
#include "uia/visual_llm_client.h"
#include "utils/base64.h"
#include "utils/code_fence.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::uia {

namespace {

constexpr std::string_view kTarget = "torvik::tools::categories::windows::element_finder";

// Coordinates of a visual-model box lie in 0..1000 per axis.
constexpr std::int64_t kBoxScale = 1000;

constexpr std::string_view kIntegerRule =
    "2. 坐标使用归一化整数，范围 0-1000，其中 (0, 0) 是截图左上角，(1000, 1000) 是右下角";
constexpr std::string_view kFloatRule =
    "2. 坐标使用归一化浮点数，范围 0.0-1.0，其中 (0.0, 0.0) 是截图左上角，(1.0, 1.0) 是右下角";

std::string visual_system_prompt(bool normalized) {
  const std::string_view lines[] = {
      "你是一个专业的UI元素定位助手。用户会提供一张屏幕截图（该截图只包含目标显示器的区域，而非整张虚拟桌面），"
      "你需要帮助定位指定的UI元素。",
      "",
      "请仔细分析截图，找到用户描述的元素，并返回其边界框坐标。",
      "",
      "输出格式要求：",
      R"(- 如果找到元素：返回JSON格式 {"found": true, "bbox": [x1, y1, x2, y2], "confidence": 0.9, "reason": "找到原因"})",
      R"(- 如果未找到元素：返回JSON格式 {"found": false, "bbox": null, "confidence": 0.0, "reason": "未找到原因"})",
      "",
      "注意事项：",
      "1. 坐标格式为 [x1, y1, x2, y2]，其中 (x1,y1) 是左上角，(x2,y2) 是右下角",
      normalized ? kFloatRule : kIntegerRule,
      "3. 准确率第一，如果不确定请返回未找到",
      "4. 不要随意猜测，只有在确信找到匹配元素时才返回found: true",
      "5. confidence 范围是 0.0-1.0，表示匹配的置信度",
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

ElementSearchResult no_element(std::string method) {
  return ElementSearchResult{std::nullopt, 0.0f, std::move(method)};
}

// The rectangle the target-monitor capture shows.
platform::WindowRect capture_region() {
  if (auto index = get_target_monitor_index()) {
    if (auto rect = get_monitor_rect(*index)) return *rect;
  }
  return get_primary_screen_rect();
}

}  // namespace

std::string_view to_string(SearchStrategy strategy) {
  switch (strategy) {
    case SearchStrategy::UIAutomation:
      return "UIAutomation";
    case SearchStrategy::OCRText:
      return "OCRText";
    case SearchStrategy::ImageMatching:
      return "ImageMatching";
    case SearchStrategy::CoordinateBased:
      return "CoordinateBased";
    case SearchStrategy::AIAssisted:
      return "AIAssisted";
  }
  return "UIAutomation";
}

std::vector<ElementSelector> default_selectors_for_text(std::string_view text) {
  const float confidence = text.size() < 3 ? 0.95f : 0.8f;
  return {selector::ByName{std::string(text)}, selector::ByText{std::string(text)},
          selector::Fuzzy{std::string(text), confidence}};
}

std::optional<std::int64_t> json_number_to_i64(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    } else {
      return value.get<std::int64_t>();
    }
  } else if (!value.is_number()) {
    return std::nullopt;
  }
  double x = value.get<double>();
  if (x <= 1.0) x *= 1000.0;
  x = std::round(x);  // halves away from zero
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

ScreenBox bbox_to_screen(const std::array<std::int64_t, 4>& box, const platform::WindowRect& region) {
  const std::int64_t width = static_cast<std::int64_t>(region.right) - region.left;
  const std::int64_t height = static_cast<std::int64_t>(region.bottom) - region.top;
  auto x = [&](std::int64_t b) { return static_cast<std::int32_t>(region.left + b * width / kBoxScale); };
  auto y = [&](std::int64_t b) { return static_cast<std::int32_t>(region.top + b * height / kBoxScale); };
  return ScreenBox{x(box[0]), y(box[1]), x(box[2]), y(box[3])};
}

std::pair<std::int32_t, std::int32_t> get_screen_size() {
  const platform::WindowRect r = platform::screen().primary_rect();
  return {r.right - r.left, r.bottom - r.top};
}

// ---- ElementFinder ----

ElementFinder::ElementFinder(std::shared_ptr<UiEngine> ui_engine,
                             std::shared_ptr<const llm::RealLLMChatClient> visual_llm_client)
    : ui_engine_(std::move(ui_engine)), desktop_manager_(get_desktop_manager()) {
  if (visual_llm_client && visual_llm_client->config().multimodal_model) {
    visual_llm_client_ = std::move(visual_llm_client);
  }
}

std::shared_ptr<ElementFinder> new_element_finder(
    std::shared_ptr<UiEngine> ui_engine, std::shared_ptr<const llm::RealLLMChatClient> visual_llm_client) {
  return std::make_shared<ElementFinder>(std::move(ui_engine), std::move(visual_llm_client));
}

Result<std::shared_ptr<ElementFinder>> create_element_finder() {
  JUVO_ASSIGN_OR_RETURN(std::shared_ptr<UiEngine> engine, get_ui_engine());
  return new_element_finder(std::move(engine), get_visual_llm_client());
}

ElementSearchResult ElementFinder::smart_find_element(const ElementQuery& query) {
  if (debug) log::debug(kTarget, "🔍 开始智能查找: {}", query.text);
  const std::chrono::milliseconds limit = query.timeout.value_or(kDefaultFindTimeout);
  const global_state::InterruptFlag stop;
  std::promise<ElementSearchResult> promise;
  std::future<ElementSearchResult> future = promise.get_future();
  {
    std::jthread worker([&] { promise.set_value(run_steps(query, stop)); });
    if (future.wait_for(limit) == std::future_status::ready) return future.get();
    // Past the limit: the running step stops at its next check (a chat
    // request is cancelled); the worker is joined before returning.
    stop.set();
  }
  log::warn(kTarget, "⏰ 查找超时: {}", query.text);
  return no_element(std::string(kSearchTimeoutMethod));
}

ElementSearchResult ElementFinder::run_steps(const ElementQuery& query,
                                             const global_state::InterruptFlag& stop) {
  if (query.selector) {
    if (debug) log::debug(kTarget, "🎯 使用精确选择器查找");
    auto result = ui_engine_->find_element_by_selector(*query.selector);
    if (!result) {
      log::warn(kTarget, "精确选择器查找失败: {}", result.error().message());
    } else if (result->element) {
      return std::move(*result);
    }
  }
  for (SearchStrategy strategy : strategies) {
    if (stop.is_set()) break;
    if (debug) log::debug(kTarget, "🔄 尝试策略: {}", to_string(strategy));
    ElementSearchResult result = strategy == SearchStrategy::AIAssisted
                                     ? visual_search(query, &stop)
                                     : search_with_strategy(strategy, query);
    if (result.element && result.confidence > kAcceptConfidence) return result;
  }
  return no_element("All strategies failed");
}

ElementSearchResult ElementFinder::search_with_strategy(SearchStrategy strategy, const ElementQuery& query) {
  switch (strategy) {
    case SearchStrategy::UIAutomation:
      return ui_automation_search(query);
    case SearchStrategy::OCRText:
      return ocr_search();
    case SearchStrategy::ImageMatching:
      return no_element("Image matching not yet implemented");
    case SearchStrategy::CoordinateBased:
      return coordinate_search(query);
    case SearchStrategy::AIAssisted:
      return visual_search(query, nullptr);
  }
  return no_element("UIAutomation search failed");
}

ElementSearchResult ElementFinder::ui_automation_search(const ElementQuery& query) {
  for (const ElementSelector& selector : default_selectors_for_text(query.text)) {
    auto result = ui_engine_->find_element_by_selector(selector);
    if (!result || !result->element) continue;
    const ElementInfo& info = result->element->info;
    if ((query.visible_only && !info.is_visible) || (query.enabled_only && !info.is_enabled)) continue;
    log::debug(kTarget, "使用selector {} 找到匹配的元素 {}", debug_string(selector),
               debug_string(*result->element));
    return std::move(*result);
  }
  return no_element("UIAutomation search failed");
}

ElementSearchResult ElementFinder::ocr_search() {
  auto png = capture_target_monitor_png();
  if (!png) {
    log::warn(kTarget, "截图失败: {}", png.error().message());
    return no_element("Screenshot failed");
  }
  if (debug) log::debug(kTarget, "📷 截图成功，OCR功能待实现");
  return no_element("OCR not yet implemented");
}

ElementSearchResult ElementFinder::coordinate_search(const ElementQuery& query) {
  const DesktopState state = desktop_manager_->get_desktop_state();
  const std::string wanted = text::to_lower(query.text);
  for (const WindowAnalysis& window : state.windows) {
    if (text::to_lower(window.title).find(wanted) != std::string::npos) {
      return ElementSearchResult{std::nullopt, 0.6f, "Found matching app: " + window.title};
    }
  }
  return no_element("No coordinate-based match found");
}

ElementSearchResult ElementFinder::visual_search(const ElementQuery& query,
                                                 const global_state::InterruptFlag* stop) {
  if (!visual_llm_client_) return no_element("Visual LLM client not available");
  const platform::WindowRect region = capture_region();
  auto png = capture_target_monitor_png();
  if (!png) {
    log::warn(kTarget, "AI辅助查找：截图失败 - {}", png.error().message());
    return no_element("Screenshot failed: " + png.error().message());
  }
  std::string url = "data:image/png;base64,";
  url.reserve(url.size() + utils::base64_encoded_size(png->size()));
  utils::base64_encode_append(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), url);
  png->clear();

  std::vector<llm::OpenRouterMessage> messages;
  messages.push_back(
      llm::new_chat_message("system", visual_system_prompt(visual_llm_uses_normalized_coordinates())));
  std::vector<llm::ContentPart> parts;
  parts.push_back(llm::new_text_content_part("请在这张截图中定位：" + query.text +
                                             "\r\n\r\n请返回JSON格式的结果, 不要包含其他内容"));
  parts.push_back(llm::ImageUrlPart{llm::ImageUrl{std::move(url), std::nullopt}});
  messages.push_back(llm::new_user_parts_message(std::move(parts)));

  llm::ChatCallOptions options;
  options.model = visual_llm_client_->config().multimodal_model;
  options.temperature = 0.6f;
  if (stop != nullptr) options.interrupt = *stop;
  auto reply = llm::chat_completion(*visual_llm_client_, std::move(messages), options);
  if (!reply) {
    log::warn(kTarget, "AI辅助查找：LLM请求失败 - {}", reply.error().message());
    return no_element("LLM request failed: " + reply.error().message());
  }
  const std::string content = reply->content.value_or("");
  auto parsed = json::parse_strict(content);
  if (!parsed) {
    parsed = json::parse_strict(text::strip_json_code_fence(content));
    if (!parsed) {
      log::warn(kTarget, "AI辅助查找：JSON解析失败 - {}, 原始响应: {}", parsed.error().message(), content);
      return no_element("Failed to parse AI response: " + parsed.error().message());
    }
  }
  const nlohmann::json& answer = *parsed;
  log::debug(kTarget, "AI辅助查找：AI响应: {}", json::dump(answer));

  const nlohmann::json* found = nullptr;
  const nlohmann::json* confidence_value = nullptr;
  const nlohmann::json* reason_value = nullptr;
  const nlohmann::json* bbox = nullptr;
  if (answer.is_object()) {
    auto member = [&](const char* key) -> const nlohmann::json* {
      auto it = answer.find(key);
      return it == answer.end() ? nullptr : &*it;
    };
    found = member("found");
    confidence_value = member("confidence");
    reason_value = member("reason");
    bbox = member("bbox");
  }
  const bool is_found = found != nullptr && found->is_boolean() && found->get<bool>();
  const float confidence =
      confidence_value != nullptr && confidence_value->is_number() ? confidence_value->get<float>() : 0.0f;
  const std::string reason = reason_value != nullptr && reason_value->is_string()
                                 ? reason_value->get<std::string>()
                                 : "No reason provided";
  if (!is_found) {
    if (debug) log::debug(kTarget, "AI辅助查找：未找到元素 - {}", reason);
    return no_element("AI: " + reason);
  }
  auto invalid_box = [] {
    log::warn(kTarget, "AI辅助查找：无效的边界框坐标");
    return no_element("Invalid bbox coordinates from AI");
  };
  if (bbox == nullptr || !bbox->is_array() || bbox->size() != 4) return invalid_box();
  std::array<std::int64_t, 4> box{};
  for (std::size_t i = 0; i < 4; ++i) box[i] = json_number_to_i64((*bbox)[i]).value_or(0);
  // A box outside the screenshot or turned inside out would put the click
  // outside the captured monitor.
  for (std::int64_t b : box) {
    if (b < 0 || b > kBoxScale) return invalid_box();
  }
  if (box[0] > box[2] || box[1] > box[3]) return invalid_box();

  const ScreenBox screen_box = bbox_to_screen(box, region);
  const std::int32_t centre_x = (screen_box.x1 + screen_box.x2) / 2;
  const std::int32_t centre_y = (screen_box.y1 + screen_box.y2) / 2;
  log::debug(kTarget, "AI辅助查找：创建虚拟元素在坐标 ({}, {})", centre_x, centre_y);

  ElementWrapper element;
  element.info.name = query.text;
  element.info.automation_id = "ai_virtual_" + query.text;
  element.info.class_name = "VirtualElement";
  element.info.control_type = "Custom";
  element.info.help_text = "AI detected element: " + query.text;
  // The two corners, not x, y, width, height: the tools click the average
  // of the corners.
  element.info.bounding_rect = {screen_box.x1, screen_box.y1, screen_box.x2, screen_box.y2};
  element.info.is_enabled = true;
  element.info.is_visible = true;
  return ElementSearchResult{
      std::move(element), 0.8f * confidence,
      fmt::format("AI found visual element at ({}, {}): {}", centre_x, centre_y, reason)};
}

}  // namespace torvik::uia
