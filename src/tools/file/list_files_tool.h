#pragma once

// list_files: the names (and optionally modification times) of what a
// directory holds, optionally recursively, filtered by a glob on the name and
// by modification date. Never shows contents.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tools/file/file_tool.h"

namespace torvik::tools::file {

class ListFilesTool : public FileTool {
 public:
  explicit ListFilesTool(std::string working_dir);

  // Answers with the listing ("Directory: ...", "Found <n> items", "---",
  // one "[DIR]"/"[FILE]" line per entry, capped at 8000 characters), or a
  // failed result when the path is missing or not a directory; fails on a
  // bad date, a rejected path or a directory that cannot be read. Directory
  // links are descended when recursive, but a directory that is already
  // being listed further up is not entered again, so link cycles end, and a
  // listing of a path confined to a folder (see CheckedTarget) lists a link
  // leading out of that folder without entering it.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
};

std::shared_ptr<ListFilesTool> create_list_files_tool(std::string working_dir);

// Reads a date filter in UTC: "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS" (also with
// "t" or a blank as separator and an optional fraction, which is dropped) or
// "YYYY-MM-DD HH:MM:SS" with one- or two-digit fields. Fails with "Invalid
// time format: <text>. Expected formats: ...".
Result<std::chrono::sys_seconds> parse_time_filter(std::string_view text);

}  // namespace torvik::tools::file
