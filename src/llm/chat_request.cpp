#include "llm/chat_request.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "utils/json.h"

namespace torvik::llm {
namespace {

using json::OrderedJson;

// A generic value keeps its keys in ascending byte order.
OrderedJson generic(const nlohmann::json& value) { return OrderedJson(value); }

OrderedJson write_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The shortest text that reads back as this float, held as the double it
  // names: the writer's shortest double form of that double is the same text.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  *end = '\0';
  return std::strtod(buf, nullptr);
}

OrderedJson write_part(const ContentPart& part) {
  OrderedJson out = OrderedJson::object();
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out["type"] = "text";
    out["text"] = text->text;
  } else {
    const auto& image = std::get<ImageUrlPart>(part).image_url;
    OrderedJson url = OrderedJson::object();
    url["url"] = image.url;
    if (image.detail) url["detail"] = *image.detail;
    out["type"] = "image_url";
    out["image_url"] = std::move(url);
  }
  return out;
}

OrderedJson write_tool_call(const OpenRouterToolCall& call) {
  OrderedJson fn = OrderedJson::object();
  fn["name"] = call.function.name;
  fn["arguments"] = call.function.arguments;
  OrderedJson out = OrderedJson::object();
  out["id"] = call.id;
  out["type"] = call.call_type;
  out["function"] = std::move(fn);
  return out;
}

OrderedJson write_message(const OpenRouterMessage& message) {
  OrderedJson out = OrderedJson::object();
  out["role"] = message.role;
  if (const auto* text = std::get_if<std::string>(&message.content)) {
    out["content"] = *text;
  } else {
    OrderedJson parts = OrderedJson::array();
    for (const auto& part : std::get<MultimodalContent>(message.content)) parts.push_back(write_part(part));
    out["content"] = std::move(parts);
  }
  if (message.tool_calls) {
    OrderedJson calls = OrderedJson::array();
    for (const auto& call : *message.tool_calls) calls.push_back(write_tool_call(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  return out;
}

OrderedJson write_tool(const ToolDefinition& tool) {
  OrderedJson fn = OrderedJson::object();
  fn["name"] = tool.function.name;
  fn["description"] = tool.function.description;
  fn["parameters"] = generic(tool.function.parameters);
  OrderedJson out = OrderedJson::object();
  out["type"] = tool.type;
  out["function"] = std::move(fn);
  return out;
}

}  // namespace

OpenRouterMessage new_chat_message(std::string role, std::string text) {
  return OpenRouterMessage{std::move(role), MessageContent(std::move(text)), std::nullopt, std::nullopt};
}

ContentPart new_text_content_part(std::string text) { return TextPart{std::move(text)}; }

OpenRouterMessage new_user_parts_message(std::vector<ContentPart> parts) {
  return OpenRouterMessage{"user", MessageContent(std::move(parts)), std::nullopt, std::nullopt};
}

std::optional<nlohmann::json> serialize_tool_choice(const std::optional<std::string>& choice) {
  if (!choice) return std::nullopt;
  if (*choice == "auto" || *choice == "none" || *choice == "required") return nlohmann::json(*choice);
  return nlohmann::json{{"function", {{"name", *choice}}}, {"type", "function"}};
}

Thinking default_thinking() { return Thinking{"disabled"}; }

std::string serialize_chat_request(const OpenRouterRequest& request) {
  OrderedJson out = OrderedJson::object();
  out["model"] = request.model;
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : request.messages) messages.push_back(write_message(m));
  out["messages"] = std::move(messages);
  out["temperature"] = write_f32(request.temperature);
  out["max_tokens"] = request.max_tokens;
  if (request.stream) out["stream"] = *request.stream;
  if (request.tools) {
    OrderedJson tools = OrderedJson::array();
    for (const auto& t : *request.tools) tools.push_back(write_tool(t));
    out["tools"] = std::move(tools);
  }
  if (request.tool_choice) out["tool_choice"] = generic(*request.tool_choice);
  if (request.thinking) out["thinking"] = OrderedJson{{"type", request.thinking->type}};
  return json::dump(out);
}

std::size_t message_content_length(const OpenRouterMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return text->size();
  std::size_t total = 0;
  for (const auto& part : std::get<MultimodalContent>(message.content)) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      total += t->text.size();
    } else {
      total += std::get<ImageUrlPart>(part).image_url.url.size();
    }
  }
  return total;
}

}  // namespace torvik::llm
