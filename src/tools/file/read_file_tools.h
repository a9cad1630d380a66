#pragma once

// read_file_by_lines and read_file_by_bytes: a text file, or a range of its
// lines, numbered; or a slice of a file by byte offset, decoded as text (a
// hexadecimal dump when the slice decodes to nothing). Both choose or detect
// the encoding, can add file metadata, and refuse to return more than 16000
// bytes of output.

#include <memory>
#include <string>

#include "tools/file/file_tool.h"

namespace torvik::tools::file {

class ReadFileByLinesTool : public FileTool {
 public:
  explicit ReadFileByLinesTool(std::string working_dir);

  // Streams the file once: only the raw bytes of the requested lines are
  // kept (up to a bound, past which they are read a second time from the
  // file), the other lines are only counted, and the encoding is detected
  // over the whole file as it passes. Memory stays flat whatever the file's
  // size.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  // "path" must be a string.
  Status validate_params(const json::Json& params) const override;
};

class ReadFileByBytesTool : public FileTool {
 public:
  explicit ReadFileByBytesTool(std::string working_dir);

  // Reads at most 512 bytes for detection and at most 16000 bytes of slice,
  // checking the slice size before reading it.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  // "path" must be a string; whole-number "offset_bytes" at least 1 and
  // "length_bytes" above 0.
  Status validate_params(const json::Json& params) const override;
};

std::shared_ptr<ReadFileByLinesTool> create_read_file_by_lines_tool(std::string working_dir);
std::shared_ptr<ReadFileByBytesTool> create_read_file_by_bytes_tool(std::string working_dir);

}  // namespace torvik::tools::file
