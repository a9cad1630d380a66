#include "tools/file/find_tool.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "tools/file/glob.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/regex.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::find_tool";
constexpr std::uint64_t kDefaultMaxResults = 100;
constexpr std::uint64_t kMaxResultsCap = 1000;
constexpr std::int64_t kDefaultMaxDepth = 3;
constexpr std::size_t kDetectionSample = 4096;
constexpr std::size_t kBinarySample = 512;
constexpr std::size_t kLineBuffer = 8192;
constexpr std::string_view kMissingPattern =
    "Missing required parameter 'pattern'. For filename search use glob like '*.txt' or regex like "
    "'.*\\.txt'. "
    "For content search use regex like 'error|warning'";

constexpr std::array<std::string_view, 7> kSupportedKeys = {
    "pattern", "path", "type", "case_insensitive", "encoding", "max_results", "max_depth"};

constexpr std::array<std::string_view, 59> kBinaryExtensions = {
    "exe",  "dll", "so",   "dylib", "bin",  "app", "zip",    "rar",     "7z",   "tar", "gz",  "bz2",
    "xz",   "jpg", "jpeg", "png",   "gif",  "bmp", "ico",    "tiff",    "webp", "mp4", "avi", "mkv",
    "mov",  "wmv", "flv",  "webm",  "mp3",  "wav", "flac",   "aac",     "ogg",  "wma", "pdf", "doc",
    "docx", "xls", "xlsx", "ppt",   "pptx", "db",  "sqlite", "sqlite3", "mdb",  "pyc", "pyo", "class",
    "jar",  "war", "ear",  "o",     "obj",  "lib", "a",      "deb",     "rpm",  "dmg", "iso"};

json::Json find_schema() {
  json::Json properties = {
      {"pattern",
       {{"type", "string"},
        {"description",
         "Search pattern. For filename search: supports glob (e.g. '*.rs', '*.txt') or regex. For content "
         "search: "
         "regex pattern (e.g. 'error|warning')."}}},
      {"path", {{"type", "string"}, {"description", "Directory or file to search in"}, {"default", "."}}},
      {"type",
       {{"type", "string"},
        {"description",
         "Search type: 'filename' (by file/dir name, default), 'content' (search file contents), 'file' "
         "(files "
         "only), 'dir' (directories only), 'any' (both files and dirs)"},
        {"default", "filename"}}},
      {"case_insensitive",
       {{"type", "boolean"},
        {"description", "Case insensitive matching (default: true)"},
        {"default", true}}},
      {"encoding",
       {{"type", "string"},
        {"description",
         "Text encoding used for content search. Use 'auto' (default) or specify a label recognized by the "
         "WHATWG "
         "Encoding Standard (examples: 'utf-8', 'gbk', 'gb18030', 'shift-jis')."},
        {"default", "auto"}}},
      {"max_results",
       {{"type", "integer"},
        {"description", "Maximum number of matches to return (default: 100)"},
        {"default", 100},
        {"minimum", 1},
        {"maximum", 1000}}},
      {"max_depth",
       {{"type", "integer"},
        {"description", "Maximum recursion depth for directory traversal (-1 = unlimited)"},
        {"default", 3}}},
  };
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", {"pattern"}}};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A model-supplied regular expression, or the error shown to the model.
Result<regex::Regex> compile_regex(const std::string& pattern, bool case_insensitive) {
  auto compiled = regex::Regex::compile(pattern, {.case_insensitive = case_insensitive});
  if (!compiled) {
    return failf(ErrorCode::InvalidArgument,
                 "Invalid regular expression pattern '{}': {}. Please check your regex syntax.", pattern,
                 compiled.error().message());
  }
  return compiled;
}

// Visits `root` (depth 0) and then what lies below it, depth first, a
// directory before its contents, in the order the file system gives;
// directory links are not followed; nothing deeper than `max_depth` (when
// it is not negative). `visit(path, type)` gets the entry's own type (links
// not followed) and returns false to stop the walk. Returns false when
// stopped. Entries that cannot be read are logged and skipped.
template <class Visit>
bool walk_below(const fs::path& directory, std::int64_t depth, std::int64_t max_depth, Visit& visit) {
  if (max_depth >= 0 && depth >= max_depth) return true;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) {
    log::debug(kLogTarget, "Skipping inaccessible entry: {}: {}", path_text(directory), ec.message());
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_error;
    fs::file_status status = it->symlink_status(type_error);
    if (type_error) {
      log::debug(kLogTarget, "Skipping inaccessible entry: {}: {}", path_text(it->path()),
                 type_error.message());
      continue;
    }
    if (!visit(it->path(), status.type())) return false;
    if (status.type() == fs::file_type::directory && !walk_below(it->path(), depth + 1, max_depth, visit)) {
      return false;
    }
  }
  if (ec) log::debug(kLogTarget, "Skipping inaccessible entry: {}: {}", path_text(directory), ec.message());
  return true;
}

