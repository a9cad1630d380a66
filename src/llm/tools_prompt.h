#pragma once

// The last step of an agent's system prompt: the list of the tools the agent
// describes in its prompt (instead of offering them in the request's "tools")
// and the JSON output-format block.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_registry.h"

namespace torvik::llm {

// Filled by the agent, consumed by render_tools_prompt.
struct SystemPromptBuilder {
  std::string base_text;  // the prompt assembled so far
  // Tool names to list; present and empty means every tool.
  std::optional<std::vector<std::string>> tool_filter;
  // Where names, descriptions and schemas come from; null: none.
  std::shared_ptr<const tools::ToolRegistry> tool_registry;
  // An agent kind's feature text, appended after the tool list when not empty.
  std::string extra;
  // Append the JSON output-format block.
  bool output_format = false;
};

// The output-format block (595 bytes, beginning with a line break).
extern const std::string_view kOutputFormatBlock;

// The finished prompt: the base text; then, only when both a registry and a
// filter are set and at least one registered name passes the filter, the
// section "\n\n## 可用工具（N个）\n**重要：调用时必须使用完整工具名**\n\n<tools>\n"
// with one line per tool in registration order (compact JSON with sorted
// keys: "description", "inputSchema", "name") and "\n</tools>"; then "\n\n"
// and the extra text when it is not empty; then, with the output-format flag,
// "\n" and kOutputFormatBlock. Never fails.
std::string render_tools_prompt(SystemPromptBuilder builder);

}  // namespace torvik::llm
