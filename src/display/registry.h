#pragma once

// The two registries that choose a renderer: one process-wide renderer (a
// ConsoleRenderer until replaced), and per-session renderers that override it
// for one session's output. Thread-safe: lookups hold a shared lock only for
// the copy of a handle, so no renderer operation runs under a registry lock
// and renderers may use the registries themselves.

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "display/renderer.h"

namespace torvik::display {

// A new handle to the process-wide renderer (created with a ConsoleRenderer
// on first use).
DisplayRendererHandle current_display_renderer();

// Replaces the process-wide renderer. Handles obtained earlier keep the old
// renderer alive and working.
void set_display_renderer(DisplayRendererHandle renderer);

// The program's way to print: render_line / render_text of the process-wide
// renderer.
void display_print_line(std::string text);
void display_print(std::string text);

// The renderer registered for `session_id` (exact comparison), else the
// process-wide renderer; without an id, the process-wide renderer.
DisplayRendererHandle renderer_for_session(std::optional<std::string_view> session_id);

// Session id -> renderer, ordered by id.
using SessionRendererMap = std::map<std::string, DisplayRendererHandle, std::less<>>;

// The session registry held under its exclusive lock for as long as this
// object lives, for callers that do several steps at once. Do not call a
// renderer or another registry function while holding it.
class LockedSessionRenderers {
 public:
  LockedSessionRenderers(std::unique_lock<std::shared_mutex> lock, SessionRendererMap& map)
      : lock_(std::move(lock)), map_(&map) {}
  SessionRendererMap& operator*() const { return *map_; }
  SessionRendererMap* operator->() const { return map_; }

 private:
  std::unique_lock<std::shared_mutex> lock_;
  SessionRendererMap* map_;
};

LockedSessionRenderers lock_session_renderers();

// Registers `renderer` for the session, replacing an earlier one.
void register_session_renderer(std::string session_id, DisplayRendererHandle renderer);
// Removes the session's renderer, if any.
void unregister_session_renderer(std::string_view session_id);

}  // namespace torvik::display
