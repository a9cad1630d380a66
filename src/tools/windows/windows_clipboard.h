#pragma once

// windows-clipboard: reads, sets, clears and pastes the clipboard's text,
// with a read-back check after every write. Its three clipboard operations
// are also the clipboard layer of windows-type and of the batch's typing
// steps.
//
// Only text is handled. The clipboard is shared with every other program:
// another one may change it between a write and its read-back. The messages
// of the operations are English, as the model sees them.
//
// Thread safety: the operations may run from several threads at once; each
// one reaches the clipboard only for the moment of a read or a write.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/windows/pacing.h"
#include "utils/result.h"

namespace torvik::tools::windows {

// The clipboard's text. Errors: "Failed to open clipboard" (no display);
// "Failed to lock clipboard data" (its owner did not hand the text over in
// time); NotFound "No text data in clipboard".
Result<std::string> get_clipboard_text();

// Puts `text` on the clipboard and reads it back (50 ms after the write),
// comparing both trimmed of white space; up to 3 attempts, 100 ms apart.
// Errors: "Failed to open clipboard (attempt N)" at once when the clipboard
// cannot be reached; "Failed to set clipboard data"; after the third
// attempt "Failed to verify clipboard content: <read error>" or
// "Clipboard verification failed after 3 attempts. Expected: '...', Got:
// '...'".
Status set_clipboard_text(std::string_view text, const Sleeper& sleep);

// set_clipboard_text, 100 ms, a final read-back check, then Ctrl+V through a
// key engine of its own and 50 ms; answers "✅ 成功设置剪贴板内容并粘贴: '<text>'".
Result<std::string> set_clipboard_and_paste(std::string_view text, const Sleeper& sleep);

enum class ClipboardFormat { Text, Unicode, Bitmap, Files, Html, Rtf };

// "Text", "Unicode", ...
std::string_view to_string(ClipboardFormat format);

struct ClipboardEntry {
  std::string text;
  ClipboardFormat format = ClipboardFormat::Unicode;
};

class WindowsClipboardTool final : public Tool {
 public:
  static constexpr std::size_t kMaxHistory = 50;

  explicit WindowsClipboardTool(Sleeper sleep);

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;

  // The "status" answer: the current text (cut to 50 characters), its
  // length in characters and the number of history entries.
  std::string status_text() const;
  // The "history" answer, newest entry first.
  std::string history_text() const;

 private:
  Sleeper sleep_;
  // Entries oldest first, at most kMaxHistory. Nothing records entries yet.
  mutable std::mutex history_mutex_;
  std::vector<ClipboardEntry> history_;
};

std::shared_ptr<WindowsClipboardTool> create_windows_clipboard_tool(Sleeper sleep = thread_sleeper());

}  // namespace torvik::tools::windows
