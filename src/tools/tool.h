#pragma once

// The interface every tool implements: the built-in file, search, shell,
// background-output and web tools, the windows-* tools and the proxies for
// MCP server tools.
//
// Thread safety: tools are held as shared objects (std::shared_ptr<Tool>) and
// may run several calls at once from different threads, so every operation is
// const. A tool that keeps mutable state (histories, caches, statistics)
// guards it with its own lock.
//
// Calling order for one call: validate_params, then the security layers, then
// confirmation_prompt (a text means the user decides), then execute. An error
// from execute and a ToolResult whose success is false are both failures.

#include <optional>
#include <string>

#include "tools/tool_result.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools {

class Tool {
 public:
  virtual ~Tool();

  // Runs one call with `params` and blocks until it is done. Expected
  // failures are usually a ToolResult with success false; an Error is for
  // failures the tool cannot express as a result. A caller that must not wait
  // runs this on a thread of its own.
  virtual Result<ToolResult> execute(const json::Json& params) const = 0;

  // The unique name under which the model calls the tool.
  virtual std::string name() const = 0;

  // The one-paragraph description shown to the model.
  virtual std::string description() const = 0;

  // The parameter schema, a JSON Schema object of the form
  // {"type": "object", "properties": {...}, "required": [...]}; a fresh value
  // on every call.
  virtual json::Json parameters() const = 0;

  // A text to ask the user before running the call, or nullopt when the call
  // needs no confirmation. Default: nullopt.
  virtual std::optional<std::string> confirmation_prompt(const json::Json& params) const;

  // Success, or an error whose message tells what is wrong with `params`.
  // Default: success.
  virtual Status validate_params(const json::Json& params) const;
};

}  // namespace torvik::tools
