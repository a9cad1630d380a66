#include "tools/mcp_tool_adapter.h"

#include <utility>

namespace torvik::tools {

namespace {

// A result longer than this is shown as its content itself rather than as a
// copy of it: such a text is cut before it is shown or kept.
constexpr std::size_t kShownAsContentAbove = 64 << 10;

}  // namespace

ToolCallText tool_call_text(json::Json&& value) {
  ToolCallText out;
  if (value.is_object()) {
    auto flag = value.find("isError");
    out.is_error = flag != value.end() && flag->is_boolean() && flag->get<bool>();
  }
  try {
    out.text = value.dump(2, ' ', false, json::Json::error_handler_t::strict);
  } catch (const json::Json::exception& e) {
    out.text = e.what();
  }
  // The value goes before the text is handed on: a long reply is held once
  // as value and once as text only while it is written out.
  value = json::Json();
  return out;
}

std::string mcp_tool_registered_name(std::string_view server_name, std::string_view tool_name) {
  std::string name = "mcp__";
  for (char c : server_name) name += (c == '-') ? '_' : c;
  name += "__";
  name += tool_name;
  return name;
}

McpToolAdapter::McpToolAdapter(std::string name, std::string description, std::string tool_name,
                               std::string server_name, json::Json input_schema,
                               std::shared_ptr<McpClient> client)
    : name_(std::move(name)),
      description_(std::move(description)),
      tool_name_(std::move(tool_name)),
      server_name_(std::move(server_name)),
      input_schema_(std::move(input_schema)),
      client_(std::move(client)) {}

Result<ToolResult> McpToolAdapter::execute(const json::Json& params, const ToolCallContext& context) const {
  auto reply = client_->call_mcp_tool_text(server_name_, tool_name_, params, context.stop);
  if (!reply) {
    if (reply.error().is(ErrorCode::Aborted)) return std::unexpected(std::move(reply).error());
    return tool_result_error("❌ MCP工具 " + name_ + " 执行失败: " + reply.error().to_string());
  }
  ToolResult result;
  if (reply->text.size() > kShownAsContentAbove) {
    result.content = std::move(reply->text);
    result.display_is_content = true;
    result.success = true;
  } else {
    result = tool_result_success(std::move(reply->text));
  }
  // A server reports a failed tool run in the result itself ("isError":
  // true); the model still reads the server's own account of it.
  if (reply->is_error) result.success = false;
  return result;
}

std::string McpToolAdapter::name() const { return name_; }

std::string McpToolAdapter::description() const { return description_; }

json::Json McpToolAdapter::parameters() const {
  return json::Json{{"name", name_}, {"description", description_}, {"parameters", input_schema_}};
}

}  // namespace torvik::tools
