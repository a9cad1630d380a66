#pragma once

// The client side of the window shell's test hook: starts a program that runs
// the shell (the probe) in a desktop session with the hook variable naming a
// socket of ours, accepts its connection and runs scripts in its pages.
// Every wait has a deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/desktop_session.h"
#include "utils/result.h"

namespace torvik::testing {

// A program running the window shell, connected through the test hook.
class ShellProbe {
 public:
  // Starts `program` with `args` in `session` with the hook socket under
  // `folder` and waits (60 s at most) for its connection.
  static Result<std::unique_ptr<ShellProbe>> start(DesktopSession& session,
                                                   const std::filesystem::path& folder,
                                                   const std::string& program,
                                                   const std::vector<std::string>& args = {});
  ~ShellProbe();
  ShellProbe(const ShellProbe&) = delete;
  ShellProbe& operator=(const ShellProbe&) = delete;

  // Runs `script` (an expression, awaited when a promise) in `window`'s page;
  // the hook's answer, {"ok":true,"value":...} or {"ok":false,"error":...}.
  nlohmann::json run(std::string_view window, std::string_view script);
  // The value of `script` (null when the hook reports an error).
  nlohmann::json value(std::string_view window, std::string_view script);
  // Polls `script` until its value equals `expected` (60 s at most).
  bool wait_value(std::string_view window, std::string_view script, const nlohmann::json& expected);

  // The content-security-policy violations `window`'s page has reported
  // ("<directive> <blocked address>" each): those its reporting buffer kept
  // from before the first call, and every one from the first call on (the
  // first call starts listening). Null when the hook reports an error.
  nlohmann::json csp_violations(std::string_view window);

  LineQueue& lines() { return *lines_; }
  platform::ChildProcess& child() { return *child_; }

 private:
  ShellProbe() = default;
  std::optional<std::string> read_line();

  platform::UniqueFd listener_;
  platform::UniqueFd connection_;
  std::optional<platform::ChildProcess> child_;
  std::unique_ptr<LineQueue> lines_;
  std::string buffer_;
  std::uint64_t last_request_id_ = 0;
};

}  // namespace torvik::testing