// Walks as walk_below does from `root` (visited first), checking `stop`
// before each entry; fails with Aborted when the walk was stopped.
template <class Visit>
Status walk(const fs::path& root, std::int64_t max_depth, const std::stop_token& stop, Visit visit) {
  auto checked = [&](const fs::path& path, fs::file_type type) {
    return !stop.stop_requested() && visit(path, type);
  };
  std::error_code ec;
  fs::file_status status = fs::status(root, ec);
  if (checked(root, status.type()) && status.type() == fs::file_type::directory) {
    walk_below(root, 0, max_depth, checked);
  }
  return check_stop(stop);
}

std::string count_text(std::uint64_t count, std::uint64_t max_results) {
  return count < max_results ? std::to_string(count) : fmt::format("{}+", max_results);
}

// The binary test of content search in a tree.
bool looks_binary(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) {
    extension = ascii_lower(extension.substr(1));
    if (std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), extension) != kBinaryExtensions.end()) {
      return true;
    }
  }
  auto file = platform::File::open_read(path);
  if (!file) return false;
  char sample[kBinarySample];
  auto n = file->read(sample, sizeof sample);
  if (!n) return false;
  std::size_t control = 0;
  for (std::size_t i = 0; i < *n; ++i) {
    auto b = static_cast<unsigned char>(sample[i]);
    if (b == 0) return true;
    if (b < 32 && b != 9 && b != 10 && b != 13) ++control;
  }
  return *n > 0 && control * 10 > *n * 3;
}

// The encoding content search uses for a file.
const text::Encoding& choose_encoding(const std::string& label, std::string_view sample) {
  std::string lower = ascii_lower(label);
  if (lower == "utf-8") return text::Encoding::utf8();
  if (lower == "gbk" || lower == "gb2312") return text::Encoding::gbk();
  if (lower == "gb18030") return text::Encoding::gb18030();
  if (lower != "auto" && !lower.empty()) {
    if (const text::Encoding* named = text::Encoding::for_label(lower)) return *named;
  }
  return text::detect_text_encoding(sample, text::Encoding::gb18030());
}

// Results are shown relative to the working directory, as given or, when a
// path is not below that form, as resolved (links followed).
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& given) : given_(given) {
    std::error_code ec;
    resolved_ = fs::weakly_canonical(given_, ec);
    if (ec) resolved_ = given_;
  }

  std::string relative(const fs::path& path) const {
    if (auto below = path_below(path, given_)) return path_text(*below);
    return relative_text(path, resolved_);
  }

 private:
  fs::path given_;
  fs::path resolved_;
};

struct ContentSearch {
  const regex::Regex& regex;
  const std::string& encoding;
  const WorkingDir& working_dir;
  std::uint64_t max_results;
  std::uint64_t count = 0;  // matches so far, over all files
  std::vector<std::string> results;
};

