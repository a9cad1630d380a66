#pragma once

// Oversized tool results: the full text is saved to a file in the temp folder
// and the message keeps a cut version with a notice saying where the rest is.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/tool_execution_record.h"

namespace torvik::session {

// Tool results estimated above this many tokens are spilled.
inline constexpr std::uint64_t kSpillTokenLimit = 16000;
// Bytes a spilled result keeps (plus the marker's line feed and the notice).
inline constexpr std::size_t kSpillKeepBytes = 64000;

// <base>/temp, or the relative "temp" without a base directory.
std::filesystem::path temp_dir_path();

// Saves `content` to "tool_result_<uuid>.txt" in the temp folder (a failure
// is logged at warning level and the content is still cut) and returns the
// notice followed by truncate_middle(content, kSpillKeepBytes).
std::string spill_tool_result(const std::string& content);

// Spills, in place, each text of `outcome` estimated above kSpillTokenLimit
// tokens: its content, its display text and its error. Texts that are equal
// (a result shown as it reads) are saved once and share the cut form; a
// text that begins an earlier one (a shell's output shown alone and kept
// with its facts) is cut from itself, naming the earlier one's file; a
// display text that is the content itself (display_is_content) becomes a
// copy of the content's cut form, and the mark is cleared. Every
// path that keeps or shows a tool result goes through this first, so no
// oversized text is held, shown or stored whole; applied once per outcome.
void spill_oversized_texts(tools::ToolExecutionRecord& outcome);

}  // namespace torvik::session
