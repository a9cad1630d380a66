#pragma once

// ToolExecutionRecord: the outcome of one tool call as the agents record it
// and hand it to the session. Records are owned values, moved from the tool
// stage to the call step, the loop and the session.

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_result.h"
#include "utils/json.h"

namespace torvik::tools {

struct ToolExecutionRecord {
  std::string tool_name;               // the name as the model wrote it, never the mapped name
  std::string content;                 // the result text for the model
  std::string display_content;         // the text for display
  std::optional<std::string> call_id;  // the id the model gave the call
  std::optional<MediaContent> media_content;
  std::optional<std::string> error;  // the failure text; absent on success
  json::Json parameters;             // the parameters of the call
  bool success = false;
  // Whether the text for display is `content` itself (display_content left
  // empty, so that a long result is not held twice) until the session cuts
  // the record's oversized texts, which gives it its own copy.
  bool display_is_content = false;

  bool operator==(const ToolExecutionRecord&) const = default;
};

// The name the session side uses for the same record.
using ToolCallOutcome = ToolExecutionRecord;

// A failure record: the given name and parameters, content empty,
// display_content "Error: " + `message`, error `message`, success false,
// no call id, no medium.
ToolExecutionRecord tool_error_result(std::string tool_name, json::Json parameters, std::string_view message);

}  // namespace torvik::tools
