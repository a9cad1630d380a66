#pragma once

// Shared pieces of the LLM client tests: a client aimed at a fake service
// whose retry waits are recorded instead of slept.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "llm/llm_client.h"

namespace torvik::llm::testing {

// Retry waits recorded in place of sleeping.
struct RecordedWaits {
  std::shared_ptr<std::vector<std::chrono::seconds>> waits =
      std::make_shared<std::vector<std::chrono::seconds>>();
  RealLLMChatClient::RetryWait hook() const {
    return [w = waits](std::chrono::seconds d, const std::function<bool()>& should_abort) {
      w->push_back(d);
      return should_abort && should_abort();
    };
  }
};

inline RealLLMConfig test_config(std::string base_url) {
  RealLLMConfig c;
  c.provider = "openai";
  c.api_key = "sk-test";
  c.base_url = std::move(base_url);
  c.model = "test-model";
  c.temperature = 0.7f;
  c.max_tokens = 1024;
  c.timeout = std::chrono::seconds(30);
  return c;
}

inline RealLLMChatClient make_client(RealLLMConfig config, RealLLMChatClient::Hooks hooks = {}) {
  auto client = RealLLMChatClient::create(std::move(config), std::move(hooks));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::move(*client);
}

}  // namespace torvik::llm::testing
