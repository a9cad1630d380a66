#pragma once

// windows-shortcut: runs named shortcuts of the catalogue instead of raw key
// texts. It looks a name up (built-in table, then the application's list or
// the custom shortcuts), pauses its pre-delay, sends the keys through the key
// engine, checks for a visible effect of a few well-known shortcuts, keeps
// per-name statistics and reports. It also runs named sequences, lists the
// built-in shortcuts, prints the statistics and takes custom shortcuts that
// last as long as the tool.
//
// Thread safety: calls may overlap; the custom shortcuts and the statistics
// each have a lock of their own, held only to look up, insert or update.
// Pauses end early when the call is stopped (the call then ends Aborted).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/tool.h"
#include "tools/windows/pacing.h"
#include "tools/windows/shortcut_catalogue.h"
#include "uia/element_finder.h"

namespace torvik::tools::windows {

struct ShortcutStats {
  std::uint32_t execution_count = 0;
  std::uint32_t failure_count = 0;
  float average_duration_ms = 0.0f;
};

class WindowsShortcutTool final : public Tool {
 public:
  // Sends one key text; the key engine's error when nothing could be sent.
  using KeySender = std::function<Status(std::string_view keys)>;
  // One verification search: the element found, none, or the search's error.
  using ElementSearch = std::function<Result<std::optional<uia::ElementWrapper>>(const uia::ElementQuery&)>;
  using LinePrinter = std::function<void(std::string)>;

  struct Options {
    KeySender send_keys;
    ElementSearch search;              // none: every verification search finds nothing
    Sleeper sleep = thread_sleeper();  // cut into slices that end at the call's stop
    SteadyClock clock = steady_clock_now();
    LinePrinter print_line;  // none: the display's line output
  };

  explicit WindowsShortcutTool(Options options);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;

  // Runs shortcut `name` (with the application's list when `application`
  // is given): the success text, or the failure text as an error
  // (InvalidArgument for a lookup failure, Io for a send failure, Aborted
  // when stopped).
  Result<std::string> run_shortcut(std::string_view name, const std::optional<std::string>& application,
                                   const std::stop_token& stop) const;

  void record_shortcut_execution(const std::string& name, bool succeeded,
                                 std::chrono::steady_clock::duration duration) const;

  std::optional<ShortcutStats> stats_of(const std::string& name) const;
  const ShortcutCatalogue& catalogue() const { return catalogue_; }

 private:
  Result<ToolResult> add_custom(const json::Json& params) const;
  Result<ToolResult> run_sequence(const std::string& name, const std::stop_token& stop) const;
  ToolResult listing() const;
  ToolResult statistics() const;
  std::optional<ShortcutDefinition> custom_shortcut(const std::string& name) const;
  // Sends the definition's keys up to max_attempts times; the number of
  // successful sends. Each failed attempt's error goes to `on_failure`.
  Result<std::uint32_t> send_attempts(
      const ShortcutDefinition& definition, const std::stop_token& stop,
      const std::function<void(std::uint32_t, const Error&)>& on_failure) const;
  std::string verification(const std::string& name) const;

  Options options_;
  ShortcutCatalogue catalogue_;
  mutable std::mutex custom_mutex_;
  mutable std::unordered_map<std::string, ShortcutDefinition> custom_shortcuts_;
  mutable std::mutex stats_mutex_;
  mutable std::unordered_map<std::string, ShortcutStats> execution_stats_;
};

// The tool over the shared UI engine, an element finder for the
// verification searches and a key engine of its own. Fails ("UIAutomation
// required") when the shared engine cannot be had.
Result<std::shared_ptr<WindowsShortcutTool>> create_windows_shortcut_tool();

}  // namespace torvik::tools::windows
