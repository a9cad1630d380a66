#pragma once

// write_file: creates or replaces a file with a text (by default through a
// temporary file moved over the target), or appends to it; can create
// missing parent folders, keep a ".bak" copy of the file it replaces, and
// write UTF-8 or GBK. Every failure makes the call fail.

#include <memory>
#include <optional>
#include <string>

#include "tools/file/file_tool.h"

namespace torvik::tools::file {

class WriteFileTool : public FileTool {
 public:
  explicit WriteFileTool(std::string working_dir);

  // The path is checked before anything is created: a path the validator
  // refuses creates no folder. Then the missing parent folders are created
  // (unless "create_dirs" is false) and the path is resolved again.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  // "文件已存在，将被覆盖\n路径: <path>\n是否继续？" when the resolved path
  // exists (appends included); nothing for a new, missing or refused path.
  std::optional<std::string> confirmation_prompt(const json::Json& params) const override;

  // "path" and "content" must be strings.
  Status validate_params(const json::Json& params) const override;
};

std::shared_ptr<WriteFileTool> create_write_file_tool(std::string working_dir);

}  // namespace torvik::tools::file
