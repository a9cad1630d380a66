#pragma once

// An in-memory window system for tests: windows with given properties in a
// stacking list (topmost first), every changing call applied to them and
// written to a call log. Installs itself on construction and restores the
// system's on destruction. Thread-safe.

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/window_system.h"

namespace torvik::platform {

struct FakeWindow {
  std::string title;
  std::string class_name;
  std::uint32_t pid = 0;
  WindowRect rect;
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool shell = false;  // a desktop or dock window
  bool popup = false;  // unmanaged: a menu, dropdown or tooltip
};

class FakeWindowSystem final : public WindowSystem {
 public:
  static constexpr WindowHandle kDesktop = 1;

  FakeWindowSystem() { set_window_system(this); }
  ~FakeWindowSystem() override { set_window_system(nullptr); }
  FakeWindowSystem(const FakeWindowSystem&) = delete;
  FakeWindowSystem& operator=(const FakeWindowSystem&) = delete;

  // Adds a window below the existing ones and returns its handle.
  WindowHandle add(FakeWindow window) {
    std::lock_guard lock(mutex_);
    WindowHandle handle = next_++;
    windows_[handle] = std::move(window);
    order_.push_back(handle);
    return handle;
  }
  // Adds a child window of `parent` (not a top-level window) and returns its
  // handle.
  WindowHandle add_child(WindowHandle parent, FakeWindow window) {
    std::lock_guard lock(mutex_);
    WindowHandle handle = next_++;
    windows_[handle] = std::move(window);
    children_[parent].push_back(handle);
    return handle;
  }
  FakeWindow window(WindowHandle handle) {
    std::lock_guard lock(mutex_);
    return windows_.at(handle);
  }
  // "minimize 3", "activate 2", "move 2 0 0 100 100", ...
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::vector<WindowHandle> list_windows() override {
    std::lock_guard lock(mutex_);
    return order_;
  }
  std::string window_title(WindowHandle w) override { return get(w, &FakeWindow::title); }
  std::string window_class(WindowHandle w) override { return get(w, &FakeWindow::class_name); }
  std::optional<std::uint32_t> window_pid(WindowHandle w) override {
    std::uint32_t pid = get(w, &FakeWindow::pid);
    if (pid == 0) return std::nullopt;
    return pid;
  }
  Result<WindowRect> window_rect(WindowHandle w) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w);
    if (it == windows_.end()) return fail(ErrorCode::NotFound, "BadWindow (invalid Window parameter)");
    return it->second.rect;
  }
  bool is_visible(WindowHandle w) override { return get(w, &FakeWindow::visible); }
  bool is_minimized(WindowHandle w) override { return get(w, &FakeWindow::minimized); }
  bool is_maximized(WindowHandle w) override { return get(w, &FakeWindow::maximized); }

  std::optional<WindowHandle> foreground_window() override {
    std::lock_guard lock(mutex_);
    if (order_.empty()) return std::nullopt;
    return order_.front();
  }
  Status activate(WindowHandle w) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("activate {}", w));
    auto it = windows_.find(w);
    if (it == windows_.end()) return fail(ErrorCode::NotFound, "BadWindow (invalid Window parameter)");
    it->second.minimized = false;
    order_.erase(std::find(order_.begin(), order_.end(), w));
    order_.insert(order_.begin(), w);
    return {};
  }
  Status show(WindowHandle w, ShowCommand command) override {
    static constexpr const char* kNames[] = {"minimize", "maximize", "restore", "hide", "show"};
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("{} {}", kNames[static_cast<int>(command)], w));
    auto it = windows_.find(w);
    if (it == windows_.end()) return fail(ErrorCode::NotFound, "BadWindow (invalid Window parameter)");
    FakeWindow& fw = it->second;
    switch (command) {
      case ShowCommand::Minimize:
        fw.minimized = true;
        break;
      case ShowCommand::Maximize:
        fw.minimized = false;
        fw.maximized = true;
        break;
      case ShowCommand::Restore:
        if (fw.minimized) {
          fw.minimized = false;
        } else {
          fw.maximized = false;
        }
        break;
      case ShowCommand::Hide:
        fw.visible = false;
        break;
      case ShowCommand::Show:
        fw.visible = true;
        break;
    }
    return {};
  }
  Status move_resize(WindowHandle w, const WindowRect& r) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("move {} {} {} {} {}", w, r.left, r.top, r.right, r.bottom));
    auto it = windows_.find(w);
    if (it == windows_.end()) return fail(ErrorCode::NotFound, "BadWindow (invalid Window parameter)");
    it->second.rect = r;
    return {};
  }
  Status close(WindowHandle w) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("close {}", w));
    if (windows_.erase(w) == 0) return fail(ErrorCode::NotFound, "BadWindow (invalid Window parameter)");
    order_.erase(std::find(order_.begin(), order_.end(), w));
    return {};
  }
  WindowHandle window_from_point(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    for (WindowHandle w : order_) {
      const FakeWindow& fw = windows_.at(w);
      if (fw.visible && !fw.minimized && x >= fw.rect.left && x < fw.rect.right && y >= fw.rect.top &&
          y < fw.rect.bottom) {
        return w;
      }
    }
    return kDesktop;
  }
  std::optional<WindowHandle> find_by_title(std::string_view title) override {
    return find([&](const FakeWindow& fw) { return fw.title == title; });
  }
  std::optional<WindowHandle> find_by_class(std::string_view class_name) override {
    return find([&](const FakeWindow& fw) { return fw.class_name == class_name; });
  }
  std::vector<WindowHandle> child_windows(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    std::vector<WindowHandle> out;
    collect_children(window, out);
    return out;
  }
  // The deepest child window holding the point, a later child above an
  // earlier one.
  std::optional<WindowRect> inner_window_at(WindowHandle window, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    std::optional<WindowRect> deepest;
    for (int depth = 0; depth < 64; ++depth) {
      auto kids = children_.find(window);
      if (kids == children_.end()) break;
      auto above = std::find_if(kids->second.rbegin(), kids->second.rend(), [&](WindowHandle c) {
        const WindowRect& r = windows_.at(c).rect;
        return windows_.at(c).visible && x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      });
      if (above == kids->second.rend()) break;
      window = *above;
      deepest = windows_.at(window).rect;
    }
    return deepest;
  }
  WindowHandle desktop_window() override { return kDesktop; }
  std::optional<WindowHandle> shell_window() override {
    return find([](const FakeWindow& fw) { return fw.shell; });
  }
  bool is_shell_window(WindowHandle w) override { return get(w, &FakeWindow::shell); }
  bool is_popup(WindowHandle w) override { return get(w, &FakeWindow::popup); }
  bool wait_until_minimized(WindowHandle w, std::chrono::milliseconds /*timeout*/) override {
    return get(w, &FakeWindow::minimized);
  }

 private:
  template <class T>
  T get(WindowHandle w, T FakeWindow::*field) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w);
    return it == windows_.end() ? T{} : it->second.*field;
  }
  void collect_children(WindowHandle window, std::vector<WindowHandle>& out) {
    auto it = children_.find(window);
    if (it == children_.end()) return;
    for (WindowHandle child : it->second) {
      out.push_back(child);
      collect_children(child, out);
    }
  }
  template <class Pred>
  std::optional<WindowHandle> find(Pred pred) {
    std::lock_guard lock(mutex_);
    for (WindowHandle w : order_) {
      if (pred(windows_.at(w))) return w;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::map<WindowHandle, FakeWindow> windows_;
  std::vector<WindowHandle> order_;
  std::map<WindowHandle, std::vector<WindowHandle>> children_;
  std::vector<std::string> calls_;
  WindowHandle next_ = 100;
};

}  // namespace torvik::platform
