#pragma once

// The process-wide visual LLM client: the multimodal chat client that the
// element finder's visual search and the coordinate tools use, and the rule
// by which its model writes coordinates. The application builder fills the
// slot once when a multimodal model is configured; it is never emptied.
//
// Every function is thread-safe; the slot's lock is held only to read or
// replace the client.

#include <memory>
#include <optional>
#include <string>

#include "llm/llm_client.h"

namespace torvik::uia {

// Stores `client` in the slot, replacing (and releasing) the one held before.
void set_visual_llm_client(std::shared_ptr<const llm::RealLLMChatClient> client);

// Whether the slot holds a client.
bool has_visual_llm_client();

// A new reference to the client in the slot, or nullptr.
std::shared_ptr<const llm::RealLLMChatClient> get_visual_llm_client();

// The multimodal_model of the client in the slot; nullopt when the slot is
// empty or the client has none.
std::optional<std::string> get_visual_llm_model_name();

// True when the visual model's name, lower-cased, starts with "kimi" or
// "juvoroute": such models write coordinates as floats from 0.0 to 1.0 of
// the screenshot; every other model writes integers from 0 to 1000.
bool visual_llm_uses_normalized_coordinates();

// The same rule for a given model name.
bool model_uses_normalized_coordinates(const std::optional<std::string>& model_name);

}  // namespace torvik::uia
