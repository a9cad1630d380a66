#include "uia/desktop_manager.h"

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/accessibility.h"
#include "platform/window_helpers.h"
#include "platform/window_system.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::uia {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "torvik::tools::categories::windows::smart_state_manager";
constexpr std::string_view kSingletonTarget = "torvik::tools::categories::windows::singleton_manager";

using AppResult = Result<std::shared_ptr<const platform::AccessibleApplication>>;

std::string without_exe(std::string name) {
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool contains_any(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

SmartDesktopManager::SmartDesktopManager()
    : class_filter(new_window_class_filter()),
      excluded_classes{"Progman",
                       "Shell_TrayWnd",
                       "WorkerW",
                       "DV2ControlHost",
                       "TaskManagerWindow",
                       "NotificationAreaClass",
                       "Shell_SecondaryTrayWnd"},
      excluded_titles{"Recording toolbar", "Program Manager", "Windows Input Experience"},
      browser_processes{"chrome.exe", "firefox.exe", "msedge.exe", "opera.exe", "brave.exe"},
      language("English (United States)"),
      clock_([] { return std::chrono::steady_clock::now(); }),
      process_name_([](std::uint32_t pid) { return platform::get_process_name(pid); }) {}

void SmartDesktopManager::set_clock(Clock clock) { clock_ = std::move(clock); }

void SmartDesktopManager::set_process_name_lookup(ProcessNameLookup lookup) {
  process_name_ = std::move(lookup);
}

std::map<WindowHandle, AppCacheEntry> SmartDesktopManager::app_cache_entries() {
  std::lock_guard lock(app_cache_mutex_);
  return app_cache_;
}

DesktopState SmartDesktopManager::get_desktop_state() {
  {
    std::lock_guard lock(state_cache_mutex_);
    if (state_cache_.state && state_cache_.valid) {
      const auto age =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - state_cache_.timestamp);
      if (age.count() >= 0 && static_cast<std::uint64_t>(age.count()) < cache_time_ms) {
        log::debug(kTarget, "📦 使用缓存的桌面状态 ({}ms前)", age.count());
        return *state_cache_.state;
      }
    }
  }
  log::debug(kTarget, "🔄 缓存已过期或无效，重新扫描桌面状态");
  const std::vector<TopLevelWindow> windows = enumerate_top_level_windows();

  // Each application is read once, all of them together; the windows are
  // then analysed in parallel and joined in window order.
  std::vector<std::uint32_t> pids;
  for (const TopLevelWindow& w : windows) {
    if (w.process_id != 0) pids.push_back(w.process_id);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::map<std::uint32_t, AppResult> apps;
  // Without a connection every window goes straight to its child windows.
  std::optional<Error> unavailable;
  if (!windows.empty()) {
    auto client = new_uia_client();
    if (!client) {
      unavailable = client.error();
    } else if (!pids.empty()) {
      apps = platform::accessibility().read_applications(pids, kAccessibleReadLimit, tree_detail_limits());
    }
  }

  std::vector<std::future<std::optional<WindowAnalysis>>> tasks;
  tasks.reserve(windows.size());
  for (const TopLevelWindow& w : windows) {
    auto app = apps.find(w.process_id);
    const AppResult* prefetched = app == apps.end() ? nullptr : &app->second;
    const Error* client_error = unavailable ? &*unavailable : nullptr;
    tasks.push_back(std::async(std::launch::async, [w, prefetched, client_error] {
      return analyze_window_task(w.hwnd, w.title, w.is_browser, new_window_class_filter(), prefetched,
                                 client_error);
    }));
  }
  DesktopState state;
  state.language = language;
  for (auto& task : tasks) {
    std::optional<WindowAnalysis> analysis;
    try {
      analysis = task.get();
    } catch (const std::exception& e) {
      log::warn(kTarget, "❌ 分析窗口失败: {}", e.what());
    }
    if (analysis) state.windows.push_back(std::move(*analysis));
  }
  if (auto foreground = platform::window_system().foreground_window()) {
    for (const WindowAnalysis& w : state.windows) {
      if (w.hwnd == *foreground) {
        state.active_window = w;
        break;
      }
    }
  }
  for (const WindowAnalysis& w : state.windows) {
    state.total_interactive += w.interactive_elements.size();
    state.total_text += w.text_elements.size();
  }
  {
    std::lock_guard lock(app_cache_mutex_);
    const auto now = clock_();
    for (const WindowAnalysis& w : state.windows) {
      std::uint32_t use_count = 0;
      if (auto old = app_cache_.find(w.hwnd); old != app_cache_.end()) use_count = old->second.use_count;
      app_cache_.insert_or_assign(w.hwnd, AppCacheEntry{w, now, use_count});
    }
    std::erase_if(app_cache_, [&](const auto& item) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - item.second.timestamp).count();
      return age >= 300 && !(age < 600 && item.second.use_count > 5);
    });
    log::debug(kTarget, "📊 应用缓存更新: {} 个条目", app_cache_.size());
  }
  {
    std::lock_guard lock(state_cache_mutex_);
    state_cache_.state = state;
    state_cache_.timestamp = clock_();
    state_cache_.valid = true;
  }
  log::debug(kTarget, "💾 桌面状态已缓存");
  return state;
}

