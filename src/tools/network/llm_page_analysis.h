#pragma once

// The page analysis of the web_fetch tool done by the LLM client: one chat
// call with a system and a user message.

#include <memory>

#include "tools/tool_registry.h"

namespace torvik::llm {
class ChatClient;
}  // namespace torvik::llm

namespace torvik::tools::network {

// A PageAnalysis that asks `client` (its plain chat call, the client's model)
// and answers with the reply's content ("" when it has none). A stop request
// is passed to the client as its interrupt flag, so the call ends as the
// client ends an aborted call. An empty function when `client` is null.
PageAnalysis llm_page_analysis(std::shared_ptr<const llm::ChatClient> client);

}  // namespace torvik::tools::network
