#pragma once

// Replies of the scripted chat service for the console tests, and what the
// tests read back from the requests juvo sent it.

#include <string>
#include <string_view>

#include "support/fake_chat_server.h"
#include "utils/json.h"

namespace torvik::testing {

// One streamed piece of reply text.
inline std::string sse_delta(std::string_view content) {
  return json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
}

// A streamed reply without tool calls: the agent's final answer.
inline FakeAnswer final_answer(std::string_view text) { return FakeAnswer::sse({sse_delta(text), "[DONE]"}); }

// A streamed reply that calls `tool` with `arguments`.
inline FakeAnswer tool_call(std::string_view tool, const nlohmann::json& arguments) {
  const nlohmann::json call = {{"index", 0},
                               {"id", "call_1"},
                               {"type", "function"},
                               {"function", {{"name", tool}, {"arguments", json::dump(arguments)}}}};
  return FakeAnswer::sse(
      {json::dump(nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
       json::dump(nlohmann::json{
           {"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}),
       "[DONE]"});
}

// A streamed reply that calls the shell tool with `command`.
inline FakeAnswer shell_call(std::string_view command) { return tool_call("shell", {{"command", command}}); }

// The content of the last message of `role` in a chat request's body.
inline std::string last_message_content(const RecordedRequest& request, std::string_view role) {
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  std::string text;
  if (!body.is_object() || !body.contains("messages")) return text;
  for (const auto& message : body["messages"]) {
    if (message.value("role", "") == role && message["content"].is_string()) {
      text = message["content"].get<std::string>();
    }
  }
  return text;
}

// The content of the last "user" message of a chat request's body.
inline std::string last_user_message(const RecordedRequest& request) {
  return last_message_content(request, "user");
}

}  // namespace torvik::testing
