#include "uia/visual_llm_client.h"

#include <mutex>
#include <utility>

#include "utils/text.h"

namespace torvik::uia {
namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const llm::RealLLMChatClient> client;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

void set_visual_llm_client(std::shared_ptr<const llm::RealLLMChatClient> client) {
  std::shared_ptr<const llm::RealLLMChatClient> previous;
  {
    std::lock_guard lock(slot().mutex);
    previous = std::exchange(slot().client, std::move(client));
  }
  // `previous` is released here, outside the lock.
}

bool has_visual_llm_client() {
  std::lock_guard lock(slot().mutex);
  return slot().client != nullptr;
}

std::shared_ptr<const llm::RealLLMChatClient> get_visual_llm_client() {
  std::lock_guard lock(slot().mutex);
  return slot().client;
}

std::optional<std::string> get_visual_llm_model_name() {
  std::lock_guard lock(slot().mutex);
  if (!slot().client) return std::nullopt;
  return slot().client->config().multimodal_model;
}

bool model_uses_normalized_coordinates(const std::optional<std::string>& model_name) {
  if (!model_name) return false;
  const std::string lower = text::to_lower(*model_name);
  return lower.starts_with("kimi") || lower.starts_with("juvoroute");
}

bool visual_llm_uses_normalized_coordinates() {
  return model_uses_normalized_coordinates(get_visual_llm_model_name());
}

}  // namespace torvik::uia
