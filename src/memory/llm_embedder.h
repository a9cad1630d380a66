#pragma once

// The LLM client's embeddings call as the memory search's EmbedFunction.

#include <memory>

#include "memory/memory_search.h"

namespace torvik::llm {
class ChatClient;
}

namespace torvik::memory {

// An EmbedFunction that asks `client` for embeddings. The function
// shares ownership of the client, so a backfill that outlives the task run
// that started it still has a live client. A null client gives the empty
// function (no client: text search only).
EmbedFunction llm_embed_function(std::shared_ptr<const llm::ChatClient> client);

}  // namespace torvik::memory
