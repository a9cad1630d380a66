#include "tools/file/multi_edit_tool.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "utils/encoding.h"
#include "utils/log.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::multi_edit_tool";
constexpr std::size_t kPreviewBytes = 50;

json::Json multi_edit_schema() {
  json::Json edit = {
      {"type", "object"},
      {"properties",
       {{"old_string", {{"type", "string"}, {"description", "The text to replace"}}},
        {"new_string", {{"type", "string"}, {"description", "The text to replace it with"}}},
        {"replace_all",
         {{"type", "boolean"},
          {"description", "Replace all occurrences (default: false)"},
          {"default", false}}}}},
      {"required", {"old_string", "new_string"}},
  };
  json::Json properties = {
      {"file_path", {{"type", "string"}, {"description", "The absolute path to the file to modify"}}},
      {"edits",
       {{"type", "array"},
        {"description", "Array of edit operations to perform sequentially"},
        {"minItems", 1},
        {"items", std::move(edit)}}},
      {"create_if_not_exists",
       {{"type", "boolean"}, {"description", "Create the file if it doesn't exist"}, {"default", false}}},
      {"backup",
       {{"type", "boolean"}, {"description", "Create a backup of the original file"}, {"default", false}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"file_path", "edits"}}};
}

// The text itself when it has at most 50 bytes, else its longest prefix of
// at most 50 bytes that ends on a character boundary, followed by "...".
std::string preview(std::string_view text) {
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::size_t end = kPreviewBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

struct Replaced {
  std::string text;
  std::uint64_t occurrences = 0;  // occurrences replaced
};

// Replaces the first (or, with `all`, every non-overlapping, from the left)
// occurrence of `from` in `text`. An empty `from` matches at every character
// boundary. Linear in the size of the text for ordinary patterns.
Replaced replace_text(std::string_view text, std::string_view from, std::string_view to, bool all) {
  Replaced out;
  if (from.empty()) {
    if (!all) {
      out.text.reserve(text.size() + to.size());
      out.text.append(to).append(text);
      out.occurrences = 1;
      return out;
    }
    out.text.append(to);
    out.occurrences = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      out.text.push_back(text[i]);
      bool boundary_next = i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xC0) != 0x80;
      if (boundary_next) {
        out.text.append(to);
        ++out.occurrences;
      }
    }
    return out;
  }
  std::size_t pos = text.find(from);
  if (pos == std::string_view::npos) {
    out.text.assign(text);
    return out;
  }
  out.text.reserve(to.size() > from.size() ? text.size() + (to.size() - from.size()) * 4 : text.size());
  std::size_t copied = 0;
  while (pos != std::string_view::npos) {
    out.text.append(text.substr(copied, pos - copied)).append(to);
    copied = pos + from.size();
    ++out.occurrences;
    if (!all) break;
    pos = text.find(from, copied);
  }
  out.text.append(text.substr(copied));
  return out;
}

Result<std::string> read_utf8_file(const fs::path& path) {
  auto opened = platform::File::open_read(path);
  if (!opened) return std::unexpected(opened.error());
  std::string content;
  if (auto size = opened->size()) content.reserve(static_cast<std::size_t>(*size));
  char buffer[65536];
  while (true) {
    auto n = opened->read(buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  if (!text::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  return content;
}

ToolResult json_result(const json::Json& object, std::string display) {
  ToolResult result;
  result.content = object.dump(2, ' ', false, json::Json::error_handler_t::replace);
  result.display_content = std::move(display);
  result.success = true;
  result.metadata = object;
  return result;
}

}  // namespace

Result<std::vector<EditOperation>> parse_edit_operations(const json::Json& edits) {
  std::vector<EditOperation> operations;
  if (!edits.is_array()) return operations;
  operations.reserve(edits.size());
  for (const auto& element : edits) {
    auto old_string = string_param(element, "old_string");
    if (!old_string) return fail("Missing old_string in edit operation");
    auto new_string = string_param(element, "new_string");
    if (!new_string) return fail("Missing new_string in edit operation");
    operations.push_back(
        {std::move(*old_string), std::move(*new_string), bool_param(element, "replace_all").value_or(false)});
  }
  return operations;
}

MultiEditTool::MultiEditTool(std::string working_dir)
    : FileTool("multi_edit", "Perform multiple find-and-replace operations on a single file atomically",
               multi_edit_schema(), std::move(working_dir)) {}

Status MultiEditTool::validate_params(const json::Json& params) const {
  if (!params.is_object() || !params.contains("file_path") || !params["file_path"].is_string()) {
    return fail("Missing required parameter 'file_path'");
  }
  if (!params.contains("edits") || !params["edits"].is_array())
    return fail("Missing required parameter 'edits'");
  const json::Json& edits = params["edits"];
  if (edits.empty()) return fail("'edits' array cannot be empty");
  std::size_t i = 0;
  for (const auto& edit : edits) {
    ++i;
    if (!edit.is_object() || !edit.contains("old_string")) return failf("Edit {}: missing 'old_string'", i);
    if (!edit.contains("new_string")) return failf("Edit {}: missing 'new_string'", i);
  }
  return {};
}

std::optional<std::string> MultiEditTool::confirmation_prompt(const json::Json& params) const {
  auto path_param = string_param(params, "file_path");
  if (!path_param) return std::nullopt;
  auto resolved = resolve(*path_param);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*resolved, ec)) return std::nullopt;
  std::size_t count = 0;
  if (params.contains("edits") && params["edits"].is_array()) count = params["edits"].size();
  return fmt::format("Apply {} edits to file: {}?", count, path_text(*resolved));
}

