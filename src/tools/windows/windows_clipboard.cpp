#include "tools/windows/windows_clipboard.h"

#include "platform/clipboard.h"
#include "tools/params.h"
#include "tools/windows/windows_key.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::windows {
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::categories::windows::windows_clipboard";

constexpr int kSetAttempts = 3;
constexpr std::chrono::milliseconds kReadBackDelay{50};
constexpr std::chrono::milliseconds kRetryDelay{100};

bool same_trimmed(std::string_view a, std::string_view b) {
  return text::trim_white_space(a) == text::trim_white_space(b);
}

}  // namespace

Result<std::string> get_clipboard_text() {
  auto read = platform::clipboard().get_text();
  if (!read) {
    log::debug(kLogTarget, "读取剪贴板失败: {}", read.error().to_string());
    // Without a display the clipboard cannot be opened; an owner that does
    // not hand its text over is a clipboard whose data cannot be taken.
    if (read.error().is(ErrorCode::Unavailable))
      return fail(ErrorCode::Unavailable, "Failed to open clipboard");
    return fail(read.error().code(), "Failed to lock clipboard data");
  }
  if (!*read) return fail(ErrorCode::NotFound, "No text data in clipboard");
  return text::utf8_lossy(**read);
}

Status set_clipboard_text(std::string_view text, const Sleeper& sleep) {
  for (int attempt = 1; attempt <= kSetAttempts; ++attempt) {
    if (auto written = platform::clipboard().set_text(text); !written) {
      log::debug(kLogTarget, "写入剪贴板失败: {}", written.error().to_string());
      if (written.error().is(ErrorCode::Unavailable)) {
        return failf(ErrorCode::Unavailable, "Failed to open clipboard (attempt {})", attempt);
      }
      return fail(written.error().code(), "Failed to set clipboard data");
    }
    sleep(kReadBackDelay);
    Result<std::string> read = get_clipboard_text();
    if (read && same_trimmed(*read, text)) return {};
    if (attempt == kSetAttempts) {
      if (!read)
        return fail(read.error().code(), "Failed to verify clipboard content: " + read.error().message());
      return failf(ErrorCode::Io,
                   "Clipboard verification failed after {} attempts. Expected: '{}', Got: '{}'", kSetAttempts,
                   text, *read);
    }
    sleep(kRetryDelay);
  }
  return {};
}

Result<std::string> set_clipboard_and_paste(std::string_view text, const Sleeper& sleep) {
  JUVO_TRY(set_clipboard_text(text, sleep));
  sleep(std::chrono::milliseconds(100));
  JUVO_ASSIGN_OR_RETURN(std::string read, get_clipboard_text());
  if (!same_trimmed(read, text)) {
    return failf(ErrorCode::Io, "Final clipboard verification failed. Expected: '{}', Got: '{}'", text, read);
  }
  auto keys = create_windows_key_tool({.sleep = sleep, .with_ui_engine = false});
  JUVO_TRY(keys->execute_key_combination("ctrl+v"));
  sleep(std::chrono::milliseconds(50));
  return fmt::format("✅ 成功设置剪贴板内容并粘贴: '{}'", text);
}

std::string_view to_string(ClipboardFormat format) {
  switch (format) {
    case ClipboardFormat::Text:
      return "Text";
    case ClipboardFormat::Unicode:
      return "Unicode";
    case ClipboardFormat::Bitmap:
      return "Bitmap";
    case ClipboardFormat::Files:
      return "Files";
    case ClipboardFormat::Html:
      return "Html";
    case ClipboardFormat::Rtf:
      return "Rtf";
  }
  return "Text";
}

WindowsClipboardTool::WindowsClipboardTool(Sleeper sleep)
    : sleep_(sleep ? std::move(sleep) : thread_sleeper()) {}

std::string WindowsClipboardTool::name() const { return "windows-clipboard"; }

std::string WindowsClipboardTool::description() const {
  return "Access and manage Windows clipboard content with synchronized set-and-paste operations";
}

json::Json WindowsClipboardTool::parameters() const {
  return json::Json{
      {"type", "object"},
      {"properties",
       {
           {"action",
            {{"type", "string"},
             {"enum", json::Json::array({"get", "set", "set_and_paste", "clear", "status", "history"})},
             {"description", "Action to perform on clipboard"}}},
           {"text",
            {{"type", "string"},
             {"description", "Text to set in clipboard (for 'set' and 'set_and_paste' actions)"}}},
           {"history_index",
            {{"type", "integer"}, {"description", "History index to restore (for 'restore' action)"}}},
       }},
      {"required", json::Json::array({"action"})},
  };
}

std::string WindowsClipboardTool::status_text() const {
  std::size_t entries = 0;
  {
    std::lock_guard lock(history_mutex_);
    entries = history_.size();
  }
  Result<std::string> current = get_clipboard_text();
  if (!current) return fmt::format("📋 剪贴板状态:\n当前内容: (无文本数据)\n历史记录: {} 项", entries);
  return fmt::format("📋 剪贴板状态:\n当前内容: \"{}\"\n字符数: {}\n历史记录: {} 项",
                     text::truncate_chars(*current, 50), text::count_code_points(*current), entries);
}

std::string WindowsClipboardTool::history_text() const {
  std::lock_guard lock(history_mutex_);
  std::string out = "📚 剪贴板历史记录:\n\n";
  if (history_.empty()) return out + "暂无历史记录";
  std::size_t number = 1;
  for (auto it = history_.rbegin(); it != history_.rend(); ++it, ++number) {
    out +=
        fmt::format("{}. [{}] \"{}\"\n", number, to_string(it->format), text::truncate_chars(it->text, 30));
  }
  return out;
}

Result<ToolResult> WindowsClipboardTool::execute(const json::Json& params,
                                                 const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  std::string action = params::optional_string(params, "action").value_or("get");
  std::optional<std::string> text = params::optional_string(params, "text");

  if (action == "get") {
    Result<std::string> read = get_clipboard_text();
    if (!read) return tool_result_error("Failed to get clipboard text: " + read.error().message());
    return tool_result_success(std::move(*read));
  }
  if (action == "set") {
    if (!text) return tool_result_error("Text parameter required for 'set' action");
    if (auto written = set_clipboard_text(*text, sleep_); !written) {
      return tool_result_error("Failed to set clipboard text: " + written.error().message());
    }
    return tool_result_success(fmt::format("Successfully set clipboard text: '{}'", *text));
  }
  if (action == "set_and_paste") {
    if (!text) return tool_result_error("Text parameter required for 'set_and_paste' action");
    Result<std::string> pasted = set_clipboard_and_paste(*text, sleep_);
    if (!pasted)
      return tool_result_error("Failed to set and paste clipboard text: " + pasted.error().message());
    return tool_result_success(std::move(*pasted));
  }
  if (action == "clear") {
    if (auto cleared = platform::clipboard().clear(); !cleared) {
      log::debug(kLogTarget, "清空剪贴板失败: {}", cleared.error().to_string());
      return tool_result_error("Failed to clear clipboard: Failed to open clipboard");
    }
    return tool_result_success("Clipboard cleared successfully");
  }
  if (action == "status") return tool_result_success(status_text());
  if (action == "history") return tool_result_success(history_text());
  return tool_result_error("Unknown action: " + action);
}

std::shared_ptr<WindowsClipboardTool> create_windows_clipboard_tool(Sleeper sleep) {
  return std::make_shared<WindowsClipboardTool>(std::move(sleep));
}

}  // namespace torvik::tools::windows
