#pragma once

// multi_edit: a list of find-and-replace edits applied in order to one UTF-8
// text file in memory and written back once, reporting per edit whether it
// changed anything.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/file/file_tool.h"

namespace torvik::tools::file {

// One edit as the tool applies it.
struct EditOperation {
  std::string old_string;  // may be empty only in the first edit
  std::string new_string;  // never equal to old_string
  bool replace_all = false;
};

// Reads the "edits" array: each element needs a string "old_string" ("Missing
// old_string in edit operation") and a string "new_string" ("Missing
// new_string in edit operation"); "replace_all" is false unless true.
Result<std::vector<EditOperation>> parse_edit_operations(const json::Json& edits);

class MultiEditTool : public FileTool {
 public:
  explicit MultiEditTool(std::string working_dir);

  // Every check on the parameters runs before the file is read, backed up or
  // written. A text left unchanged is not written at all; a changed text
  // goes to a temporary file beside the target (with the original's owner,
  // group and permission bits) that is renamed over it, only while the file
  // is still what was read.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  // "Apply <n> edits to file: <path>?" when the resolved path exists.
  std::optional<std::string> confirmation_prompt(const json::Json& params) const override;

  // "file_path" a string, "edits" a non-empty array whose elements have the
  // keys "old_string" and "new_string".
  Status validate_params(const json::Json& params) const override;
};

std::shared_ptr<MultiEditTool> create_multi_edit_tool(std::string working_dir);

}  // namespace torvik::tools::file
