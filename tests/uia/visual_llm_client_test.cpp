#include "uia/visual_llm_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace torvik::uia {
namespace {

std::shared_ptr<const llm::RealLLMChatClient> client_with(std::optional<std::string> multimodal_model) {
  llm::RealLLMConfig config;
  config.api_key = "test-key";
  config.base_url = "http://127.0.0.1:9/v1";
  config.multimodal_model = std::move(multimodal_model);
  auto client = llm::RealLLMChatClient::create(config);
  EXPECT_TRUE(client.has_value());
  return std::make_shared<const llm::RealLLMChatClient>(std::move(*client));
}

TEST(VisualLlmClientSlot, EmptySlotHasNoClientNameOrNormalizedRule) {
  set_visual_llm_client(nullptr);
  EXPECT_FALSE(has_visual_llm_client());
  EXPECT_EQ(get_visual_llm_client(), nullptr);
  EXPECT_EQ(get_visual_llm_model_name(), std::nullopt);
  EXPECT_FALSE(visual_llm_uses_normalized_coordinates());
}

TEST(VisualLlmClientSlot, ClientWithoutMultimodalModelGivesNoName) {
  set_visual_llm_client(client_with(std::nullopt));
  EXPECT_TRUE(has_visual_llm_client());
  EXPECT_EQ(get_visual_llm_model_name(), std::nullopt);
  EXPECT_FALSE(visual_llm_uses_normalized_coordinates());
  set_visual_llm_client(nullptr);
}

TEST(VisualLlmClientSlot, CoordinateRuleFollowsTheModelName) {
  struct Case {
    const char* model;
    bool normalized;
  };
  const Case cases[] = {
      {"kimi-vl", true},   {"Kimi-K2", true},     {"KIMI", true},    {"juvoroute-vision", true},
      {"JuvoRoute", true}, {"qwen3-vl", false},   {"gpt-4o", false}, {"my-kimi", false},
      {"", false},         {"juvo-route", false},
  };
  for (const Case& c : cases) {
    set_visual_llm_client(client_with(std::string(c.model)));
    EXPECT_EQ(get_visual_llm_model_name(), std::optional<std::string>(c.model));
    EXPECT_EQ(visual_llm_uses_normalized_coordinates(), c.normalized) << c.model;
  }
  set_visual_llm_client(nullptr);
}

TEST(VisualLlmClientSlot, SecondSetterCallReplacesTheFirstClient) {
  auto first = client_with("qwen3-vl");
  auto second = client_with("kimi-latest");
  set_visual_llm_client(first);
  set_visual_llm_client(second);
  EXPECT_EQ(get_visual_llm_client(), second);
  EXPECT_EQ(get_visual_llm_model_name(), std::optional<std::string>("kimi-latest"));
  EXPECT_TRUE(visual_llm_uses_normalized_coordinates());
  // The slot no longer holds the first client.
  EXPECT_EQ(first.use_count(), 1);
  set_visual_llm_client(nullptr);
}

}  // namespace
}  // namespace torvik::uia
