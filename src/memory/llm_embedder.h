#pragma once

// The LLM client's embeddings call as the memory search's EmbedFunction.

#include <memory>

#include "memory/memory_search.h"

namespace torvik::llm {
class RealLLMChatClient;
}

namespace torvik::memory {

// An EmbedFunction that calls create_embeddings on `client`. The function
// shares ownership of the client, so a backfill that outlives the task run
// that started it still has a live client. A null client gives the empty
// function (no client: text search only).
EmbedFunction llm_embed_function(std::shared_ptr<const llm::RealLLMChatClient> client);

}  // namespace torvik::memory
