#include "tools/tool_execution_record.h"

#include <utility>

namespace torvik::tools {

ToolExecutionRecord tool_error_result(std::string tool_name, json::Json parameters,
                                      std::string_view message) {
  ToolExecutionRecord record;
  record.tool_name = std::move(tool_name);
  record.display_content = "Error: ";
  record.display_content += message;
  record.error = std::string(message);
  record.parameters = std::move(parameters);
  record.success = false;
  return record;
}

}  // namespace torvik::tools
