#pragma once

// The records that cross a sandbox worker's standard streams, one compact
// JSON object per line: requests from the parent to the worker and
// responses (results, refusals and display events) back. Writers emit the
// members in a fixed order with "type" first; readers take members in any
// order, ignore unknown ones, refuse a member given twice, a missing
// required member, a wrong JSON type, an unknown variant name and anything
// after the object, and allow at most kMaxProtocolDepth open arrays and
// objects (the message itself counting as the first).

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "display/renderer.h"
#include "tools/tool_result.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::sandbox {

inline constexpr int kMaxProtocolDepth = 127;

// The one request: run `tool` with `params` (any JSON value, null included)
// on behalf of `session_id`. `id` is chosen by the parent and copied into
// the answer and the events of the call.
struct SandboxCall {
  std::string id;
  std::string tool;
  json::Json params;
  std::optional<std::string> session_id;

  bool operator==(const SandboxCall&) const = default;
};
using SandboxRequest = SandboxCall;

// The tool ran; `result` is its outcome, failed or not.
struct SandboxResult {
  std::string id;
  std::string tool;
  tools::ToolResult result;

  bool operator==(const SandboxResult&) const = default;
};

// The worker refused the tool or could not create it; the tool never ran.
struct SandboxError {
  std::string id;
  std::optional<std::string> tool;
  std::string error;

  bool operator==(const SandboxError&) const = default;
};

// One piece of user-visible output; `id` is that of the request running when
// it was produced, absent outside any request.
struct SandboxEvent {
  std::optional<std::string> id;
  display::DisplayEvent event;
};

using SandboxResponse = std::variant<SandboxResult, SandboxError, SandboxEvent>;

// {"type":"Call","id":…,"tool":…,"params":…[,"session_id":…]} without a line
// feed. Fails (InvalidArgument) on a text that is not UTF-8.
Result<std::string> write_sandbox_request(const SandboxRequest& request);

// Reads one line; fails (Protocol) with the reader's message.
Result<SandboxRequest> parse_sandbox_request(std::string_view line);

// The response's compact JSON text without a line feed.
Result<std::string> write_sandbox_response(const SandboxResponse& response);

// Reads one line; fails (Protocol) with the reader's message.
Result<SandboxResponse> parse_sandbox_response(std::string_view line);

// JSON forms of a display event ("stream" always written; the optional
// members only when present) and its strict reader.
json::OrderedJson display_event_to_json(const display::DisplayEvent& event);
Result<display::DisplayEvent> display_event_from_json(const json::Json& value);

}  // namespace torvik::sandbox
