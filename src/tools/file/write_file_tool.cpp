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
  JUVO_TRY(params::required_string(params, "path"));
  JUVO_TRY(params::required_string(params, "content"));
  return {};
}

std::optional<std::string> WriteFileTool::confirmation_prompt(const json::Json& params) const {
  auto path_param = params::optional_string(params, "path");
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

Result<ToolResult> WriteFileTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(std::string path_param,
                        params::required_string(params, "path", "Missing 'path' parameter"));
  JUVO_ASSIGN_OR_RETURN(std::string content,
                        params::required_string(params, "content", "Missing 'content' parameter"));
  bool append = params::optional_bool(params, "append").value_or(false);
  bool atomic = params::optional_bool(params, "atomic").value_or(true);
  bool backup = params::optional_bool(params, "backup").value_or(false);
  std::string encoding = params::optional_string(params, "encoding").value_or("utf-8");
  bool create_dirs = params::optional_bool(params, "create_dirs").value_or(true);

  // Check first, so a refused path leaves no folders behind.
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, check(path_param));
  JUVO_TRY(CheckedTarget(checked).check_writable_kind());
  if (create_dirs && checked.path.has_parent_path())
    JUVO_TRY(CheckedTarget(std::move(checked)).create_parent_directories());
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath confined, check(path_param));

  std::string bytes = encoding == "gbk" ? text::encode_gbk(content) : std::move(content);
  JUVO_TRY(check_stop(context.stop));
  // Held until the answer, the backup and every way of writing included:
  // another writer's write lands before or after this one, never in
  // between.
  JUVO_ASSIGN_OR_RETURN(LockedTarget locked, lock_for_writing(CheckedTarget(std::move(confined)), path_param,
                                                              "Failed to write file: ", context.stop));
  const CheckedTarget& target = locked.target;
  const std::optional<platform::FolderLock>& lock = locked.lock;
  const fs::path& path = target.path();
  std::string shown = path_text(path);

  if (backup && !append) {
    std::error_code ec;
    bool exists = fs::exists(path, ec);
    if (ec) {
      return fail(Error::from_errno(
          ec.value(),
          fmt::format("Failed to check if file exists before creating backup {}: {}", shown, ec.message())));
    }
    if (exists) {
      JUVO_ASSIGN_OR_RETURN(fs::path backup_file, target.copy_to_backup());
      log::debug(kLogTarget, "Created backup: {}", path_text(backup_file));
    }
  }

  if (append) {
    auto opened = target.open_append();
    if (!opened) return fail(target.step_error("Failed to open file for append: ", opened.error()));
    if (auto written = opened->write_all(bytes); !written) {
      return fail(error_with_prefix("Failed to append to file: ", written.error()));
    }
    if (auto closed = opened->close(); !closed)
      return fail(error_with_prefix("Failed to append to file: ", closed.error()));
    log::info(kLogTarget, "Appended to file: {} ({} bytes)", shown, bytes.size());
    return tool_result_success("Successfully appended to file: " + shown);
  }

  if (atomic) {
    WholeFileWrite how;
    how.lock = lock ? &*lock : nullptr;
    JUVO_ASSIGN_OR_RETURN(WrittenFile written, write_whole_file(target, bytes, how));
    log::info(kLogTarget, "Atomic wrote file: {} ({} bytes)", shown, bytes.size());
    return tool_result_success("Successfully wrote file (atomic): " + shown + written.note());
  }

  auto opened = target.create_truncate();
  if (!opened) return fail(target.step_error("Failed to write file: ", opened.error()));
  if (auto written = opened->write_all(bytes); !written)
    return fail(error_with_prefix("Failed to write file: ", written.error()));
  if (auto closed = opened->close(); !closed)
    return fail(error_with_prefix("Failed to write file: ", closed.error()));
  log::info(kLogTarget, "Wrote file: {} ({} bytes)", shown, bytes.size());
  return tool_result_success("Successfully wrote file: " + shown);
}

std::shared_ptr<WriteFileTool> create_write_file_tool(std::string working_dir) {
  return std::make_shared<WriteFileTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
