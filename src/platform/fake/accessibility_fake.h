#pragma once

// An in-memory accessibility facility for tests: applications by process id,
// each a given object list, or an error a process answers with; every read
// written to a call log. Installs itself on construction and restores the
// system's on destruction. Thread-safe.

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/accessibility.h"

namespace torvik::platform {

class FakeAccessibility final : public Accessibility {
 public:
  FakeAccessibility() { set_accessibility(this); }
  ~FakeAccessibility() override { set_accessibility(nullptr); }
  FakeAccessibility(const FakeAccessibility&) = delete;
  FakeAccessibility& operator=(const FakeAccessibility&) = delete;
  using Accessibility::read_applications;

  void add_application(AccessibleApplication app) {
    std::lock_guard lock(mutex_);
    const std::uint32_t pid = app.pid;
    if (app.bus_name.empty()) app.bus_name = fmt::format(":1.{}", pid);
    if (!apps_.contains(pid)) order_.push_back(pid);
    apps_[pid] = std::make_shared<const AccessibleApplication>(std::move(app));
    errors_.erase(pid);
  }
  // Drops the application of `pid` (its process ended).
  void remove_application(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    apps_.erase(pid);
    std::erase(order_, pid);
  }
  // The live state of object `path` of `pid` from now on (read_object_state
  // answers it instead of the snapshot's); nullopt: the object is gone.
  void set_object_state(std::uint32_t pid, const std::string& path,
                        std::optional<AccessibleObjectState> state) {
    std::lock_guard lock(mutex_);
    live_[{pid, path}] = std::move(state);
  }
  // The actions of object `path` of `pid`, and what do_action answers.
  void set_actions(std::uint32_t pid, const std::string& path, std::vector<std::string> names,
                   Result<bool> outcome = true) {
    std::lock_guard lock(mutex_);
    actions_.insert_or_assign(std::pair{pid, path}, Actions{std::move(names), std::move(outcome)});
  }
  // What scroll_to (`focus` false) or grab_focus (`focus` true) of object
  // `path` of `pid` answers, and the live state the object has after it
  // (when given). Unset: the toolkit answers false.
  void set_view_change(std::uint32_t pid, const std::string& path, bool focus, Result<bool> outcome,
                       std::optional<AccessibleObjectState> after = std::nullopt) {
    std::lock_guard lock(mutex_);
    view_changes_.insert_or_assign(std::tuple{pid, path, focus},
                                   ViewChange{std::move(outcome), std::move(after)});
  }
  void set_desktop_name(std::string name) {
    std::lock_guard lock(mutex_);
    desktop_name_ = std::move(name);
  }
  // Process `pid` answers every read with `error`.
  void set_error(std::uint32_t pid, Error error) {
    std::lock_guard lock(mutex_);
    errors_.insert_or_assign(pid, std::move(error));
  }
  // connect() (and every read) fails with `error`; nullopt: succeeds.
  void set_connect_error(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    connect_error_ = std::move(error);
  }
  // "connect", "read 12 40", "desktop", "state 12 /path", "actions 12 /path",
  // "action 12 /path 0", "scroll 12 /path", "focus 12 /path", ...
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Status connect() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("connect");
    if (connect_error_) return std::unexpected(*connect_error_);
    return {};
  }

