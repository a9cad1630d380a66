#pragma once

// find: the one search tool. Finds files and directories by name (a glob or
// a regular expression) or searches the contents of text files line by line
// with a regular expression, in a directory tree or one file. Results are
// capped (100 by default, 1000 at most) and shown relative to the working
// directory. Regular expressions are RE2's (linear time).

#include <memory>
#include <string>

#include "tools/file/file_tool.h"

namespace torvik::tools::file {

class FindTool : public FileTool {
 public:
  explicit FindTool(std::string working_dir);

  // Walks the tree depth first without following directory links. Content
  // search skips binary files and reads each file line by line through an
  // 8192-byte buffer, never whole. Every failure makes the call fail.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  // Unknown keys and values of the wrong JSON type are refused with
  // messages that show the right form.
  Status validate_params(const json::Json& params) const override;
};

std::shared_ptr<FindTool> create_find_tool(std::string working_dir);

}  // namespace torvik::tools::file
