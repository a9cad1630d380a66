#pragma once

// The sessions of tasks run in the background (scheduled runs): no user
// started them at the console, so a console whose input is not a terminal
// has no one to answer their questions, and their owner learns before each
// of their tool calls runs that it is about to (a scheduled run notes, before
// its first, that its work has begun, so that no process starts it again
// from the start). Every function here is thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::global_state {

// Called, on the thread that runs the tool, before each tool call of the
// session runs (after its confirmations). It must not call back into this
// header.
using ToolCallObserver = std::function<void()>;

// `session_id` is a background task's from now on, its tool calls watched by
// `observer` (which may be empty); replaces an earlier entry.
void begin_background_session(std::string session_id, ToolCallObserver observer);

// `session_id` is no longer a background task's; nothing when it was not.
void end_background_session(std::string_view session_id);

// Whether `session_id` is a background task's.
bool is_background_session(std::string_view session_id);

// A tool call of `session_id` is about to run: its observer, if any, is
// called (a session that is no background task's, or none, is left alone).
void note_session_tool_call(const std::optional<std::string>& session_id);

}  // namespace torvik::global_state
