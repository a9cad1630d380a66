#pragma once

// The bodies of the console commands, run on the application that a
// TaskExecutor holds and on its default session "cli-default": compression
// statistics, clearing the history, forced compression, listing and
// switching agent modes, a shell command run directly, and resuming an
// earlier session file. The consoles decide when to call them and print the
// success and failure lines around them. Output goes through the display
// renderer unless stated otherwise. Every operation blocks until it is done.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/task_executor.h"
#include "utils/result.h"

namespace torvik::console {

// Prints the compression statistics of "cli-default" (the token total and
// the compression count straight to standard output, the last compression
// time through the renderer). Never fails.
Status show_compression_stats(const TaskExecutor& executor);

// Empties the history of "cli-default" and logs "✅ 对话历史已清空". Never
// fails.
Status clear_conversation_history(const TaskExecutor& executor);

// Compression on demand is not available: logs "✅ 强制压缩暂未实现" and
// succeeds without compressing.
Status force_compress(const TaskExecutor& executor);

// Prints the selectable agent modes, the configured one marked. Never fails.
Status list_agent_modes(const TaskExecutor& executor);

// Makes `mode` the configured agent mode (in memory; config.json is not
// written). Fails with "无效的代理模式: '<mode>'。使用 /agents 命令查看可用模式"
// when `mode` is not exactly one of the available modes.
Status switch_agent_mode(const TaskExecutor& executor, std::string_view mode);

// Runs the "shell" tool once with `command` (in `cwd` when given; its output
// streamed while it runs when `stream`), through the security check and the
// sandbox routing. Returns the tool's display text, or its content when the
// display text is empty. Fails with "调用 shell 工具失败: <error>", the tool's
// error text, or "shell 执行失败".
Result<std::string> run_shell_direct(const TaskExecutor& executor, std::string_view command,
                                     std::optional<std::string> cwd, bool stream);

// Lists the session files of the working directory's session folder, newest
// first, reads the user's choice through the renderer and loads that file
// into "cli-default". Fails with "无效编号" or the load error.
Status resume_session_picker(const TaskExecutor& executor);

// How a console prints the lines of the /sandbox command: the plain console
// writes its own marks, the interactive console uses the status line
// printers with or without colour.
enum class SandboxCommandStyle { Plain, Colored, Uncolored };

// The /sandbox command of a console line ("/sandbox", "/sandbox list", "set
// <name>", "off", "status"; words compared exactly): lists the policies of the
// policy file, or sets, clears or shows the process's active policy. The
// policy file is only read. Failures are printed; nothing is returned.
void run_sandbox_command(std::string_view line, SandboxCommandStyle style);

// The description shown for an agent mode word.
std::string agent_mode_description(std::string_view mode);

// `text` followed (pad_right) or preceded (pad_left) by blanks up to `width`
// terminal columns; a text as wide or wider comes back unchanged.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// A short Chinese age: "刚刚", "<n>秒前", "<n>分钟前", "<n>小时前", "<n>天前".
std::string format_relative_time(std::uint64_t seconds);

// One session file offered by the picker.
struct SessionPickerRow {
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;
  std::chrono::system_clock::time_point created;
  std::uint64_t message_count = 0;
  std::string latest_task;  // the content of the last user message
};

// The ".jsonl" files directly in `folder`, newest modification first (equal
// times keep the listing order). A folder that cannot be read gives none.
std::vector<SessionPickerRow> scan_session_files(const std::filesystem::path& folder);

// The picker's table: the heading line and one line per row, each without
// the leading line break the picker prints before the heading.
std::vector<std::string> session_picker_lines(const std::vector<SessionPickerRow>& rows,
                                              std::chrono::system_clock::time_point now);

// A task text cut to the picker's column: whole when at most 50 columns
// wide, else as many characters as fit in 49 columns followed by "…".
std::string cut_task_text(std::string_view task);

}  // namespace torvik::console
