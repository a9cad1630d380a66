#include "uia/element_finder.h"

#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "uia/screen_capture.h"
#include "uia/visual_llm_client.h"

namespace torvik::uia {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeChatServer;

std::shared_ptr<const llm::RealLLMChatClient> visual_client(const std::string& base_url,
                                                            std::optional<std::string> model) {
  llm::RealLLMConfig config;
  config.api_key = "test-key";
  config.base_url = base_url;
  config.model = "text-model";
  config.multimodal_model = std::move(model);
  auto client = llm::RealLLMChatClient::create(config);
  EXPECT_TRUE(client);
  return std::make_shared<const llm::RealLLMChatClient>(std::move(*client));
}

// The request as the fake chat service received it, with the screenshot's
// Base64 text cut short, and the reply it gave: printed so that a failing
// case shows the whole exchange.
void show_exchange(const FakeChatServer& fake, std::string_view reply) {
  for (const auto& request : fake.requests()) {
    std::string body = request.body;
    const std::string marker = "base64,";
    if (auto at = body.find(marker); at != std::string::npos) {
      auto end = body.find('"', at);
      body.replace(at + marker.size(), end - at - marker.size(), "…");
    }
    std::cout << "fake chat service: " << request.method << " " << request.path << " " << body << "\n";
  }
  std::cout << "fake chat service reply content: " << reply << "\n";
}

// A 1920 x 1080 desktop (optionally with a second monitor at -1920), the
// in-memory accessibility and windows, and a fake chat service.
struct Finder {
  platform::FakeAccessibility a11y;
  platform::FakeWindowSystem windows;
  std::unique_ptr<platform::FakeScreen> screen;
  FakeChatServer fake;
  std::shared_ptr<ElementFinder> finder;

  explicit Finder(std::optional<std::string> model = "qwen3-vl", bool second_monitor = false) {
    std::vector<platform::MonitorInfo> monitors{{"M1", {0, 0, 1920, 1080}, true}};
    if (second_monitor) monitors.push_back({"M2", {-1920, 0, 0, 1080}, false});
    screen = std::make_unique<platform::FakeScreen>(1920, 1080, monitors);
    set_target_monitor_index(std::nullopt);
    finder = new_element_finder(*new_ui_engine(), visual_client(fake.base_url(), std::move(model)));
  }
  ~Finder() { set_target_monitor_index(std::nullopt); }

  ElementSearchResult visual(std::string reply, std::string text = "OK") {
    fake.push_chat(FakeAnswer::chat_reply(reply));
    ElementQuery query;
    query.text = std::move(text);
    ElementSearchResult result = finder->search_with_strategy(SearchStrategy::AIAssisted, query);
    show_exchange(fake, reply);
    return result;
  }
};

TEST(ElementFinderHelpers, DefaultSelectorsForText) {
  struct Case {
    const char* text;
    float confidence;
  };
  const Case cases[] = {{"a", 0.95f}, {"ab", 0.95f},  {"abc", 0.8f},
                        {"确", 0.8f}, {"确定", 0.8f}, {"", 0.95f}};
  for (const Case& c : cases) {
    auto selectors = default_selectors_for_text(c.text);
    ASSERT_EQ(selectors.size(), 3u);
    EXPECT_EQ(std::get<selector::ByName>(selectors[0]).name, c.text);
    EXPECT_EQ(std::get<selector::ByText>(selectors[1]).text, c.text);
    EXPECT_EQ(std::get<selector::Fuzzy>(selectors[2]).name, c.text);
    EXPECT_FLOAT_EQ(std::get<selector::Fuzzy>(selectors[2]).confidence, c.confidence) << c.text;
  }
}

TEST(ElementFinderHelpers, JsonNumberToI64) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* json;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"1", 1},       {"1.0", 1000},   {"0.5", 500},    {"0.1", 100},
      {"0.0005", 1},  {"-0.0005", -1}, {"2.5", 3},      {"-3", -3},
      {"1000", 1000}, {"1e30", kMax},  {"-1e30", kMin}, {"18446744073709551615", kMax},
      {"\"5\"", {}},  {"null", {}},    {"true", {}},    {"[1]", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_number_to_i64(nlohmann::json::parse(c.json)), c.value) << c.json;
  }
}

