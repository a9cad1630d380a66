#pragma once

// The parts of the agent application that command bodies use. build_app
// always fills them; an application object without them is answered with an
// error instead of being used.

#include "console/app_builder.h"
#include "utils/result.h"

namespace torvik::desktop_app {

inline Result<session::SessionManager*> session_manager_of(const console::AgentApp& app) {
  if (!app.session_manager) return fail(ErrorCode::Unavailable, "session manager unavailable");
  return app.session_manager.get();
}

inline Result<const tools::ToolRegistry*> tool_registry_of(const console::AgentApp& app) {
  if (!app.tool_registry) return fail(ErrorCode::Unavailable, "tool registry unavailable");
  return app.tool_registry.get();
}

// The error as the page sees it: its outermost text (the outermost context
// line, else the message), without the chain of causes; the kind is kept.
inline Error top_level_error(const Error& error) {
  return Error(error.code(), error.contexts().empty() ? error.message() : error.contexts().front(),
               error.os_errno());
}

}  // namespace torvik::desktop_app
