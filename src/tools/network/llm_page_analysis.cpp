#include "tools/network/llm_page_analysis.h"

#include <utility>
#include <vector>

#include "global_state/abort_flags.h"
#include "llm/chat_client.h"
#include "llm/chat_request.h"

namespace torvik::tools::network {

PageAnalysis llm_page_analysis(std::shared_ptr<const llm::ChatClient> client) {
  if (!client) return {};
  return [client = std::move(client)](const std::string& system_prompt, const std::string& user_prompt,
                                      const std::stop_token& stop) -> Result<std::string> {
    std::vector<llm::OpenRouterMessage> messages;
    messages.push_back(llm::new_chat_message("system", system_prompt));
    messages.push_back(llm::new_chat_message("user", user_prompt));
    llm::ChatCallOptions options;
    std::optional<std::stop_callback<std::function<void()>>> forward;
    if (stop.stop_possible()) {
      global_state::InterruptFlag interrupt;
      forward.emplace(stop, [interrupt] { interrupt.set(); });
      options.interrupt = interrupt;
    }
    JUVO_ASSIGN_OR_RETURN(llm::ChatCompletionReply reply, client->chat(std::move(messages), options));
    return reply.content.value_or("");
  };
}

}  // namespace torvik::tools::network