Result<ToolResult> MultiEditTool::execute(const json::Json& params) const {
  auto path_param = string_param(params, "file_path");
  if (!path_param) return fail("Missing file_path");
  auto resolved = resolve(*path_param);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::path& path = *resolved;
  std::string shown = path_text(path);

  if (!params.contains("edits") || !params["edits"].is_array()) return fail("Missing edits array");
  bool create_if_not_exists = bool_param(params, "create_if_not_exists").value_or(false);
  bool backup = bool_param(params, "backup").value_or(false);

  auto parsed = parse_edit_operations(params["edits"]);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<EditOperation>& edits = *parsed;
  if (edits.empty()) return fail("At least one edit operation is required");
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (i > 0 && edits[i].old_string.empty()) {
      return fail("Empty old_string is only allowed for the first edit when creating a new file");
    }
    if (edits[i].old_string == edits[i].new_string) {
      return failf("Edit {}: old_string and new_string cannot be the same", i + 1);
    }
  }
  log::debug(kLogTarget, "MultiEdit: {} edits on {}", edits.size(), shown);

  std::error_code exists_error;
  bool exists = fs::exists(path, exists_error);
  std::string original;
  if (exists) {
    auto content = read_utf8_file(path);
    if (!content) return fail("Failed to read file: " + content.error().message());
    original = std::move(*content);
  } else if (!create_if_not_exists && !(edits.size() == 1 && edits[0].old_string.empty())) {
    return tool_result_error("File does not exist: " + shown);
  }

  if (backup && exists) {
    fs::path backup_file = backup_path(path);
    std::error_code ec;
    fs::copy_file(path, backup_file, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Failed to create backup: " + ec.message());
    log::debug(kLogTarget, "Created backup: {}", path_text(backup_file));
  }

  std::string current = original;
  json::Json edit_results = json::Json::array();
  std::uint64_t successful = 0;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const EditOperation& edit = edits[i];
    Replaced replaced = replace_text(current, edit.old_string, edit.new_string, edit.replace_all);
    // A found occurrence always changes the text: the replacement differs
    // from what it replaces.
    bool changed = replaced.occurrences > 0;
    std::uint64_t occurrences = changed ? (edit.replace_all ? replaced.occurrences : 1) : 0;
    if (changed) {
      ++successful;
      current = std::move(replaced.text);
    }
    edit_results.push_back({{"changed", changed},
                            {"index", i + 1},
                            {"new_string", preview(edit.new_string)},
                            {"occurrences", occurrences},
                            {"old_string", preview(edit.old_string)},
                            {"replace_all", edit.replace_all}});
  }

  if (successful == 0 && !exists) {
    json::Json nothing = {{"edit_results", std::move(edit_results)},
                          {"edits_applied", 0},
                          {"file", shown},
                          {"message", "No changes made - no matching content found"}};
    return json_result(nothing, "No changes made - no matching content found");
  }

  if (!exists || current != original) {
    if (!exists && path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail("Failed to create parent directory: " + ec.message());
    }
    // The replacement keeps the file's permission bits.
    if (auto written = replace_via_temp_file(path, current, "Failed to write file: "); !written) {
      return std::unexpected(written.error());
    }
  }
  std::string summary =
      fmt::format("MultiEdit completed: {} edits, {} changes on {}", edits.size(), successful, shown);
  log::info(kLogTarget, "{}", summary);

  json::Json wrote = {{"backup_created", backup},
                      {"edit_results", std::move(edit_results)},
                      {"file", shown},
                      {"new_size", current.size()},
                      {"original_size", original.size()},
                      {"successful_changes", successful},
                      {"total_edits", edits.size()}};
  return json_result(wrote, std::move(summary));
}

std::shared_ptr<MultiEditTool> create_multi_edit_tool(std::string working_dir) {
  return std::make_shared<MultiEditTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
