#include "tools/file/write_file_tool.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "utils/encoding.h"
#include "utils/log.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::write_file_tool";

json::Json write_file_schema() {
  json::Json properties = {
      {"path", {{"type", "string"}, {"description", "Path to the file to write"}}},
      {"content", {{"type", "string"}, {"description", "Content to write to the file"}}},
      {"append", {{"type", "boolean"}, {"description", "Whether to append to the file (default: false)"}}},
      {"atomic",
       {{"type", "boolean"},
        {"description", "Use atomic write (write to temp file then rename) for safety"},
        {"default", true}}},
      {"backup",
       {{"type", "boolean"},
        {"description", "Create backup (.bak) before overwriting existing file"},
        {"default", false}}},
      {"encoding",
       {{"type", "string"},
        {"enum", {"utf-8", "gbk"}},
        {"description", "Output encoding (utf-8, gbk). Default: utf-8"},
        {"default", "utf-8"}}},
      {"create_dirs",
       {{"type", "boolean"},
        {"description", "Automatically create parent directories if they don't exist (default: true)"},
        {"default", true}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"path", "content"}}};
}

}  // namespace

WriteFileTool::WriteFileTool(std::string working_dir)
    : FileTool("write_file", "Write content to a file", write_file_schema(), std::move(working_dir)) {}

Status WriteFileTool::validate_params(const json::Json& params) const {
  bool is_object = params.is_object();
  if (!is_object || !params.contains("path") || !params["path"].is_string()) {
    return fail("Missing required parameter 'path'");
  }
  if (!params.contains("content") || !params["content"].is_string()) {
    return fail("Missing required parameter 'content'");
  }
  return {};
}

std::optional<std::string> WriteFileTool::confirmation_prompt(const json::Json& params) const {
  auto path_param = string_param(params, "path");
  if (!path_param) return std::nullopt;
  auto resolved = resolve(*path_param);
  if (!resolved) return std::nullopt;
  std::string shown = path_text(*resolved);
  std::error_code ec;
  bool exists = fs::exists(*resolved, ec);
  if (ec) {
    log::warn(kLogTarget, "Failed to check file existence for confirmation {}: {}", shown, ec.message());
    return std::nullopt;
  }
  if (!exists) return std::nullopt;
  return fmt::format("文件已存在，将被覆盖\n路径: {}\n是否继续？", shown);
}

Result<ToolResult> WriteFileTool::execute(const json::Json& params) const {
  auto path_param = string_param(params, "path");
  if (!path_param) return fail("Missing 'path' parameter");
  auto content = string_param(params, "content");
  if (!content) return fail("Missing 'content' parameter");
  bool append = bool_param(params, "append").value_or(false);
  bool atomic = bool_param(params, "atomic").value_or(true);
  bool backup = bool_param(params, "backup").value_or(false);
  std::string encoding = string_param(params, "encoding").value_or("utf-8");
  bool create_dirs = bool_param(params, "create_dirs").value_or(true);

  // Check first, so a refused path leaves no folders behind.
  auto checked = resolve(*path_param);
  if (!checked) return std::unexpected(checked.error());
  if (create_dirs && checked->has_parent_path()) {
    std::error_code ec;
    fs::create_directories(checked->parent_path(), ec);
    if (ec) return fail("Failed to create parent directory: " + ec.message());
  }
  auto resolved = resolve(*path_param);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = *resolved;
  std::string shown = path_text(path);

  std::string bytes = encoding == "gbk" ? text::encode_gbk(*content) : std::move(*content);

  if (backup && !append) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    if (ec) return failf("Failed to check if file exists before creating backup {}: {}", shown, ec.message());
    if (exists) {
      fs::path backup_file = backup_path(path);
      fs::copy_file(path, backup_file, fs::copy_options::overwrite_existing, ec);
      if (ec) return fail("Failed to create backup: " + ec.message());
      log::debug(kLogTarget, "Created backup: {}", path_text(backup_file));
    }
  }

  if (append) {
    auto opened = platform::File::open_append(path);
    if (!opened) return fail("Failed to open file for append: " + opened.error().message());
    if (auto written = opened->write_all(bytes); !written) {
      return fail("Failed to append to file: " + written.error().message());
    }
    if (auto closed = opened->close(); !closed)
      return fail("Failed to append to file: " + closed.error().message());
    log::info(kLogTarget, "Appended to file: {} ({} bytes)", shown, bytes.size());
    return tool_result_success("Successfully appended to file: " + shown);
  }

  if (atomic) {
    if (auto replaced = replace_via_temp_file(path, bytes); !replaced)
      return std::unexpected(replaced.error());
    log::info(kLogTarget, "Atomic wrote file: {} ({} bytes)", shown, bytes.size());
    return tool_result_success("Successfully wrote file (atomic): " + shown);
  }

  auto opened = platform::File::create_truncate(path);
  if (!opened) return fail("Failed to write file: " + opened.error().message());
  if (auto written = opened->write_all(bytes); !written)
    return fail("Failed to write file: " + written.error().message());
  if (auto closed = opened->close(); !closed)
    return fail("Failed to write file: " + closed.error().message());
  log::info(kLogTarget, "Wrote file: {} ({} bytes)", shown, bytes.size());
  return tool_result_success("Successfully wrote file: " + shown);
}

std::shared_ptr<WriteFileTool> create_write_file_tool(std::string working_dir) {
  return std::make_shared<WriteFileTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