TEST(ElementFinderVisual, BoxesRepliesAndTheRequest) {
  struct Case {
    const char* reply;
    const char* method;  // a prefix of the method
    std::optional<ElementRect> corners;
    float confidence;
  };
  const Case cases[] = {
      {R"({"found": true, "bbox": [100, 200, 300, 400], "confidence": 0.9, "reason": "r"})",
       "AI found visual element at (384, 324): r", ElementRect{192, 216, 576, 432}, 0.72f},
      {R"({"found": true, "bbox": [0.1, 0.2, 0.3, 0.4], "confidence": 1, "reason": "f"})",
       "AI found visual element at (384, 324): f", ElementRect{192, 216, 576, 432}, 0.8f},
      {"```json\n{\"found\": true, \"bbox\": [100, 200, 300, 400], \"confidence\": 0.5}\n```",
       "AI found visual element at (384, 324): No reason provided", ElementRect{192, 216, 576, 432}, 0.4f},
      {"```JSON\n{\"found\": true, \"bbox\": [100, 200, 300, 400]}\n```",
       "Failed to parse AI response: ", std::nullopt, 0.0f},
      {R"({"found": true, "bbox": null})", "Invalid bbox coordinates from AI", std::nullopt, 0.0f},
      {R"({"found": true, "bbox": [1, 2, 3]})", "Invalid bbox coordinates from AI", std::nullopt, 0.0f},
      {R"({"found": "true", "bbox": [100, 200, 300, 400]})", "AI: No reason provided", std::nullopt, 0.0f},
      {R"({"found": false, "bbox": null, "confidence": 0.0, "reason": "不在"})", "AI: 不在", std::nullopt,
       0.0f},
      {R"([1, 2])", "AI: No reason provided", std::nullopt, 0.0f},
      // Boxes outside 0..1000 or turned inside out.
      {R"({"found": true, "bbox": [0, 0, 1001, 10]})", "Invalid bbox coordinates from AI", std::nullopt,
       0.0f},
      {R"({"found": true, "bbox": [-1, 0, 10, 10]})", "Invalid bbox coordinates from AI", std::nullopt, 0.0f},
      {R"({"found": true, "bbox": [300, 0, 200, 10]})", "Invalid bbox coordinates from AI", std::nullopt,
       0.0f},
      {R"({"found": true, "bbox": [0, 300, 10, 200]})", "Invalid bbox coordinates from AI", std::nullopt,
       0.0f},
      // An item that is not a number counts as 0.
      {R"({"found": true, "bbox": ["x", 0, 1000, 1000], "confidence": 0.5})",
       "AI found visual element at (960, 540): ", ElementRect{0, 0, 1920, 1080}, 0.4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Finder f;
    ElementSearchResult result = f.visual(c.reply);
    EXPECT_TRUE(result.method.starts_with(c.method)) << result.method;
    EXPECT_FLOAT_EQ(result.confidence, c.confidence);
    ASSERT_EQ(result.element.has_value(), c.corners.has_value());
    if (c.corners) {
      const ElementInfo& info = result.element->info;
      EXPECT_EQ(info.bounding_rect, *c.corners);
      EXPECT_EQ(info.name, "OK");
      EXPECT_EQ(info.automation_id, "ai_virtual_OK");
      EXPECT_EQ(info.class_name, "VirtualElement");
      EXPECT_EQ(info.control_type, "Custom");
      EXPECT_EQ(info.help_text, "AI detected element: OK");
      EXPECT_FALSE(result.element->real_element);
      EXPECT_TRUE(info.is_enabled && info.is_visible);
    }
  }

  // One request: the visual model at temperature 0.6, the system text with
  // the 0-1000 rule, and the text and screenshot parts.
  Finder f;
  f.visual(R"({"found": false})");
  auto requests = f.fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "qwen3-vl");
  EXPECT_NEAR(body["temperature"].get<double>(), 0.6, 1e-6);
  EXPECT_FALSE(body.contains("tools"));
  const std::string system = body["messages"][0]["content"];
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_TRUE(system.starts_with("你是一个专业的UI元素定位助手。"));
  EXPECT_NE(system.find("\n2. 坐标使用归一化整数，范围 0-1000"), std::string::npos);
  EXPECT_TRUE(system.ends_with("5. confidence 范围是 0.0-1.0，表示匹配的置信度"));
  const auto& parts = body["messages"][1]["content"];
  EXPECT_EQ(body["messages"][1]["role"], "user");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], "请在这张截图中定位：OK\r\n\r\n请返回JSON格式的结果, 不要包含其他内容");
  const std::string url = parts[1]["image_url"]["url"];
  EXPECT_TRUE(url.starts_with("data:image/png;base64,iVBORw0KGgo")) << url.substr(0, 40);
  EXPECT_FALSE(parts[1]["image_url"].contains("detail"));
}

TEST(ElementFinderVisual, NormalizedModelsAreToldTheFloatRule) {
  // The rule follows the process-wide visual client, which the application
  // builder makes the same client the finders take.
  Finder f("Kimi-VL");
  set_visual_llm_client(visual_client(f.fake.base_url(), "Kimi-VL"));
  f.visual(R"({"found": false})");
  set_visual_llm_client(nullptr);
  auto body = nlohmann::json::parse(f.fake.requests().at(0).body);
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("\n2. 坐标使用归一化浮点数，范围 0.0-1.0"), std::string::npos);
}

