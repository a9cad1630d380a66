#pragma once

// Records of the chat-completion request body and their JSON writer. Records
// are written compactly with their fields in declaration order; absent
// optional fields are left out (never written as null); generic JSON values
// (tool schemas, the tool-choice object) are written with sorted keys. The
// records are only written, never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.h"

#include "llm/chat_response.h"

namespace torvik::llm {

struct ImageUrl {
  std::string url;  // a data URL: "data:<mime>;base64,<text>"
  std::optional<std::string> detail;
};

// One element of multimodal content; written as an object whose first key is
// "type" ("text" or "image_url").
struct TextPart {
  std::string text;
};
struct ImageUrlPart {
  ImageUrl image_url;
};
using ContentPart = std::variant<TextPart, ImageUrlPart>;

// A message's content: a JSON string, or an array of parts.
using MultimodalContent = std::vector<ContentPart>;
using MessageContent = std::variant<std::string, MultimodalContent>;

struct OpenRouterMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  MessageContent content;
  std::optional<std::vector<OpenRouterToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;  // the call a "tool" message answers
};

struct FunctionDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // the input JSON Schema, written unchanged (sorted keys)
};

struct ToolDefinition {
  std::string type = "function";
  FunctionDefinition function;
};

struct Thinking {
  std::string type;
};

struct OpenRouterRequest {
  std::string model;
  std::vector<OpenRouterMessage> messages;
  float temperature = 0.0f;
  std::uint32_t max_tokens = 0;
  std::optional<bool> stream;
  std::optional<std::vector<ToolDefinition>> tools;  // present and empty: "[]"
  std::optional<nlohmann::json> tool_choice;
  std::optional<Thinking> thinking;
};

// A message with `role` and text content, no tool calls, no tool-call id.
OpenRouterMessage new_chat_message(std::string role, std::string text);

ContentPart new_text_content_part(std::string text);

// A "user" message whose content is `parts` in order.
OpenRouterMessage new_user_parts_message(std::vector<ContentPart> parts);

// "auto", "none" and "required" (exact) are written as themselves; any other
// text N names a function: {"function":{"name":N},"type":"function"}.
std::optional<nlohmann::json> serialize_tool_choice(const std::optional<std::string>& choice);

// {"type":"disabled"}: the thinking setting of every request.
Thinking default_thinking();

// The request body: compact UTF-8 JSON. Invalid UTF-8 in texts is replaced by
// U+FFFD rather than failing.
std::string serialize_chat_request(const OpenRouterRequest& request);

// Byte length of a message's text: the text itself, or for multimodal
// content the sum of all text parts and image URLs.
std::size_t message_content_length(const OpenRouterMessage& message);

}  // namespace torvik::llm
