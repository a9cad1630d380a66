#pragma once

// A desktop without a display for the waiting and batch tests: the fake
// screen (1920 x 1080), input device and window system, and an accessible
// "Editor" window (pid 77) holding an entry field and a push button, found
// by a finder over a UI engine of its own. Pauses are recorded and move the
// test clock; they never wait.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/accessibility_fake.h"
#include "platform/fake/input_fake.h"
#include "platform/fake/screen_fake.h"
#include "platform/fake/window_system_fake.h"
#include "tools/windows/pacing.h"
#include "tools/windows/window_policy.h"
#include "tools/windows/windows_click.h"
#include "uia/desktop_manager.h"
#include "uia/element_finder.h"

namespace torvik::tools::windows::testing {

inline constexpr std::uint64_t kShownEnabled =
    (1ull << platform::kStateShowing) | (1ull << platform::kStateEnabled) |
    (1ull << platform::kStateSensitive) | (1ull << platform::kStateFocusable);

struct ElementDesk {
  platform::FakeScreen screen{1920, 1080, {platform::MonitorInfo{"A", {0, 0, 1920, 1080}, true}}};
  platform::FakeInputDevice input;
  platform::FakeWindowSystem ws;
  platform::FakeAccessibility a11y;
  std::shared_ptr<uia::UiEngine> engine = std::make_shared<uia::UiEngine>(uia::UiaClient{}, false);
  std::shared_ptr<uia::ElementFinder> finder = uia::new_element_finder(engine, nullptr);
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  WindowHandle editor = 0;

  // `name_value`: the entry field's value (nullopt: none).
  explicit ElementDesk(std::optional<std::string> name_value = std::string("Ann")) {
    editor = ws.add(platform::FakeWindow{"Editor", "Editor.App", 77, {0, 0, 1000, 800}});
    platform::AccessibleApplication app;
    app.pid = 77;
    app.toolkit = "gtk";
    platform::AccessibleObject frame;
    frame.path = "/org/a11y/atspi/accessible/1";
    frame.role = "frame";
    frame.name = "Editor";
    frame.states = kShownEnabled;
    frame.extents = platform::AccessibleExtents{0, 0, 1000, 800};
    frame.children = {1, 2};
    platform::AccessibleObject entry;
    entry.path = "/org/a11y/atspi/accessible/2";
    entry.role = "text";
    entry.name = "Name";
    entry.states = kShownEnabled;
    entry.extents = platform::AccessibleExtents{100, 200, 200, 30};
    if (name_value) entry.text = *name_value;
    platform::AccessibleObject button;
    button.path = "/org/a11y/atspi/accessible/3";
    button.role = "push button";
    button.name = "保存";
    button.states = kShownEnabled;
    button.extents = platform::AccessibleExtents{100, 100, 80, 30};
    app.objects = {frame, entry, button};
    app.top_levels = {0};
    a11y.add_application(app);
    a11y.set_actions(77, button.path, {"click"});
    engine->set_runtime_id_timing(std::chrono::milliseconds(1), std::chrono::milliseconds(3));
    uia::get_desktop_manager()->set_process_name_lookup(lookup());
    uia::get_desktop_manager()->clear_all_caches();
  }
  ~ElementDesk() {
    uia::get_desktop_manager()->set_process_name_lookup(nullptr);
    uia::get_desktop_manager()->clear_all_caches();
  }
  ElementDesk(const ElementDesk&) = delete;
  ElementDesk& operator=(const ElementDesk&) = delete;

  static ProcessNameLookup lookup() {
    return [](std::uint32_t pid) -> Result<std::string> {
      if (pid == 77) return std::string("editor");
      return fail(ErrorCode::NotFound, "no such process");
    };
  }
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      sleeps.push_back(d);
      now += d;
    };
  }
  SteadyClock clock() {
    return [this] {
      std::lock_guard lock(mutex);
      return now;
    };
  }
  std::chrono::milliseconds slept() {
    std::lock_guard lock(mutex);
    std::chrono::milliseconds total{0};
    for (auto d : sleeps) total += d;
    return total;
  }
  std::shared_ptr<WindowsClickTool> click_tool() {
    ClickToolOptions options;
    options.policy.process_name = lookup();
    options.debug = false;
    options.sleep = sleeper();
    options.clock = clock();
    return std::make_shared<WindowsClickTool>(engine, finder, std::move(options));
  }
};

}  // namespace torvik::tools::windows::testing
