#pragma once

// windows-state: one call collects one kind of system or desktop state (a
// StateType), renders it as a Markdown report and answers with it. The last
// result of each kind is kept for a short time (5000 ms unless the call says
// otherwise) and repeated calls are answered from that cache.
//
// The collectors of the machine's kinds are in system_state.h, those of the
// desktop and UI kinds in desktop_state.h.
//
// Thread safety: calls may overlap; the cache has one lock, held only to
// look up or store, never during a collection.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/tool.h"
#include "tools/windows/pacing.h"
#include "uia/desktop_manager.h"
#include "uia/ui_engine.h"

namespace torvik::tools::windows {

enum class StateType : std::uint8_t {
  Desktop,
  ActiveWindow,
  CursorPosition,
  RunningProcesses,
  SystemMetrics,
  ClipboardContent,
  NetworkStatus,
  SystemResources,
  UIElements,
  FocusedElement,
  UIElementTree,
  InteractiveElements,
  AccessibilityInfo,
  Enhanced,
  Performance,
  InputMethod,
  DisplayInfo,
};

// "Desktop", "ActiveWindow", ... (report headers and cache keys).
std::string_view display_name(StateType type);

// The kind of a parameter value ("desktop", "ui_element_tree", ...),
// compared exactly; Desktop for any other text.
StateType state_type_from_parameter(std::string_view value);

// The result of one collection. `data` has no defined order.
struct SystemState {
  std::optional<std::string> error;
  std::unordered_map<std::string, std::string> data;
  std::chrono::system_clock::time_point timestamp;
  bool success = true;
  StateType state_type = StateType::Desktop;
};

struct CollectOptions {
  std::uint64_t cache_duration_ms = 5000;  // 0: the cache is neither read nor written
  bool detailed = true;
};

// "SystemTime { intervals: N }": N hundred-nanosecond intervals since
// 1 January 1601 UTC.
std::string format_system_time(std::chrono::system_clock::time_point time);

// The Markdown report of a state (header, error or data lines, the desktop
// layout for Desktop, the collection time).
std::string render_state_report(const SystemState& state);

class WindowsStateTool final : public Tool {
 public:
  struct Options {
    // The monotonic clock of the cache.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
      return std::chrono::steady_clock::now();
    };
    // The wall clock of the collection times.
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
      return std::chrono::system_clock::now();
    };
    // The pause between the two processor-time samples of the load figure.
    Sleeper sleep = thread_sleeper();
    // The address the network check pings.
    std::string ping_target = "8.8.8.8";
    // The desktop snapshot (default: the shared desktop manager's).
    std::function<Result<uia::DesktopState>()> desktop_state;
    // The desktop folder (default: the platform's).
    std::function<Result<std::filesystem::path>()> desktop_folder;
    // The UI engine (default: the shared one).
    std::function<Result<std::shared_ptr<uia::UiEngine>>()> ui_engine;
  };

  WindowsStateTool();
  explicit WindowsStateTool(Options options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;

  // The cached entry to the collectors: a fresh enough cached state of the
  // kind, else the collector's (stored unless the duration is 0). A
  // collector's error is passed on and nothing is cached.
  Result<SystemState> collect_system_state(StateType type, const CollectOptions& options) const;

  // Runs the collector of `type` without the cache.
  Result<SystemState> collect(StateType type, const CollectOptions& options) const;

  const Options& options() const { return options_; }
  // A new state of `type` stamped with the wall clock now.
  SystemState new_state(StateType type) const;

 private:
  struct CacheEntry {
    SystemState state;
    std::chrono::steady_clock::time_point stored;
  };

  Options options_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, CacheEntry, std::less<>> cache_;
};

std::shared_ptr<WindowsStateTool> create_windows_state_tool(WindowsStateTool::Options options = {});

}  // namespace torvik::tools::windows
