#pragma once

// One turn of the ReAct loop: the chat messages for the model are assembled
// (system prompt with the skills catalogue for natively calling agents,
// response rules, session history, the image of the newest tool result, and
// a note when the foreground window changed), the model is asked once,
// streamed or not, and its reply becomes the turn's AgentAction. Log target:
// torvik::core::agents::react_loop.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_action.h"
#include "agents/run_records.h"
#include "global_state/abort_flags.h"
#include "llm/chat_request.h"
#include "session/conversation_service.h"
#include "utils/result.h"

namespace torvik::agents {

// The built-in response requirements, sent when the run parameters bring
// none of their own.
extern const std::string_view kDefaultResponseRules;

// The field name of a foreground-window change.
inline constexpr std::string_view kWindowTitleField = "当前激活窗口标题";

// The title of the foreground window, when there is one with a title.
std::optional<std::string> capture_foreground_window_title();

// Where a turn reads the foreground window's title.
using WindowTitleSource = std::function<std::optional<std::string>()>;

// The note describing the newest change: "【环境更新】\n" and the lines
// "- 字段: ", "- 旧值: ", "- 新值: " and "- 时间: " (UTC, "%Y-%m-%d %H:%M:%S
// UTC"), each ending with "\n"; an absent value is "<None>". None for an
// empty list.
std::optional<std::string> build_environment_update_note(const std::vector<EnvironmentChange>& changes);

// Compares `title`, read at `now_ms`, with the last capture of `context` and
// remembers it. A change (a first capture that finds a title counts as one)
// is recorded in environment_changes and window_title, and its note is
// appended to the transcript as ("environment", note), logged and returned;
// no change gives none.
std::optional<std::string> observe_foreground_window(ReactRunContext& context,
                                                     std::optional<std::string> title, std::uint64_t now_ms);

// The messages of one turn and the model that takes them.
struct TurnRequest {
  std::vector<llm::OpenRouterMessage> messages;
  // The multimodal model when an image is attached; else none (the client's
  // model).
  std::optional<std::string> model;
};

// Assembles a turn's messages in the order system, response rules, history,
// image, environment note. The conversation not answering gives no history
// or image.
TurnRequest build_turn_request(const ReactRunParams& params, ReactRunContext& context,
                               const session::ConversationHandle& conversation,
                               const WindowTitleSource& window_title);

// Runs one turn: assembles the messages, asks the model (streamed when
// params.stream; with the tool definitions when present, shown in full,
// else showing text only up to a tool-call marker) and reads the reply
// (native calls with tool definitions, else the content procedure). Errors
// of the call (abort, transport, status, stream read) and of reading native
// calls or of the reply parser end the turn. Blocking.
Result<AgentAction> run_react_turn(const ReactRunParams& params, std::uint32_t iteration,
                                   ReactRunContext& context, const global_state::InterruptFlag& abort_flag,
                                   const session::ConversationHandle& conversation,
                                   const std::optional<std::string>& session_id,
                                   const WindowTitleSource& window_title = capture_foreground_window_title);

}  // namespace torvik::agents