  std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>> read_applications(
      const std::vector<std::uint32_t>& pids, std::chrono::milliseconds, AccessibleDetailLimits) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("read {}", fmt::join(pids, " ")));
    std::map<std::uint32_t, Result<std::shared_ptr<const AccessibleApplication>>> out;
    for (std::uint32_t pid : pids) {
      if (connect_error_) {
        out.emplace(pid, std::unexpected(*connect_error_));
      } else if (auto e = errors_.find(pid); e != errors_.end()) {
        out.emplace(pid, std::unexpected(e->second));
      } else if (auto a = apps_.find(pid); a != apps_.end()) {
        out.emplace(pid, a->second);
      } else {
        out.emplace(pid,
                    fail(ErrorCode::NotFound, fmt::format("process {} has no accessible application", pid)));
      }
    }
    return out;
  }

  Result<AccessibleDesktop> read_desktop(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("desktop");
    if (connect_error_) return std::unexpected(*connect_error_);
    return AccessibleDesktop{desktop_name_, "desktop frame", order_};
  }

  Result<AccessibleObjectState> read_object_state(const AccessibleApplication& app, std::size_t index,
                                                  std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    const AccessibleObject& o = app.objects.at(index);
    calls_.push_back(fmt::format("state {} {}", app.pid, o.path));
    if (auto live = live_.find({app.pid, o.path}); live != live_.end()) {
      if (!live->second) return fail(ErrorCode::NotFound, "unknown object");
      return *live->second;
    }
    if (!apps_.contains(app.pid)) return fail(ErrorCode::NotFound, "unknown application");
    return AccessibleObjectState{o.name, o.states, o.extents};
  }

  Result<std::vector<std::string>> action_names(const AccessibleApplication& app, std::size_t index,
                                                std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    const std::string& path = app.objects.at(index).path;
    calls_.push_back(fmt::format("actions {} {}", app.pid, path));
    auto it = actions_.find({app.pid, path});
    if (it == actions_.end()) return std::vector<std::string>{};
    return it->second.names;
  }

  Result<bool> do_action(const AccessibleApplication& app, std::size_t index, std::int32_t action,
                         std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    const std::string& path = app.objects.at(index).path;
    calls_.push_back(fmt::format("action {} {} {}", app.pid, path, action));
    auto it = actions_.find({app.pid, path});
    if (it == actions_.end()) return fail(ErrorCode::NotFound, "no such action");
    return it->second.outcome;
  }

  Result<bool> scroll_to(const AccessibleApplication& app, std::size_t index,
                         std::chrono::milliseconds) override {
    return change_view(app, index, false);
  }

  Result<bool> grab_focus(const AccessibleApplication& app, std::size_t index,
                          std::chrono::milliseconds) override {
    return change_view(app, index, true);
  }

  // Descends from object `index` through the first child whose extents (live
  // when set) hold the point.
  Result<std::vector<std::string>> objects_at_point(const AccessibleApplication& app, std::size_t index,
                                                    std::int32_t x, std::int32_t y,
                                                    std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> chain;
    auto holds = [&](std::size_t i) {
      const AccessibleObject& o = app.objects.at(i);
      std::optional<AccessibleExtents> e = o.extents;
      if (auto live = live_.find({app.pid, o.path}); live != live_.end()) {
        if (!live->second) return false;
        e = live->second->extents;
      }
      return e && x >= e->x && x < e->x + e->width && y >= e->y && y < e->y + e->height;
    };
    for (std::size_t at = index, depth = 0; depth < app.objects.size(); ++depth) {
      const auto& children = app.objects.at(at).children;
      auto next = std::find_if(children.begin(), children.end(),
                               [&](std::size_t c) { return c < app.objects.size() && holds(c); });
      if (next == children.end()) break;
      at = *next;
      chain.push_back(app.objects[at].path);
    }
    return chain;
  }

 private:
  Result<bool> change_view(const AccessibleApplication& app, std::size_t index, bool focus) {
    std::lock_guard lock(mutex_);
    const std::string& path = app.objects.at(index).path;
    calls_.push_back(fmt::format("{} {} {}", focus ? "focus" : "scroll", app.pid, path));
    auto it = view_changes_.find({app.pid, path, focus});
    if (it == view_changes_.end()) return false;
    if (it->second.after) live_[{app.pid, path}] = it->second.after;
    return it->second.outcome;
  }

  struct ViewChange {
    Result<bool> outcome;
    std::optional<AccessibleObjectState> after;
  };
  struct Actions {
    std::vector<std::string> names;
    Result<bool> outcome;
  };
  std::mutex mutex_;
  std::vector<std::uint32_t> order_;
  std::string desktop_name_ = "main";
  std::map<std::pair<std::uint32_t, std::string>, std::optional<AccessibleObjectState>> live_;
  std::map<std::pair<std::uint32_t, std::string>, Actions> actions_;
  std::map<std::tuple<std::uint32_t, std::string, bool>, ViewChange> view_changes_;
  std::map<std::uint32_t, std::shared_ptr<const AccessibleApplication>> apps_;
  std::map<std::uint32_t, Error> errors_;
  std::optional<Error> connect_error_;
  std::vector<std::string> calls_;
};

}  // namespace torvik::platform
