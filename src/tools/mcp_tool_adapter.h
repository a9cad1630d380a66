#pragma once

// McpToolAdapter: a Tool that forwards each call to one tool of one MCP
// server through the shared McpClient and shows the returned value to the
// model as indented JSON text.

#include <memory>
#include <string>
#include <string_view>

#include "tools/mcp_client.h"
#include "tools/tool.h"

namespace torvik::tools {

// The name under which a server tool is registered:
// "mcp__" + `server_name` with every "-" replaced by "_" + "__" + `tool_name`
// (the tool name is kept as the server lists it).
std::string mcp_tool_registered_name(std::string_view server_name, std::string_view tool_name);

class McpToolAdapter final : public Tool {
 public:
  // `name`: the registered name (see mcp_tool_registered_name);
  // `description`, `tool_name` and `input_schema`: as the server listed the
  // tool; `server_name`: the server's name as configured. `client` must not
  // be null.
  McpToolAdapter(std::string name, std::string description, std::string tool_name, std::string server_name,
                 json::Json input_schema, std::shared_ptr<McpClient> client);

  // Calls the server tool with `params`, passing on the context's stop
  // token. A returned value becomes tool_result_success of its
  // two-space-indented JSON text (a text over 64 KiB as content alone, shown
  // as it reads: display_is_content), marked failed (success false, the same
  // text in content and display_content) when the value is an object whose
  // "isError" is true; a failure becomes
  // tool_result_error("❌ MCP工具 " + name + " 执行失败: " + cause), except
  // that a stopped call returns the client's Aborted error.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  std::string name() const override;
  std::string description() const override;

  // {"name": registered name, "description": ..., "parameters": input schema}:
  // this wrapper, not the bare schema, is what the prompt lists for the tool.
  json::Json parameters() const override;

 private:
  std::string name_;
  std::string description_;
  std::string tool_name_;
  std::string server_name_;
  json::Json input_schema_;
  std::shared_ptr<McpClient> client_;
};

}  // namespace torvik::tools
