#pragma once

// The desktop state manager: the relevant top-level windows, each analysed
// into a WindowAnalysis, the foreground window and element totals. The last
// state is reused for 5 seconds; analyses are also kept per window in an
// application cache. The element index "[N]" of the action tools counts the
// interactive elements of the state's windows, window after window.
//
// One manager per process (get_desktop_manager); its operations may be
// called from several threads at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "uia/element.h"
#include "uia/window_analysis.h"
#include "utils/result.h"

namespace torvik::uia {

struct TopLevelWindow {
  WindowHandle hwnd = 0;
  std::string title;  // the display title
  std::string class_name;
  std::string process_name;  // without ".exe"; "Unknown" when it cannot be read
  std::uint32_t process_id = 0;
  bool is_browser = false;
  WindowState state = WindowState::Normal;
};

struct DesktopState {
  std::vector<WindowAnalysis> windows;  // in stacking order, topmost first
  std::string language;
  std::optional<WindowAnalysis> active_window;
  std::optional<std::string> focused_text;  // never filled by the scan
  std::uint64_t total_interactive = 0;
  std::uint64_t total_text = 0;
};

struct AppCacheEntry {
  WindowAnalysis analysis;
  std::chrono::steady_clock::time_point timestamp;
  std::uint32_t use_count = 0;
};

struct CachedDesktopState {
  std::optional<DesktopState> state;
  std::chrono::steady_clock::time_point timestamp;
  bool valid = false;
};

class SmartDesktopManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using ProcessNameLookup = std::function<Result<std::string>(std::uint32_t pid)>;

  SmartDesktopManager();

  // The cached state while younger than cache_time_ms, else a new scan.
  DesktopState get_desktop_state();
  // Empties the cached state and the application cache.
  void clear_all_caches();
  // The accepted top-level windows in stacking order.
  std::vector<TopLevelWindow> enumerate_top_level_windows();
  // Appends `hwnd` to `out` when it passes the filters; always true.
  bool collect_top_level_window(WindowHandle hwnd, std::vector<TopLevelWindow>& out);

  // Copy of the application cache (for inspection).
  std::map<WindowHandle, AppCacheEntry> app_cache_entries();
  // Test seams: the monotonic clock and the process name lookup.
  void set_clock(Clock clock);
  void set_process_name_lookup(ProcessNameLookup lookup);

  WindowClassFilter class_filter;
  std::vector<std::string> excluded_classes;
  std::vector<std::string> excluded_titles;
  std::vector<std::string> browser_processes;
  std::string language;
  std::uint64_t cache_time_ms = 5000;

 private:
  std::string display_title(const std::string& title, const std::string& process_name) const;

  Clock clock_;
  ProcessNameLookup process_name_;
  std::mutex app_cache_mutex_;
  std::map<WindowHandle, AppCacheEntry> app_cache_;
  std::mutex state_cache_mutex_;
  CachedDesktopState state_cache_;
};

// The process-wide manager, created on first use.
std::shared_ptr<SmartDesktopManager> get_desktop_manager();

// Brings `hwnd` to the foreground: an iconic window is restored first (then
// 200 ms), the window manager is asked to activate it (then 100 ms). Never
// fails.
void activate_window(WindowHandle hwnd);

}  // namespace torvik::uia