// Searches one file line by line; returns whether it had a match.
Result<bool> search_file_content(const fs::path& path, ContentSearch& search) {
  JUVO_ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(path));

  std::string sample(kDetectionSample, '\0');
  auto got = file.read(sample.data(), sample.size());
  sample.resize(got ? *got : 0);
  const text::Encoding& encoding = choose_encoding(search.encoding, sample);
  JUVO_TRY(file.seek(0));

  std::string shown = search.working_dir.relative(path);
  text::Decoder decoder(encoding);
  std::uint64_t line_number = 0;
  bool matched = false;
  auto handle_line = [&](std::string_view line) {
    ++line_number;
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    text::DecodeResult decoded = decoder.decode(line);
    if (search.regex.partial_match(decoded.text)) {
      search.results.push_back(fmt::format("{}:{}: {}", shown, line_number, decoded.text));
      ++search.count;
      matched = true;
    }
  };

  std::array<char, kLineBuffer> buffer;
  std::string partial;  // a line longer than what the buffer held so far
  bool at_end = false;
  while (search.count < search.max_results && !at_end) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, file.read(buffer.data(), buffer.size()));
    if (n == 0) {
      at_end = true;
      break;
    }
    std::string_view data(buffer.data(), n);
    while (!data.empty() && search.count < search.max_results) {
      std::size_t newline = data.find('\n');
      if (newline == std::string_view::npos) {
        partial.append(data);
        break;
      }
      if (partial.empty()) {
        handle_line(data.substr(0, newline + 1));
      } else {
        partial.append(data.substr(0, newline + 1));
        handle_line(partial);
        partial.clear();
      }
      data.remove_prefix(newline + 1);
    }
  }
  if (at_end && !partial.empty() && search.count < search.max_results) handle_line(partial);
  return matched;
}

}  // namespace

FindTool::FindTool(std::string working_dir)
    : FileTool("find",
               "Unified search tool - find files by glob/regex, or search file contents by regex. Supports "
               "encoding "
               "for content search and scans large files line-by-line. Returns up to max_results.",
               find_schema(), std::move(working_dir)) {}

Status FindTool::validate_params(const json::Json& params) const {
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) {
      if (std::find(kSupportedKeys.begin(), kSupportedKeys.end(), key) == kSupportedKeys.end()) {
        return failf(
            ErrorCode::InvalidArgument,
            "Unsupported parameter '{}'. Supported parameters are: {}. Please check your parameter names for "
            "typos.",
            key, fmt::join(kSupportedKeys, ", "));
      }
    }
  }
  auto value = [&](const char* key) { return params::find(params, key); };
  const json::Json* pattern = value("pattern");
  if (!pattern || !pattern->is_string()) {
    return fail(
        ErrorCode::InvalidArgument,
        "Missing required parameter 'pattern' (string): search pattern. For filename search: glob like "
        "'*.rs' or "
        "regex like '.*\\.rs'. For content search: regex like 'error|warning'.");
  }
  if (const auto* path = value("path"); path && !path->is_string()) {
    return fail(ErrorCode::InvalidArgument,
                "Parameter 'path' must be a string. Example: \".\" or \"src/\" or \"/absolute/path\"");
  }
  if (const auto* type = value("type")) {
    if (!type->is_string()) {
      return fail(
          ErrorCode::InvalidArgument,
          "Parameter 'type' must be a string: \"filename\", \"content\", \"file\", \"dir\", or \"any\"");
    }
    static constexpr std::string_view kTypes[] = {"filename", "content", "file", "dir", "any"};
    if (std::find(std::begin(kTypes), std::end(kTypes), type->get<std::string>()) == std::end(kTypes)) {
      return fail(
          ErrorCode::InvalidArgument,
          "Parameter 'type' must be one of: \"filename\" (search file/dir names, default), \"content\" "
          "(search file "
          "contents), \"file\" (files only), \"dir\" (directories only), or \"any\" (both files and dirs)");
    }
  }
  if (const auto* ci = value("case_insensitive"); ci && !ci->is_boolean()) {
    return fail(ErrorCode::InvalidArgument, "Parameter 'case_insensitive' must be a boolean");
  }
  if (const auto* encoding = value("encoding"); encoding && !encoding->is_string()) {
    return fail(ErrorCode::InvalidArgument,
                "Parameter 'encoding' must be a string. Examples: 'auto', 'utf-8', 'gbk', 'gb18030'");
  }
  if (const auto* max_results = value("max_results"); max_results && !max_results->is_number()) {
    return fail(ErrorCode::InvalidArgument, "Parameter 'max_results' must be an integer (1..=1000)");
  }
  if (const auto* max_depth = value("max_depth"); max_depth && !max_depth->is_number()) {
    return fail(
        ErrorCode::InvalidArgument,
        "Parameter 'max_depth' must be an integer. Use -1 for unlimited depth, 0 for current directory only, "
        "or "
        "positive number for max levels");
  }
  return {};
}

