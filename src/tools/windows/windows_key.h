#pragma once

// windows-key: presses a key combination ("ctrl+c", "alt+tab", "f5") in the
// window that has the focus and answers with a line about its expected
// effect. The tool object is also the key-combination engine that the other
// windows-* tools use: the clipboard's paste, the batch's key steps and the
// shortcuts create a WindowsKeyTool of their own and call
// execute_key_combination.
//
// Timing: each application may have its own pauses between key events
// (KeyTimingProfile), chosen by the process that owns the foreground window.
//
// Thread safety: every operation is const; calls may overlap (their key
// events then interleave).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"
#include "tools/windows/key_combination.h"
#include "tools/windows/pacing.h"

namespace torvik::uia {
class UiEngine;
class ElementFinder;
}  // namespace torvik::uia

namespace torvik::tools::windows {

// What the Alt+Tab check found: the active window's name (may be empty), no
// element, or a failed search (the error).
using AltTabLookup = Result<std::optional<std::string>>;

// The UI automation side of the verification line. Without an engine the
// line is always "按键已执行（无UIAutomation验证）". The lookups are asked only by
// the rules that need them.
struct KeyVerificationContext {
  bool has_engine = false;
  bool has_finder = false;
  // The Alt+Tab search (only asked when has_finder).
  std::function<AltTabLookup()> alt_tab_window{};
  // The name of the element the focused-element search found (only asked
  // when has_engine and has_finder).
  std::function<std::optional<std::string>()> focused_element_name{};
};

// The verification line for `keys` (as the model wrote it), by the first
// rule that matches the lower-cased text: the secure-attention sequences,
// ctrl+c, ctrl+v, alt+tab, ctrl+z, win, and the focused element otherwise.
std::string key_verification_text(std::string_view keys, const KeyVerificationContext& context);

class WindowsKeyTool final : public Tool {
 public:
  // How the tool is built. `sleep` pauses between key events;
  // `with_ui_engine` false builds the engine without UI automation (the
  // callers that only send keys).
  struct Options {
    Sleeper sleep = thread_sleeper();
    bool with_ui_engine = true;
    std::chrono::milliseconds process_lookup_limit{500};
  };

  explicit WindowsKeyTool(Options options);
  ~WindowsKeyTool() override;

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;

  // The profile of the foreground window's process (lower-cased name looked
  // up exactly); the default one when there is no foreground window, its
  // process cannot be named ("unknown") or naming it takes longer than the
  // lookup limit.
  KeyTimingProfile foreground_timing_profile() const;

  // Parses `text` and sends it with the foreground application's timing.
  // Errors: InvalidArgument "Unknown key: ..." when nothing was sent; a
  // failed Enter (see send_key_combination) after earlier keys were sent.
  Status execute_key_combination(std::string_view text) const;

  // The verification line of a combination that was sent.
  std::string verification_text(std::string_view keys) const;

  const std::map<std::string, KeyTimingProfile>& timing_profiles() const { return timing_profiles_; }
  bool has_ui_engine() const { return ui_engine_ != nullptr; }

 private:
  Options options_;
  std::map<std::string, KeyTimingProfile> timing_profiles_;
  std::shared_ptr<uia::UiEngine> ui_engine_;
  std::shared_ptr<uia::ElementFinder> element_finder_;
};

// The windows-key tool with the built-in timing profiles and a UI
// automation engine of its own (a warning is logged and the tool works
// without one when it cannot be created). Never fails.
std::shared_ptr<WindowsKeyTool> create_windows_key_tool(WindowsKeyTool::Options options = {});

}  // namespace torvik::tools::windows
