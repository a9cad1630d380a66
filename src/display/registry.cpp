#include "display/registry.h"

#include <utility>

#include "display/console_renderer.h"

namespace torvik::display {
namespace {

struct ProcessRegistry {
  std::shared_mutex mutex;
  DisplayRendererHandle renderer = std::make_shared<ConsoleRenderer>();
};

ProcessRegistry& process_registry() {
  static ProcessRegistry registry;
  return registry;
}

struct SessionRegistry {
  std::shared_mutex mutex;
  SessionRendererMap renderers;
};

SessionRegistry& session_registry() {
  static SessionRegistry registry;
  return registry;
}

}  // namespace

DisplayRendererHandle current_display_renderer() {
  auto& r = process_registry();
  std::shared_lock lock(r.mutex);
  return r.renderer;
}

void set_display_renderer(DisplayRendererHandle renderer) {
  auto& r = process_registry();
  DisplayRendererHandle old;
  {
    std::unique_lock lock(r.mutex);
    old = std::exchange(r.renderer, std::move(renderer));
  }
  // `old` is released here, outside the lock: its destructor may print.
}

void display_print_line(std::string text) { current_display_renderer()->render_line(text); }

void display_print(std::string text) { current_display_renderer()->render_text(text); }

DisplayRendererHandle renderer_for_session(std::optional<std::string_view> session_id) {
  if (session_id) {
    auto& r = session_registry();
    std::shared_lock lock(r.mutex);
    auto it = r.renderers.find(*session_id);
    if (it != r.renderers.end()) return it->second;
  }
  return current_display_renderer();
}

LockedSessionRenderers lock_session_renderers() {
  auto& r = session_registry();
  return LockedSessionRenderers(std::unique_lock(r.mutex), r.renderers);
}

void register_session_renderer(std::string session_id, DisplayRendererHandle renderer) {
  DisplayRendererHandle old;
  {
    auto locked = lock_session_renderers();
    DisplayRendererHandle& slot = (*locked)[std::move(session_id)];
    old = std::exchange(slot, std::move(renderer));
  }
}

void unregister_session_renderer(std::string_view session_id) {
  DisplayRendererHandle old;
  {
    auto locked = lock_session_renderers();
    auto it = locked->find(session_id);
    if (it == locked->end()) return;
    old = std::move(it->second);
    locked->erase(it);
  }
}

}  // namespace torvik::display
