#pragma once

// The element finder: locates an element described in words. A query may
// carry an exact selector, tried first; then the finder's strategies run in
// order and the first result with an element and a confidence above 0.7
// wins. The visual strategy asks the visual LLM (the process-wide slot) to
// find the element on a PNG screenshot of the target monitor and turns the
// box it answers into a virtual element; the other strategies are the
// engine's default selectors, two placeholders (OCR, image matching) and a
// window-title match that names an application without giving an element.
//
// A finder may be shared between threads; searches block the caller.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "global_state/abort_flags.h"
#include "llm/llm_client.h"
#include "uia/desktop_manager.h"
#include "uia/ui_engine.h"
#include "utils/result.h"

namespace torvik::uia {

enum class SearchStrategy { UIAutomation, OCRText, ImageMatching, CoordinateBased, AIAssisted };
std::string_view to_string(SearchStrategy strategy);

struct ElementQuery {
  std::string text;
  std::optional<std::string> context;  // carried, not consulted
  std::optional<ElementSelector> selector;
  std::optional<std::chrono::milliseconds> timeout;  // whole search; 10 s when absent
  bool visible_only = false;
  bool enabled_only = false;
};

// The default limit of smart_find_element.
inline constexpr std::chrono::milliseconds kDefaultFindTimeout{10000};
// The method of a search that ran out of time.
inline constexpr std::string_view kSearchTimeoutMethod = "Search timeout";
// smart_find_element accepts a strategy's element above this confidence.
inline constexpr float kAcceptConfidence = 0.7f;

class ElementFinder {
 public:
  ElementFinder(std::shared_ptr<UiEngine> ui_engine,
                std::shared_ptr<const llm::RealLLMChatClient> visual_llm_client);

  // The selector, then the strategies, under the query's time limit
  // ("Search timeout" when it passes first; the running step is stopped).
  // Never an error: failures are results without an element.
  ElementSearchResult smart_find_element(const ElementQuery& query);

  // One strategy, without a time limit of its own.
  ElementSearchResult search_with_strategy(SearchStrategy strategy, const ElementQuery& query);

  const std::shared_ptr<UiEngine>& ui_engine() const { return ui_engine_; }
  bool has_visual_llm_client() const { return visual_llm_client_ != nullptr; }

  std::vector<SearchStrategy> strategies{SearchStrategy::UIAutomation, SearchStrategy::OCRText};
  bool debug = false;

 private:
  ElementSearchResult ui_automation_search(const ElementQuery& query);
  ElementSearchResult ocr_search();
  ElementSearchResult coordinate_search(const ElementQuery& query);
  ElementSearchResult visual_search(const ElementQuery& query, const global_state::InterruptFlag* stop);
  ElementSearchResult run_steps(const ElementQuery& query, const global_state::InterruptFlag& stop);

  std::shared_ptr<UiEngine> ui_engine_;
  std::shared_ptr<SmartDesktopManager> desktop_manager_;  // the shared manager and its caches
  std::shared_ptr<const llm::RealLLMChatClient> visual_llm_client_;
};

// A new finder over the shared engine and the visual client in the slot;
// the engine's creation error.
Result<std::shared_ptr<ElementFinder>> create_element_finder();

// A finder over `ui_engine`; the client is dropped when it has no
// multimodal model.
std::shared_ptr<ElementFinder> new_element_finder(
    std::shared_ptr<UiEngine> ui_engine, std::shared_ptr<const llm::RealLLMChatClient> visual_llm_client);

// [ByName(text), ByText(text), Fuzzy {text, 0.95 below 3 bytes, else 0.8}].
std::vector<ElementSelector> default_selectors_for_text(std::string_view text);

// A JSON integer as is; another number x as round(x * 1000) when x <= 1.0,
// else round(x), halves away from zero, saturated (NaN: 0); nullopt for
// anything that is not a number.
std::optional<std::int64_t> json_number_to_i64(const nlohmann::json& value);

// The box of a visual-model answer (0-1000 per axis) on `region` (left,
// top, right, bottom): x1, y1, x2, y2 in screen pixels.
struct ScreenBox {
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::int32_t x2 = 0;
  std::int32_t y2 = 0;
  bool operator==(const ScreenBox&) const = default;
};
ScreenBox bbox_to_screen(const std::array<std::int64_t, 4>& box, const platform::WindowRect& region);

// The primary monitor's width and height.
std::pair<std::int32_t, std::int32_t> get_screen_size();

}  // namespace torvik::uia
