#include "memory/llm_embedder.h"

#include "llm/embeddings.h"

namespace torvik::memory {

EmbedFunction llm_embed_function(std::shared_ptr<const llm::RealLLMChatClient> client) {
  if (!client) return {};
  return [client = std::move(client)](const std::string& model, const std::string& input) {
    return llm::create_embeddings(*client, model, input);
  };
}

}  // namespace torvik::memory
