#pragma once

// windows-type: enters text into the window that has the keyboard focus,
// optionally after bringing a window with a given title to the front and
// clearing or selecting what the field holds. Short plain-ASCII text is
// typed with key presses, ASCII text at a chosen speed character by
// character, everything else is pasted through the clipboard (Chinese text
// at a chosen speed in segments with pauses); the clipboard's previous text
// is put back after each paste.
//
// Thread safety: the tool keeps nothing between calls; calls may overlap
// (their input and clipboard use then interleave).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/windows/pacing.h"

namespace torvik::tools::windows {

// Types the ASCII characters of `text` with key presses (Shift where the
// keyboard map needs it), in groups of 10 with 20 ms after each group;
// characters without a key and non-ASCII characters are skipped. Never fails.
void type_text_keys(std::string_view text, const Sleeper& sleep);

// Pastes `text` with Ctrl+V and puts the clipboard's previous text back
// (when it held text). Fails, with nothing pasted, when the clipboard cannot
// be set.
Status paste_text_via_clipboard(std::string_view text, const Sleeper& sleep);

// True when the keyboard layout of the foreground window is US English
// (language 0x0409); false without a foreground window.
bool is_english_input_layout();

// The pieces a non-ASCII text is pasted in: split after every separator
// (line feed, ! , . ? and the full-width ！，：；？。), the rest after the last
// separator being the last piece; a text that yields one piece of more than
// 10 characters is cut into pieces of 10 characters instead. Empty pieces
// are left out; white space alone (a blank line) is a piece.
std::vector<std::string> split_type_segments(std::string_view text);

class WindowsTypeTool final : public Tool {
 public:
  explicit WindowsTypeTool(Sleeper sleep);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;

 private:
  Sleeper sleep_;
};

std::shared_ptr<WindowsTypeTool> create_windows_type_tool(Sleeper sleep = thread_sleeper());

}  // namespace torvik::tools::windows
