#include "tools/file/list_files_tool.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "tools/file/glob.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::list_files_tool";
constexpr std::size_t kOutputBudget = 8000;
constexpr std::size_t kNoticeReserve = 19;

json::Json list_files_schema() {
  json::Json properties = {
      {"path",
       {{"type", "string"}, {"description", "Path to the directory to list (default: current directory)"}}},
      {"pattern", {{"type", "string"}, {"description", "File pattern to match (e.g., '*.txt')"}}},
      {"recursive",
       {{"type", "boolean"}, {"description", "Whether to list files recursively (default: false)"}}},
      {"modified_after",
       {{"type", "string"},
        {"description",
         "Filter files modified after this date (ISO 8601 format: YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)"}}},
      {"modified_before",
       {{"type", "string"},
        {"description",
         "Filter files modified before this date (ISO 8601 format: YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS)"}}},
      {"show_timestamps",
       {{"type", "boolean"},
        {"description", "Show file modification timestamps in the output (default: false)"},
        {"default", false}}},
  };
  return json::Json{{"type", "object"}, {"properties", std::move(properties)}};
}

// ---------------------------------------------------------------------------
// Date filters.

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Between `min` and `max` decimal digits.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    int value = 0;
    while (n < max && pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') {
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return value;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool one_of(std::string_view set) {
    if (pos_ < text_.size() && set.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// One accepted shape of a date filter.
struct DateForm {
  std::size_t year_min;         // digits of the year (at most 4)
  std::size_t field_min;        // digits of the other fields (at most 2)
  std::string_view separators;  // between date and time; empty: no time
  bool fraction_and_zone;       // an optional fraction, then "Z"
};

// RFC 3339 in UTC (the caller appends the "Z"), "%Y-%m-%d" and
// "%Y-%m-%d %H:%M:%S".
constexpr DateForm kRfc3339{4, 2, "Tt ", true};
constexpr DateForm kDate{1, 1, "", false};
constexpr DateForm kDateTime{1, 1, " ", false};

std::optional<std::chrono::sys_seconds> parse_date(std::string_view text, const DateForm& form) {
  using namespace std::chrono;
  Scanner s(text);
  int fields[6] = {0, 0, 0, 0, 0, 0};  // year, month, day, hour, minute, second
  bool has_time = !form.separators.empty();
  for (int i = 0; i < (has_time ? 6 : 3); ++i) {
    auto value = i == 0 ? s.digits(form.year_min, 4) : s.digits(form.field_min, 2);
    if (!value) return std::nullopt;
    fields[i] = *value;
    bool last = i == (has_time ? 5 : 2);
    bool separated = last || (i < 2 ? s.literal('-') : i == 2 ? s.one_of(form.separators) : s.literal(':'));
    if (!separated) return std::nullopt;
  }
  if (form.fraction_and_zone) {
    if (s.literal('.')) {
      if (!s.digits(1, 9)) return std::nullopt;
      while (s.digits(1, 9)) {
      }
    }
    if (!s.literal('Z')) return std::nullopt;
  }
  if (!s.at_end()) return std::nullopt;
  year_month_day date{year{fields[0]}, month{static_cast<unsigned>(fields[1])},
                      day{static_cast<unsigned>(fields[2])}};
  if (!date.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return std::nullopt;
  return sys_days{date} + hours{fields[3]} + minutes{fields[4]} + seconds{fields[5]};
}

// ---------------------------------------------------------------------------
// Collecting entries.

struct ListEntry {
  fs::path path;
  bool is_dir = false;
  std::optional<fs::file_time_type> modified;
};

struct Filters {
  bool has_pattern = false;
  std::optional<Glob> glob;  // empty with has_pattern: the pattern matches nothing
  std::optional<std::chrono::sys_seconds> after;
  std::optional<std::chrono::sys_seconds> before;
  bool recursive = false;
};

bool passes_dates(const ListEntry& entry, const Filters& filters) {
  if (!entry.modified) return !filters.after && !filters.before;
  auto time = to_sys_time(*entry.modified);
  if (filters.after && time < *filters.after) return false;
  return !filters.before || time <= *filters.before;
}

// Whether the name filter lets the entry be listed.
bool passes_name(const fs::path& path, const Filters& filters) {
  if (!filters.has_pattern) return true;
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  return filters.glob && filters.glob->matches(name);
}

// The directories a recursive listing has entered, by identity.
struct IdentityOrder {
  bool operator()(const platform::FileIdentity& a, const platform::FileIdentity& b) const {
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
  }
};
using VisitedDirs = std::set<platform::FileIdentity, IdentityOrder>;

// Where a recursive listing may go. A listing of a confined path stays
// beneath the folder it was confined to: a link that leads out of it is
// listed but not entered, and a link that stays beneath it is entered
// through that folder, opened beneath it.
struct ListScope {
  std::filesystem::path confinement;         // empty: the listing is not confined
  std::optional<platform::Folder> confined;  // the confinement folder, open
};

// The folder a directory entry of `folder` leads to, for a recursive
// listing: a folder is opened beneath its parent, a link followed as
// `scope` allows; nullopt for a link not to be entered.
Result<std::optional<platform::Folder>> enter(const platform::Folder& folder,
                                              const platform::FolderEntry& item, const fs::path& path,
                                              const ListScope& scope) {
  if (item.kind == platform::EntryKind::Directory) {
    auto opened = folder.open_folder(item.name, platform::LastLink::Refuse);
    if (opened) return std::optional<platform::Folder>(std::move(*opened));
    // A link put in its place since the folder was read is taken as a link.
    if (!opened.error().is(ErrorCode::Refused)) return std::unexpected(opened.error());
  }
  if (!scope.confined) {
    JUVO_ASSIGN_OR_RETURN(platform::Folder opened, platform::Folder::open(path));
    return std::optional<platform::Folder>(std::move(opened));
  }
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  auto below = path_below(target, scope.confinement);
  if (!below) {
    log::debug(kLogTarget, "Not entering {}: it leads out of the folder the listing is confined to",
               path_text(path));
    return std::optional<platform::Folder>();
  }
  JUVO_ASSIGN_OR_RETURN(platform::Folder opened, scope.confined->open_folder(*below));
  return std::optional<platform::Folder>(std::move(opened));
}

// Appends the entries of `folder`, found at `directory`, (and, when
// recursive, of everything below it) to `out`. `visited` holds the
// identities of the directories entered so far: each directory is entered
// once, so a link to one already entered (a cycle, or links that fan out to
// the same folders) is listed but not entered again. Checks `stop` before
// each entry.
Status list_dir_entries(const platform::Folder& folder, const fs::path& directory, const Filters& filters,
                        const ListScope& scope, VisitedDirs& visited, std::vector<ListEntry>& out,
                        const std::stop_token& stop) {
  constexpr std::string_view kFailed = "Failed to read directory: ";
  auto items = folder.entries();
  if (!items) return fail(error_with_prefix(kFailed, items.error()));
  for (const auto& item : *items) {
    JUVO_TRY(check_stop(stop));
    ListEntry entry;
    entry.path = directory / item.name;
    // Links are followed for the kind and the time.
    auto info = folder.entry_info(item.name, platform::LastLink::Follow);
    entry.is_dir = info ? info->directory : item.kind == platform::EntryKind::Directory;
    if (info) entry.modified = info->modified;

    if (passes_dates(entry, filters) && passes_name(entry.path, filters)) out.push_back(entry);

    if (entry.is_dir && filters.recursive) {
      auto below = enter(folder, item, entry.path, scope);
      if (!below) return fail(error_with_prefix(kFailed, below.error()));
      if (!*below) continue;
      auto identity = (*below)->identity();
      if (identity && !visited.insert(*identity).second) {
        log::debug(kLogTarget, "Not entering {} again: it leads back to a directory being listed",
                   path_text(entry.path));
        continue;
      }
      JUVO_TRY(list_dir_entries(**below, entry.path, filters, scope, visited, out, stop));
    }
  }
  return {};
}

}  // namespace

Result<std::chrono::sys_seconds> parse_time_filter(std::string_view text) {
  if (auto t = parse_date(std::string(text) + "Z", kRfc3339)) return *t;
  if (auto t = parse_date(text, kDate)) return *t;
  if (auto t = parse_date(text, kDateTime)) return *t;
  return failf(
      ErrorCode::InvalidArgument,
      "Invalid time format: {}. Expected formats: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SS, or YYYY-MM-DD HH:MM:SS",
      text);
}

ListFilesTool::ListFilesTool(std::string working_dir)
    : FileTool("list_files",
               "List files in a directory, optionally filtering by pattern and date. This tool ONLY shows "
               "file/directory names and optional timestamps.",
               list_files_schema(), std::move(working_dir)) {}

namespace {

// The parameters of one list_files call besides its path.
Result<Filters> read_filters(const json::Json& params) {
  Filters filters;
  filters.recursive = params::optional_bool(params, "recursive").value_or(false);
  if (auto text = params::optional_string(params, "modified_after")) {
    JUVO_ASSIGN_OR_RETURN(filters.after, parse_time_filter(*text));
  }
  if (auto text = params::optional_string(params, "modified_before")) {
    JUVO_ASSIGN_OR_RETURN(filters.before, parse_time_filter(*text));
  }
  if (auto pattern = params::optional_string(params, "pattern")) {
    filters.has_pattern = true;
    filters.glob = Glob::compile(*pattern);
  }
  return filters;
}

// The answer: a header, then one line per entry while they fit the budget.
ToolResult listing_output(const fs::path& directory, const std::string& shown,
                          const std::vector<ListEntry>& entries, bool show_timestamps) {
  std::string output = fmt::format("Directory: {}\nFound {} items\n---\n", shown, entries.size());
  std::size_t used = text::count_code_points(output) + kNoticeReserve;
  std::size_t budget = kOutputBudget > used ? kOutputBudget - used : 0;
  std::size_t shown_count = 0;
  for (const auto& entry : entries) {
    std::string line = entry.is_dir ? "[DIR] " : "[FILE] ";
    line += relative_text(entry.path, directory);
    if (show_timestamps) {
      std::optional<std::string> time = entry.modified ? format_utc_time(*entry.modified) : std::nullopt;
      line += " [" + time.value_or("Unknown") + "]";
    }
    line += "\n";
    std::size_t chars = text::count_code_points(line);
    if (chars > budget) {
      output += fmt::format("\n[... 显示了前 {} 个文件，剩余 {} 个文件已截断 ...]", shown_count,
                            entries.size() - shown_count);
      break;
    }
    output += line;
    budget -= chars;
    ++shown_count;
  }
  return tool_result_success(std::move(output));
}

}  // namespace

Result<ToolResult> ListFilesTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  std::string path_param = params::optional_string(params, "path").value_or(".");
  bool show_timestamps = params::optional_bool(params, "show_timestamps").value_or(false);
  JUVO_ASSIGN_OR_RETURN(Filters filters, read_filters(params));

  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, check(path_param));
  const CheckedTarget target(std::move(checked));
  const fs::path& directory = target.path();
  std::string shown = path_text(directory);

  auto kind = target.kind();
  if (!kind) {
    if (target.leads_out(kind.error())) return fail(target.step_error("", kind.error()));
    return tool_result_error(fmt::format("Failed to check directory {}: {}", shown, kind.error().message()));
  }
  if (*kind == PathKind::Missing) return tool_result_error("Directory does not exist: " + shown);
  if (*kind != PathKind::Directory) return tool_result_error("Path is not a directory: " + shown);

  constexpr std::string_view kFailed = "Failed to read directory: ";
  auto top = target.open_folder();
  if (!top) return fail(target.step_error(kFailed, top.error()));
  ListScope scope;
  if (target.confined() && filters.recursive) {
    auto confined = target.folder();
    if (!confined) return fail(target.step_error(kFailed, confined.error()));
    scope.confinement = target.confinement();
    scope.confined = std::move(*confined);
  }

  std::vector<ListEntry> entries;
  // A listing too large for memory fails as a directory that cannot be
  // read, rather than with an exception.
  try {
    VisitedDirs visited;
    if (auto identity = top->identity()) visited.insert(*identity);
    JUVO_TRY(list_dir_entries(*top, directory, filters, scope, visited, entries, context.stop));
    return listing_output(directory, shown, entries, show_timestamps);
  } catch (const std::bad_alloc&) {
    return fail(ErrorCode::Io, "Failed to read directory: out of memory");
  }
}

std::shared_ptr<ListFilesTool> create_list_files_tool(std::string working_dir) {
  return std::make_shared<ListFilesTool>(std::move(working_dir));
}

}  // namespace torvik::tools::file
