#include "tools/file/multi_edit_tool.h"

#include <new>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::multi_edit_tool";
constexpr std::size_t kPreviewBytes = 50;
constexpr std::string_view kMissingOld = "Missing old_string in edit operation";
constexpr std::string_view kMissingNew = "Missing new_string in edit operation";
// The largest text an edit may produce: 256 MiB.
constexpr std::size_t kMaxEditedBytes = std::size_t{256} << 20;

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
  return std::string(text::utf8_prefix(text, kPreviewBytes)) + "...";
}

struct Replaced {
  std::string text;
  std::uint64_t occurrences = 0;  // occurrences replaced
};

// Replaces the first (or, with `all`, every non-overlapping, from the left)
// occurrence of `from` in `text`. An empty `from` matches at every character
// boundary. Linear in the size of the text for ordinary patterns. Fails,
// before the text grows past it, when the result would exceed `max_bytes`.
Result<Replaced> replace_text(std::string_view text, std::string_view from, std::string_view to, bool all,
                              std::size_t max_bytes = kMaxEditedBytes) {
  Replaced out;
  // Whether the text built so far, one more `to` and the `rest` still to
  // copy stay within the bound.
  auto fits = [&](std::size_t rest) {
    return out.text.size() <= max_bytes && to.size() <= max_bytes - out.text.size() &&
           rest <= max_bytes - out.text.size() - to.size();
  };
  auto too_large = [&] {
    return failf(ErrorCode::InvalidArgument, "the edited text would exceed {} bytes (256 MiB)", max_bytes);
  };
  if (from.empty()) {
    if (!fits(text.size())) return too_large();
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
      bool boundary_next = text::is_char_boundary(text, i + 1);
      if (boundary_next) {
        if (!fits(text.size() - i - 1)) return too_large();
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
  out.text.reserve(std::min(
      max_bytes, to.size() > from.size() ? text.size() + (to.size() - from.size()) * 4 : text.size()));
  std::size_t copied = 0;
  while (pos != std::string_view::npos) {
    // The text before this occurrence and all after it: the occurrence
    // itself is replaced, not kept.
    if (!fits(text.size() - copied - from.size())) return too_large();
    out.text.append(text.substr(copied, pos - copied)).append(to);
    copied = pos + from.size();
    ++out.occurrences;
    if (!all) break;
    pos = text.find(from, copied);
  }
  out.text.append(text.substr(copied));
  return out;
}

// A file's text, with the file it was read from kept open and what it was
// before the read (see ReadState).
struct ReadText {
  std::string text;
  platform::File file;
  platform::FileIdentity identity;
  std::filesystem::file_time_type modified{};
};

// Reads a regular file whole as UTF-8 text; a file larger than the edit
// bound is refused before it is read.
Result<ReadText> read_utf8_file(const CheckedTarget& target) {
  auto opened = target.open_read();
  if (!opened) return std::unexpected(opened.error());
  JUVO_ASSIGN_OR_RETURN(platform::FileInfo info, opened->info());
  std::string content;
  auto size = opened->size();
  if (size && *size > kMaxEditedBytes)
    return failf(ErrorCode::InvalidArgument, "the file is larger than {} bytes (256 MiB)", kMaxEditedBytes);
  try {
    if (size) content.reserve(static_cast<std::size_t>(*size));
    char buffer[65536];
    while (true) {
      auto n = opened->read(buffer, sizeof buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (content.size() + *n > kMaxEditedBytes)
        return failf(ErrorCode::InvalidArgument, "the file is larger than {} bytes (256 MiB)",
                     kMaxEditedBytes);
      content.append(buffer, *n);
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::Io, "out of memory");
  }
  if (!text::is_valid_utf8(content))
    return fail(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8");
  return ReadText{std::move(content), std::move(*opened), info.identity, info.modified};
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
    JUVO_ASSIGN_OR_RETURN(std::string old_string,
                          params::required_string(element, "old_string", kMissingOld));
    JUVO_ASSIGN_OR_RETURN(std::string new_string,
                          params::required_string(element, "new_string", kMissingNew));
    operations.push_back({std::move(old_string), std::move(new_string),
                          params::optional_bool(element, "replace_all").value_or(false)});
  }
  return operations;
}

MultiEditTool::MultiEditTool(std::string working_dir)
    : FileTool("multi_edit", "Perform multiple find-and-replace operations on a single file atomically",
               multi_edit_schema(), std::move(working_dir)) {}

Status MultiEditTool::validate_params(const json::Json& params) const {
  JUVO_TRY(params::required_string(params, "file_path"));
  JUVO_ASSIGN_OR_RETURN(const json::Json& edits, params::required_array(params, "edits"));
  if (edits.empty()) return fail(ErrorCode::InvalidArgument, "'edits' array cannot be empty");
  std::size_t i = 0;
  for (const auto& edit : edits) {
    ++i;
    if (!params::find(edit, "old_string"))
      return failf(ErrorCode::InvalidArgument, "Edit {}: missing 'old_string'", i);
    if (!params::find(edit, "new_string"))
      return failf(ErrorCode::InvalidArgument, "Edit {}: missing 'new_string'", i);
  }
  return {};
}

std::optional<std::string> MultiEditTool::confirmation_prompt(const json::Json& params) const {
  auto path_param = params::optional_string(params, "file_path");
  if (!path_param) return std::nullopt;
  auto resolved = resolve(*path_param);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*resolved, ec)) return std::nullopt;
  std::size_t count = 0;
  if (const json::Json* edits = params::find(params, "edits"); edits && edits->is_array())
    count = edits->size();
  return fmt::format("Apply {} edits to file: {}?", count, path_text(*resolved));
}

namespace {

// The parameters of one multi_edit call besides its path, checked.
struct EditRequest {
  std::vector<EditOperation> edits;
  bool create_if_not_exists = false;
  bool backup = false;
};

Result<EditRequest> read_edit_request(const json::Json& params) {
  EditRequest request;
  JUVO_ASSIGN_OR_RETURN(const json::Json& edits,
                        params::required_array(params, "edits", "Missing edits array"));
  request.create_if_not_exists = params::optional_bool(params, "create_if_not_exists").value_or(false);
  request.backup = params::optional_bool(params, "backup").value_or(false);
  JUVO_ASSIGN_OR_RETURN(request.edits, parse_edit_operations(edits));
  if (request.edits.empty())
    return fail(ErrorCode::InvalidArgument, "At least one edit operation is required");
  for (std::size_t i = 0; i < request.edits.size(); ++i) {
    if (i > 0 && request.edits[i].old_string.empty()) {
      return fail(ErrorCode::InvalidArgument,
                  "Empty old_string is only allowed for the first edit when creating a new file");
    }
    if (request.edits[i].old_string == request.edits[i].new_string) {
      return failf(ErrorCode::InvalidArgument, "Edit {}: old_string and new_string cannot be the same",
                   i + 1);
    }
  }
  return request;
}

// The text after every edit, with one report per edit.
struct EditOutcome {
  std::string text;
  json::Json edit_results = json::Json::array();
  std::uint64_t successful = 0;
};

// Fails with "Edit {i} failed: ..." when an edit's result would exceed the
// bound or does not fit in memory.
Result<EditOutcome> apply_edits(const std::string& original, const std::vector<EditOperation>& edits) {
  std::size_t i = 0;
  try {
    EditOutcome outcome{original, json::Json::array(), 0};
    for (; i < edits.size(); ++i) {
      const EditOperation& edit = edits[i];
      auto attempt = replace_text(outcome.text, edit.old_string, edit.new_string, edit.replace_all);
      if (!attempt) return fail(error_with_prefix(fmt::format("Edit {} failed: ", i + 1), attempt.error()));
      Replaced& replaced = *attempt;
      // A found occurrence always changes the text: the replacement differs
      // from what it replaces.
      bool changed = replaced.occurrences > 0;
      std::uint64_t occurrences = changed ? (edit.replace_all ? replaced.occurrences : 1) : 0;
      if (changed) {
        ++outcome.successful;
        outcome.text = std::move(replaced.text);
      }
      outcome.edit_results.push_back({{"changed", changed},
                                      {"index", i + 1},
                                      {"new_string", preview(edit.new_string)},
                                      {"occurrences", occurrences},
                                      {"old_string", preview(edit.old_string)},
                                      {"replace_all", edit.replace_all}});
    }
    return outcome;
  } catch (const std::bad_alloc&) {
    return failf(ErrorCode::Io, "Edit {} failed: out of memory", i + 1);
  }
}

constexpr std::string_view kWriteFailed = "Failed to write file: ";

// Writes the edited text when it differs from the file (or the file is
// new), under the writers' `lock` taken before the file was read (or,
// where there was no folder to lock then, taken once it is made). An
// existing file is written as write_whole_file writes: only when the
// process may write it (a file it may not stays as it is with the OS's
// refusal), keeping its permission bits, owner and group, and only while it
// is still exactly what `read` holds (the same file, size, modification
// time and bytes); a file changed since, or one made since where there was
// none, is refused and nothing is written.
Result<WrittenFile> write_edited(const CheckedTarget& target, std::optional<ReadText>& read,
                                 const std::string& text, const std::optional<platform::FolderLock>& lock) {
  if (read && text == read->text) return WrittenFile{};
  WholeFileWrite how;
  how.failure_prefix = kWriteFailed;
  how.lock = lock ? &*lock : nullptr;
  ReadState state;
  if (read) {
    state = ReadState{&read->file, read->identity, read->modified, &read->text};
    how.read = &state;
  } else {
    how.expect_missing = true;
    if (target.path().has_parent_path()) JUVO_TRY(target.create_parent_directories());
  }
  return write_whole_file(target, text, how);
}

}  // namespace

Result<ToolResult> MultiEditTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(std::string path_param,
                        params::required_string(params, "file_path", "Missing file_path"));
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, check(path_param));
  const CheckedTarget judged(std::move(checked));
  JUVO_ASSIGN_OR_RETURN(EditRequest request, read_edit_request(params));
  const std::vector<EditOperation>& edits = request.edits;
  log::debug(kLogTarget, "MultiEdit: {} edits on {}", edits.size(), path_text(judged.path()));

  JUVO_TRY(judged.check_writable_kind());
  // Held until the answer: another writer's edit lands before this read or
  // after this write, never in between.
  JUVO_ASSIGN_OR_RETURN(LockedTarget locked,
                        lock_for_writing(judged, path_param, kWriteFailed, context.stop));
  const CheckedTarget& target = locked.target;
  const std::optional<platform::FolderLock>& lock = locked.lock;
  const fs::path& path = target.path();
  std::string shown = path_text(path);
  std::error_code exists_error;
  bool exists = fs::exists(path, exists_error);
  std::optional<ReadText> read;
  if (exists) {
    auto content = read_utf8_file(target);
    if (!content) return fail(target.step_error("Failed to read file: ", content.error()));
    read = std::move(*content);
  } else if (!request.create_if_not_exists && !(edits.size() == 1 && edits[0].old_string.empty())) {
    return tool_result_error("File does not exist: " + shown);
  }

  JUVO_TRY(check_stop(context.stop));
  if (request.backup && exists) {
    JUVO_ASSIGN_OR_RETURN(fs::path backup_file, target.copy_to_backup());
    log::debug(kLogTarget, "Created backup: {}", path_text(backup_file));
  }

  static const std::string kNoText;
  const std::string& original = read ? read->text : kNoText;
  JUVO_ASSIGN_OR_RETURN(EditOutcome outcome, apply_edits(original, edits));
  if (outcome.successful == 0 && !exists) {
    json::Json nothing = {{"edit_results", std::move(outcome.edit_results)},
                          {"edits_applied", 0},
                          {"file", shown},
                          {"message", "No changes made - no matching content found"}};
    return json_result(nothing, "No changes made - no matching content found");
  }
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(WrittenFile written, write_edited(target, read, outcome.text, lock));

  std::string summary = fmt::format("MultiEdit completed: {} edits, {} changes on {}", edits.size(),
                                    outcome.successful, shown) +
                        written.note();
  log::info(kLogTarget, "{}", summary);
  json::Json wrote = {{"backup_created", request.backup},
                      {"edit_results", std::move(outcome.edit_results)},
                      {"file", shown},
                      {"new_size", outcome.text.size()},
                      {"original_size", original.size()},
                      {"successful_changes", outcome.successful},
                      {"total_edits", edits.size()}};
  if (written.group_changed) wrote["group_changed"] = written.note().substr(1);
  return json_result(wrote, std::move(summary));
}

std::shared_ptr<MultiEditTool> create_multi_edit_tool(std::string working_dir) {
  return std::make_shared<MultiEditTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
