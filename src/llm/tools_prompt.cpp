#include "llm/tools_prompt.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/json.h"

namespace torvik::llm {

const std::string_view kOutputFormatBlock =
    "\n"
    "## 输出格式要求\n"
    "\n"
    "你必须返回严格的JSON格式，不要添加任何其他文本。\n"
    "\n"
    "### 简化JSON结构\n"
    "{\n"
    "  \"action\": \"analyze|execute|answer\",  // 动作类型\n"
    "  \"thought\": \"思考过程\",                // 必填\n"
    "  \"data\": {                             // 动作相关数据\n"
    "    // analyze时：\n"
    "    \"intent\": \"用户意图\",\n"
    "    \"complexity\": \"simple|moderate|complex\",\n"
    "    \n"
    "    // execute时：\n"
    "    \"tool\": \"工具名\",\n"
    "    \"params\": {...},\n"
    "    \n"
    "    // answer时：\n"
    "    \"content\": \"最终答案\",\n"
    "    \"confidence\": 0.95\n"
    "  },\n"
    "  \"next\": \"continue|done\"              // 下一步\n"
    "}";

std::string render_tools_prompt(SystemPromptBuilder builder) {
  std::string out = std::move(builder.base_text);

  if (builder.tool_registry && builder.tool_filter) {
    const auto& filter = *builder.tool_filter;
    std::string lines;
    std::size_t count = 0;
    for (const auto& [name, tool] : builder.tool_registry->tools()) {
      if (!filter.empty() && std::find(filter.begin(), filter.end(), name) == filter.end()) continue;
      json::Json entry = json::Json::object();
      entry["description"] = tool->description();
      entry["inputSchema"] = tool->parameters();
      entry["name"] = name;
      lines += json::dump(entry);
      lines += '\n';
      ++count;
    }
    if (count > 0) {
      out += fmt::format("\n\n## 可用工具（{}个）\n**重要：调用时必须使用完整工具名**\n\n<tools>\n", count);
      out += lines;
      out += "\n</tools>";
    }
  }

  if (!builder.extra.empty()) {
    out += "\n\n";
    out += builder.extra;
  }

  if (builder.output_format) {
    out += '\n';
    out += kOutputFormatBlock;
  }
  return out;
}

}  // namespace torvik::llm
