#include "agents/run_records.h"

namespace torvik::agents {

PreExecuteOutcome ToolHook::pre_execute(const ReactRunContext&, const ToolCall&, std::string_view,
                                        const json::Json& parameters) {
  return PreExecuteContinue{parameters};
}

void ToolHook::before_tool(const ReactRunContext&, const ToolCall&, std::string_view, const json::Json&) {}

PostExecuteOutcome ToolHook::post_execute(const ReactRunContext&, const ToolCall&, std::string_view,
                                          ToolExecutionRecord record) {
  return PostExecuteContinue{std::move(record)};
}

void ToolHook::after_tool(const ReactRunContext&, const ToolCall&, std::string_view,
                          const ToolExecutionRecord&) {}

}  // namespace torvik::agents
