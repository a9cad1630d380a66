#pragma once

// The direct tool call behind the console's "!" command: the security
// verdict (a refusal ends the call, nothing is asked), then the sandbox
// worker of the active policy when that policy lists the tool, else the
// tool of the registry in this process. The user's Escape stops the call.

#include <string_view>

#include "tools/tool_execution_record.h"
#include "tools/tool_registry.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::sandbox {

// Runs `tool_name` with `params`. Every outcome of the call is a record
// (a refusal, a missing tool and a failed execution are failed records); an
// error means the Escape watcher could not be started.
Result<tools::ToolExecutionRecord> execute_tool_guarded(const tools::ToolRegistry& registry,
                                                        std::string_view tool_name, const json::Json& params);

}  // namespace torvik::sandbox