TEST(ElementFinderVisual, SecondMonitorAtNegativeCoordinates) {
  Finder f("qwen3-vl", true);
  set_target_monitor_index(2);
  ElementSearchResult result = f.visual(R"({"found": true, "bbox": [0, 0, 1000, 1000], "confidence": 1})");
  ASSERT_TRUE(result.element);
  EXPECT_EQ(result.element->info.bounding_rect, (ElementRect{-1920, 0, 0, 1080}));
  EXPECT_EQ(f.screen->calls().back(), "capture -1920 0 1920 1080");
}

TEST(ElementFinderVisual, WithoutClientScreenshotOrService) {
  {
    Finder f(std::nullopt);  // a client without a multimodal model is dropped
    EXPECT_FALSE(f.finder->has_visual_llm_client());
    EXPECT_EQ(f.visual("{}").method, "Visual LLM client not available");
    EXPECT_TRUE(f.fake.requests().empty());
  }
  {
    Finder f;
    f.screen->fail_captures(Error(ErrorCode::Io, "no pixels"));
    testing::LogCapture log;
    ElementSearchResult result = f.visual("{}");
    EXPECT_TRUE(result.method.starts_with("Screenshot failed: ")) << result.method;
    EXPECT_TRUE(log.has("AI辅助查找：截图失败 - "));
  }
  {
    Finder f;
    f.fake.push_chat(FakeAnswer::text(400, "bad request"));
    ElementQuery query;
    query.text = "OK";
    ElementSearchResult result = f.finder->search_with_strategy(SearchStrategy::AIAssisted, query);
    EXPECT_TRUE(result.method.starts_with("LLM request failed: ")) << result.method;
    EXPECT_FALSE(result.element);
  }
}

TEST(ElementFinderSmart, SelectorFirstThenStrategies) {
  Finder f;
  testing::LogCapture log;
  ElementQuery query;
  query.text = "Save";
  EXPECT_EQ(f.finder->smart_find_element(query).method, "All strategies failed");

  f.windows.add(platform::FakeWindow{"Notes", "NotesWindow", 7, {10, 10, 110, 60}});
  query.selector = selector::ByClassName{"NotesWindow"};
  ElementSearchResult by_class = f.finder->smart_find_element(query);
  EXPECT_EQ(by_class.method, "Exact window class match");
  ASSERT_TRUE(by_class.element);

  query.selector = selector::ByName{"Save"};
  EXPECT_EQ(f.finder->smart_find_element(query).method, "All strategies failed");
  EXPECT_TRUE(log.has("精确选择器查找失败: ByName unimplemented: Save"));

  // The placeholders and the title match never give an element.
  EXPECT_EQ(f.finder->search_with_strategy(SearchStrategy::OCRText, query).method, "OCR not yet implemented");
  EXPECT_EQ(f.finder->search_with_strategy(SearchStrategy::ImageMatching, query).method,
            "Image matching not yet implemented");
  EXPECT_EQ(f.finder->search_with_strategy(SearchStrategy::UIAutomation, query).method,
            "UIAutomation search failed");
  f.screen->fail_captures(Error(ErrorCode::Io, "no pixels"));
  EXPECT_EQ(f.finder->search_with_strategy(SearchStrategy::OCRText, query).method, "Screenshot failed");
}

TEST(ElementFinderSmart, TimeLimitAgainstAStalledService) {
  Finder f;
  f.fake.push_chat(FakeAnswer::stall());
  f.finder->strategies = {SearchStrategy::AIAssisted};
  testing::LogCapture log;
  ElementQuery query;
  query.text = "OK";
  query.timeout = 300ms;
  ElementSearchResult result = f.finder->smart_find_element(query);
  EXPECT_EQ(result.method, "Search timeout");
  EXPECT_FALSE(result.element);
  EXPECT_FLOAT_EQ(result.confidence, 0.0f);
  EXPECT_TRUE(log.has("⏰ 查找超时: OK"));
  EXPECT_EQ(f.fake.requests().size(), 1u);  // the request was cancelled, not retried
}

TEST(ElementFinderSmart, AcceptsAVisualElementAboveTheThreshold) {
  Finder f;
  f.finder->strategies = {SearchStrategy::AIAssisted};
  ElementQuery query;
  query.text = "OK";
  // 0.8 x 0.85 = 0.68 is not enough; 0.8 x 0.9 = 0.72 is.
  f.fake.push_chat(FakeAnswer::chat_reply(R"({"found": true, "bbox": [0, 0, 10, 10], "confidence": 0.85})"));
  EXPECT_EQ(f.finder->smart_find_element(query).method, "All strategies failed");
  f.fake.push_chat(FakeAnswer::chat_reply(R"({"found": true, "bbox": [0, 0, 10, 10], "confidence": 0.9})"));
  ElementSearchResult accepted = f.finder->smart_find_element(query);
  ASSERT_TRUE(accepted.element);
  EXPECT_FLOAT_EQ(accepted.confidence, 0.72f);
}

}  // namespace
}  // namespace torvik::uia
