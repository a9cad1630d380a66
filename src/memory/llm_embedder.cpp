#include "memory/llm_embedder.h"

#include "llm/chat_client.h"

namespace torvik::memory {

EmbedFunction llm_embed_function(std::shared_ptr<const llm::ChatClient> client) {
  if (!client) return {};
  return [client = std::move(client)](const std::string& model, const std::string& input) {
    return client->embeddings(model, input);
  };
}

}  // namespace torvik::memory
