#pragma once

// An in-memory accessibility facility for tests: applications by process id,
// each a given object list, or an error a process answers with; every read
// written to a call log. Installs itself on construction and restores the
// system's on destruction. Thread-safe.

#include <map>
#include <mutex>
#include <string>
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
    apps_[pid] = std::make_shared<const AccessibleApplication>(std::move(app));
    errors_.erase(pid);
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
  // "connect", "read 12 40", ...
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

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<const AccessibleApplication>> apps_;
  std::map<std::uint32_t, Error> errors_;
  std::optional<Error> connect_error_;
  std::vector<std::string> calls_;
};

}  // namespace torvik::platform
