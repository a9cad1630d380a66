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
// confirmation_prompt (a text means the user decides), then execute.
//
// Two ways to fail. Both reach the model; they differ in what went wrong:
// - A ToolResult with success false is an outcome the model can read and
//   act on while the call itself was carried out: the file it named does
//   not exist or is not a file, the requested lines or bytes are too many,
//   the command ran and exited with a non-zero code, a wait-mode process
//   start was refused, the page redirected somewhere it may not follow, a
//   background session is unknown, an MCP server tool failed (the MCP proxy
//   shows every failure of its client this way but a stop). display_content
//   says what happened (tool_result_error gives the usual "Error: ..." form).
// - An Error means the call could not be carried out: a required parameter
//   is missing or has the wrong type, or a value cannot be used (a bad
//   regular expression or date; InvalidArgument); find's search path does
//   not exist (NotFound); the path validator or the URL check refused
//   (Refused, InvalidArgument); the user stopped the call (Aborted); the
//   command or request timed out (Timeout); a read, a write, a process start
//   or a transfer failed (the OS error's kind, or Io, Unavailable,
//   Protocol); an internal step failed (Other). Callers decide by the kind;
//   the message is the text shown.
//
// Stopping: a call whose context's stop token is requested ends at the
// tool's next check point with an Error of kind Aborted, after it has ended
// what it started (a child process group is killed, a transfer is ended).
// Tools that finish in a moment check only when they start.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/tool_result.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools {

// What a call carries besides its parameters. A default-constructed context
// belongs to no session and can never be stopped.
struct ToolCallContext {
  std::string session_id;  // the session the call runs for; may be empty
  std::stop_token stop;    // requested when the user stops the call
};

// The message of the Aborted error of a tool that has no abort text of its
// own (the shell tool says "命令被用户中断").
inline constexpr std::string_view kToolAbortedText = "操作被用户中断";

// A check point: success while `stop` is not requested, otherwise an error
// of kind Aborted with `message`.
Status check_stop(const std::stop_token& stop, std::string_view message = kToolAbortedText);

// An error whose message is `prefix` followed by the cause's message,
// keeping the cause's kind and OS error number ("Failed to read file: " +
// what the read said).
Error error_with_prefix(std::string_view prefix, const Error& cause);

class Tool {
 public:
  virtual ~Tool();

  // Runs one call with `params` and blocks until it is done or stopped
  // through `context.stop` (see the top of this file for what a failed
  // result and an Error mean). A caller that must not wait runs this on a
  // thread of its own and requests the stop token when the user stops.
  virtual Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const = 0;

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

  // Success, or an error (kind InvalidArgument) whose message tells what is
  // wrong with `params`. Default: success.
  virtual Status validate_params(const json::Json& params) const;
};

}  // namespace torvik::tools