void SmartDesktopManager::clear_all_caches() {
  {
    std::lock_guard lock(state_cache_mutex_);
    state_cache_.state.reset();
  }
  {
    std::lock_guard lock(app_cache_mutex_);
    app_cache_.clear();
  }
  log::debug(kTarget, "🧹 所有缓存已清空");
}

std::vector<TopLevelWindow> SmartDesktopManager::enumerate_top_level_windows() {
  std::vector<TopLevelWindow> out;
  for (WindowHandle hwnd : platform::window_system().list_windows()) collect_top_level_window(hwnd, out);
  return out;
}

bool SmartDesktopManager::collect_top_level_window(WindowHandle hwnd, std::vector<TopLevelWindow>& out) {
  platform::WindowSystem& ws = platform::window_system();
  if (!ws.is_visible(hwnd)) return true;
  const std::string title = platform::get_window_text(hwnd);
  const std::string class_name = platform::get_window_class_name(hwnd);
  if (class_name == "Windows.UI.Core.CoreWindow") {
    log::debug(kTarget, "skip inner UWP CoreWindow: hwnd={} title={} class_name={}",
               static_cast<std::int64_t>(hwnd), title, class_name);
    return true;
  }
  if (contains_any(class_name, excluded_classes) || contains_any(title, excluded_titles)) return true;
  // The desktop's own windows (desktop and dock types) are the shell.
  if (ws.is_shell_window(hwnd)) return true;
  WindowState state = WindowState::Normal;
  if (ws.is_minimized(hwnd)) {
    state = WindowState::Minimized;
  } else if (ws.is_maximized(hwnd)) {
    state = WindowState::Maximized;
  }
  auto rect = ws.window_rect(hwnd);
  if (!rect) return true;
  log::debug(kTarget, "title: {} {}.{}.{}.{} {}", title, rect->left, rect->top, rect->right, rect->bottom,
             to_string(state));
  const std::int64_t width = static_cast<std::int64_t>(rect->right) - rect->left;
  const std::int64_t height = static_cast<std::int64_t>(rect->bottom) - rect->top;
  if (height < 5 || width < 5 || width * height < 50) return true;
  const bool keep = title.find("计算器") != std::string::npos ||
                    title.find("Calculator") != std::string::npos ||
                    class_name.find("ApplicationFrameWindow") != std::string::npos ||
                    class_name.find("Calculator") != std::string::npos ||
                    class_name.find("Windows.UI.Core.CoreWindow") != std::string::npos ||
                    state != WindowState::Normal || (width >= 50 && height >= 50 && width * height >= 1000);
  if (!keep) return true;
  TopLevelWindow w;
  w.hwnd = hwnd;
  w.class_name = class_name;
  w.state = state;
  w.process_id = ws.window_pid(hwnd).value_or(0);
  auto name = process_name_(w.process_id);
  w.process_name = name ? *name : "Unknown";
  const std::string lower = text::to_lower(w.process_name);
  for (const std::string& browser : browser_processes) {
    if (lower.find(without_exe(text::to_lower(browser))) != std::string::npos) {
      w.is_browser = true;
      break;
    }
  }
  w.title = display_title(title, w.process_name);
  out.push_back(std::move(w));
  return true;
}

std::string SmartDesktopManager::display_title(const std::string& title,
                                               const std::string& process_name) const {
  const std::string process = text::to_lower(process_name);
  const bool calculator = process == "calculator" || process == "calculatorapp";
  if (!text::is_blank(title)) {
    if (title.find("ApplicationFrameHost") != std::string::npos && calculator) return "计算器 - Calculator";
    return title;
  }
  if (calculator) return "计算器 - Calculator";
  if (process == "notepad") return "记事本 - Notepad";
  if (process == "explorer") return "文件资源管理器 - File Explorer";
  if (process == "chrome") return "Google Chrome";
  if (process == "firefox") return "Mozilla Firefox";
  if (process == "msedge") return "Microsoft Edge";
  return "Untitled - " + process_name;
}

std::shared_ptr<SmartDesktopManager> get_desktop_manager() {
  static std::mutex mutex;
  static std::shared_ptr<SmartDesktopManager> manager;
  std::lock_guard lock(mutex);
  if (!manager) {
    log::info(kSingletonTarget, "🔧 初始化全局SmartDesktopManager单例...");
    manager = std::make_shared<SmartDesktopManager>();
  }
  return manager;
}

void activate_window(WindowHandle hwnd) {
  platform::WindowSystem& ws = platform::window_system();
  if (ws.foreground_window() == hwnd) {
    log::debug(kTarget, "窗口已经在前台，无需切换");
    return;
  }
  log::debug(kTarget, "切换窗口到前台: hwnd={}", static_cast<std::int64_t>(hwnd));
  if (ws.is_minimized(hwnd)) {
    (void)ws.show(hwnd, platform::ShowCommand::Restore);
    std::this_thread::sleep_for(200ms);
  }
  // A refused switch ends silently after the wait.
  (void)ws.activate(hwnd);
  std::this_thread::sleep_for(100ms);
}

}  // namespace torvik::uia