namespace {

// The parameters of one find call, read leniently.
struct FindRequest {
  std::string pattern;
  std::string path;
  std::string type;
  bool case_insensitive = true;
  std::string encoding;
  std::uint64_t max_results = kDefaultMaxResults;
  std::int64_t max_depth = kDefaultMaxDepth;
};

Result<FindRequest> read_find_request(const json::Json& params) {
  FindRequest request;
  JUVO_ASSIGN_OR_RETURN(request.pattern, params::required_string(params, "pattern", kMissingPattern));
  request.path = params::optional_string(params, "path").value_or(".");
  request.type = params::optional_string(params, "type").value_or("filename");
  request.case_insensitive = params::optional_bool(params, "case_insensitive").value_or(true);
  request.encoding = params::optional_string(params, "encoding").value_or("auto");
  request.max_results =
      std::min(params::optional_uint(params, "max_results").value_or(kDefaultMaxResults), kMaxResultsCap);
  request.max_depth = params::optional_int(params, "max_depth").value_or(kDefaultMaxDepth);
  return request;
}

// Content search in one file or in the files of a tree.
Result<ToolResult> find_content(const FindRequest& request, const fs::path& root, PathKind kind,
                                const std::string& shown, const WorkingDir& working_dir,
                                const std::stop_token& stop) {
  JUVO_ASSIGN_OR_RETURN(regex::Regex compiled, compile_regex(request.pattern, request.case_insensitive));
  const std::uint64_t max_results = request.max_results;
  ContentSearch search{compiled, request.encoding, working_dir, max_results, 0, {}};
  std::uint64_t scanned = 0;
  std::uint64_t matched = 0;
  if (kind == PathKind::RegularFile) {
    auto found = search_file_content(root, search);
    if (!found) {
      const Error& cause = found.error();
      return fail(Error(
          cause.code(),
          fmt::format("Cannot read file '{}': {}. Please check file permissions.", shown, cause.message()),
          cause.os_errno()));
    }
    scanned = 1;
    matched = *found ? 1 : 0;
  } else if (kind != PathKind::Directory) {
    return failf(ErrorCode::InvalidArgument, "Search path '{}' is neither a file nor a directory.", shown);
  } else {
    JUVO_TRY(walk(root, request.max_depth, stop, [&](const fs::path& entry, fs::file_type entry_type) {
      if (entry_type != fs::file_type::regular) return true;
      ++scanned;
      if (looks_binary(entry)) {
        log::debug(kLogTarget, "Skipping binary file: {}", path_text(entry));
        return true;
      }
      auto found = search_file_content(entry, search);
      if (!found) {
        log::debug(kLogTarget, "Skipping unreadable file: {}", path_text(entry));
      } else if (*found) {
        ++matched;
      }
      if (search.count >= max_results) {
        search.results.push_back(
            fmt::format("... truncated, showing first {} matches (scanned {} files, matched {} files)",
                        max_results, scanned, matched));
        return false;
      }
      return true;
    }));
  }
  log::info(kLogTarget, "Content search completed: {} matches in {} files out of {} files scanned",
            search.count, matched, scanned);
  if (search.results.empty()) {
    return tool_result_success(fmt::format("No content matches found for pattern '{}' (scanned {} files)",
                                           request.pattern, scanned));
  }
  return tool_result_success(
      fmt::format("Found {} content matches for '{}' in {} files (scanned {} files):\n{}",
                  count_text(search.count, max_results), request.pattern, matched, scanned,
                  fmt::join(search.results, "\n")));
}

// Search by name (with a glob when the pattern has "*", "?" or "[", else a
// regular expression) in a tree.
Result<ToolResult> find_names(const FindRequest& request, const fs::path& root, PathKind kind,
                              const std::string& shown, const WorkingDir& working_dir,
                              const std::stop_token& stop) {
  const std::string& type = request.type;
  const std::string& pattern = request.pattern;
  const bool case_insensitive = request.case_insensitive;
  if (type != "filename" && type != "file" && type != "dir" && type != "any") {
    return failf(ErrorCode::InvalidArgument,
                 "Invalid search type '{}'. Use 'filename', 'content', 'file', 'dir', or 'any'", type);
  }
  if (kind != PathKind::Directory) {
    return failf(
        ErrorCode::InvalidArgument,
        "Search path is not a directory: '{}'. For filename search, the 'path' parameter must point to a "
        "directory.",
        shown);
  }

  std::optional<Glob> glob;
  std::optional<regex::Regex> compiled;
  if (pattern.find_first_of("*?[") != std::string::npos) {
    glob = Glob::compile(case_insensitive ? text::to_lower(pattern) : pattern);
  }
  if (!glob) {
    JUVO_ASSIGN_OR_RETURN(compiled, compile_regex(pattern, case_insensitive));
  }
  std::string_view mode = glob ? "glob" : "regex";

  std::uint64_t scanned = 0;
  std::uint64_t found = 0;
  std::vector<std::string> results;
  JUVO_TRY(walk(root, request.max_depth, stop, [&](const fs::path& entry, fs::file_type entry_type) {
    ++scanned;
    std::string name = entry.has_filename() ? path_text(entry.filename()) : path_text(entry);
    if (type == "file" && entry_type != fs::file_type::regular) return true;
    if (type == "dir" && entry_type != fs::file_type::directory) return true;
    bool matches =
        glob ? glob->matches(case_insensitive ? text::to_lower(name) : name) : compiled->partial_match(name);
    if (!matches) return true;
    ++found;
    results.push_back(working_dir.relative(entry));
    if (results.size() >= request.max_results) {
      results.push_back(fmt::format("... truncated, showing first {} matches (scanned {} items)",
                                    request.max_results, scanned));
      return false;
    }
    return true;
  }));
  log::info(kLogTarget, "Filename search completed: {} matches out of {} items scanned", found, scanned);
  if (found == 0) {
    return tool_result_success(
        fmt::format("No files found matching {} pattern '{}' (type: {}, scanned {} items)", mode, pattern,
                    type, scanned));
  }
  return tool_result_success(fmt::format("Found {} items matching {} pattern '{}' (type: {}):\n{}",
                                         count_text(found, request.max_results), mode, pattern, type,
                                         fmt::join(results, "\n")));
}

}  // namespace

Result<ToolResult> FindTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(FindRequest request, read_find_request(params));
  log::debug(kLogTarget, "Searching with pattern: {} in path: {} (type: {}, encoding: {}, ci: {})",
             request.pattern, request.path, request.type, request.encoding, request.case_insensitive);

  JUVO_ASSIGN_OR_RETURN(fs::path root, resolve(request.path));
  std::string shown = path_text(root);
  auto kind = path_kind(root);
  if (!kind || *kind == PathKind::Missing) {
    return failf(ErrorCode::NotFound, "Search path does not exist: '{}'. Please check the path parameter.",
                 shown);
  }
  const WorkingDir working_dir(this->working_dir());
  if (request.type == "content") return find_content(request, root, *kind, shown, working_dir, context.stop);
  return find_names(request, root, *kind, shown, working_dir, context.stop);
}

std::shared_ptr<FindTool> create_find_tool(std::string working_dir) {
  return std::make_shared<FindTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
