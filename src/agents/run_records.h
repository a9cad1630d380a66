#pragma once

// The records the pieces of one ReAct run share: the run parameters an agent
// hands to the loop, the reply-parser interface carried in them, the run
// context the loop and its turns read and write, and the tool hook
// interface. The record of one executed call is tools::ToolExecutionRecord.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/agent_action.h"
#include "global_state/abort_flags.h"
#include "llm/chat_client.h"
#include "llm/chat_request.h"
#include "tools/tool_execution_record.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::session {
class SessionManager;
}
namespace torvik::tools {
class ToolRegistry;
}

namespace torvik::agents {

using tools::ToolExecutionRecord;

// Reads a reply's content in place of the JSON reading (the custom agents'
// tool-call markers). Implementations are shared by the turns of a run.
class ReplyParser {
 public:
  virtual ~ReplyParser() = default;
  // The turn's action from the reply's content text, or an error that ends
  // the turn.
  virtual Result<AgentAction> parse(std::string_view content, std::uint32_t iteration) const = 0;

 protected:
  ReplyParser() = default;
  ReplyParser(const ReplyParser&) = default;
  ReplyParser& operator=(const ReplyParser&) = default;
};

// One observed change of the desktop, kept in order of observation.
struct EnvironmentChange {
  std::string field;  // "当前激活窗口标题"
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::uint64_t timestamp_ms = 0;  // milliseconds since the Unix epoch (UTC)
  bool operator==(const EnvironmentChange&) const = default;
};

// One planned tool call as the loop check sees it. Two signatures are equal
// when name and hash are; the parameter text is not compared.
struct CallSignature {
  std::string tool_name;
  std::string hash;             // 64-bit hash of the parameters' JSON text, lower-case hex
  std::string parameters_text;  // compact JSON ("" when it cannot be written)
  bool operator==(const CallSignature& other) const {
    return tool_name == other.tool_name && hash == other.hash;
  }
};

// A foreground-window title read at one time.
struct WindowCapture {
  std::optional<std::string> title;
  std::uint64_t captured_at_ms = 0;
};

// The loop's record of one run; owned by the run's thread and lent to its
// turn, the tool stage and the hooks one at a time.
struct ReactRunContext {
  // (role, content) pairs; starts with ("user", task).
  std::vector<std::pair<std::string, std::string>> transcript;
  std::vector<ToolExecutionRecord> tool_records;
  std::vector<std::string> roles;
  std::vector<std::string> activated_cheatsheets;
  std::vector<EnvironmentChange> environment_changes;
  std::optional<std::string> window_title;
  // Absent until the first turn has looked at the foreground window.
  std::optional<WindowCapture> last_window_capture;
  std::vector<CallSignature> call_history;
  std::uint32_t iteration = 0;
  std::uint32_t loop_recoveries = 0;
  std::uint32_t max_iterations = 0;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // Shared with the run's Escape watcher.
  global_state::InterruptFlag abort_flag;
  // The run's session, for the abort test of steps that wait (hooks).
  std::optional<std::string> session_id;
};

// What a hook's pre_execute decides.
struct PreExecuteContinue {
  json::Json parameters;  // go on with these parameters
};
struct PreExecuteComplete {
  ToolExecutionRecord record;  // the call's own outcome, the tool does not run
};
struct PreExecuteBlock {
  ToolExecutionRecord record;  // a preempted outcome, the tool does not run
};
using PreExecuteOutcome = std::variant<PreExecuteContinue, PreExecuteComplete, PreExecuteBlock>;

// What a hook's post_execute decides.
struct PostExecuteContinue {
  ToolExecutionRecord record;  // handed to the next hook
};
struct PostExecuteStop {
  ToolExecutionRecord record;  // final; later hooks are not called
};
using PostExecuteOutcome = std::variant<PostExecuteContinue, PostExecuteStop>;

// A hook around every tool call of a run. The operations run in this order
// for one call; the defaults change nothing. `context` is the run's context
// (hooks read its tool_records), `call` the model's call and `tool_name` the
// resolved name.
class ToolHook {
 public:
  virtual ~ToolHook() = default;

  virtual PreExecuteOutcome pre_execute(const ReactRunContext& context, const ToolCall& call,
                                        std::string_view tool_name, const json::Json& parameters);
  virtual void before_tool(const ReactRunContext& context, const ToolCall& call, std::string_view tool_name,
                           const json::Json& parameters);
  virtual PostExecuteOutcome post_execute(const ReactRunContext& context, const ToolCall& call,
                                          std::string_view tool_name, ToolExecutionRecord record);
  virtual void after_tool(const ReactRunContext& context, const ToolCall& call, std::string_view tool_name,
                          const ToolExecutionRecord& record);

 protected:
  ToolHook() = default;
  ToolHook(const ToolHook&) = default;
  ToolHook& operator=(const ToolHook&) = default;
};

// A hook shared by the calls of a run behind its own lock: every operation
// runs with the lock held, so a hook may change its own fields.
class GuardedToolHook {
 public:
  explicit GuardedToolHook(std::unique_ptr<ToolHook> hook) : hook_(std::move(hook)) {}

  // Calls `f(hook)` with the lock held and returns what it returns.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(*hook_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<ToolHook> hook_;
};

using SharedToolHook = std::shared_ptr<GuardedToolHook>;

// Everything the ReAct loop needs besides the task; read only during a run.
struct ReactRunParams {
  std::string system_prompt;
  std::vector<SharedToolHook> hooks;
  // Replaces the turn's built-in response requirements when present.
  std::optional<std::string> response_rules;
  // Native function definitions; present (even empty) only for an agent that
  // calls tools natively.
  std::optional<std::vector<llm::ToolDefinition>> tool_definitions;
  std::shared_ptr<const llm::ChatClient> llm_client;
  // The client's multimodal model, when one is configured: a turn whose
  // newest history message carries an image is sent to it.
  std::optional<std::string> multimodal_model;
  std::shared_ptr<session::SessionManager> session_manager;
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::uint32_t max_iterations = 0;
  // Present only for a custom agent that writes tool-call markers.
  std::shared_ptr<const ReplyParser> response_parser;
  // True only when the caller asks for streaming and token debugging is off.
  bool stream = false;
  bool is_background_task = false;
};

}  // namespace torvik::agents
