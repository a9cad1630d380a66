#include "tools/file/find_tool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "platform/folder.h"
#include "tools/file/glob.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::find_tool";
constexpr std::uint64_t kDefaultMaxResults = 100;
constexpr std::uint64_t kMaxResultsCap = 1000;
constexpr std::int64_t kDefaultMaxDepth = 3;
constexpr std::size_t kDetectionSample = 4096;
constexpr std::size_t kBinarySample = 512;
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

// The entry's own type (a link is a link) as the walk's visitors see it;
// nullopt when it cannot be told (`error` then says why).
std::optional<fs::file_type> own_type(const platform::Folder& folder, const platform::FolderEntry& entry,
                                      Error& error) {
  switch (entry.kind) {
    case platform::EntryKind::Regular:
      return fs::file_type::regular;
    case platform::EntryKind::Directory:
      return fs::file_type::directory;
    case platform::EntryKind::Link:
      return fs::file_type::symlink;
    case platform::EntryKind::Other:
      return fs::file_type::unknown;
    case platform::EntryKind::Unknown:
      break;
  }
  auto info = folder.entry_info(entry.name, platform::LastLink::Refuse);
  if (!info) {
    error = info.error();
    return std::nullopt;
  }
  if (info->regular) return fs::file_type::regular;
  if (info->directory) return fs::file_type::directory;
  return fs::file_type::unknown;
}

// A file the walk met, to be opened for reading: by its name in its folder,
// which the walk holds open (a link put in its place is refused), or, for a
// search of one file, as the checked target.
struct FileToRead {
  fs::path path;  // as shown
  std::shared_ptr<const platform::Folder> folder;
  std::string name;
  const CheckedTarget* target = nullptr;

  Result<platform::File> open() const {
    if (target) return target->open_read();
    return folder->open_read(name, platform::LastLink::Refuse);
  }
};

// Whether an error means the process ran out of descriptors (or the system
// of open files): a search that meets it cannot see the rest of the tree,
// so it fails instead of answering with what it saw.
bool out_of_descriptors(int os_errno) {
  return os_errno == static_cast<int>(std::errc::too_many_files_open) ||
         os_errno == static_cast<int>(std::errc::too_many_files_open_in_system);
}

// How a walk goes: its depth limit, whether it passes over directories on
// the kernel's made-up file systems (proc, sysfs), whose files may block a
// reader forever, and the failure that ended it early.
struct WalkState {
  std::int64_t max_depth = -1;
  bool skip_kernel_file_systems = false;
  std::optional<Error> failure;
};

// Visits what lies below the open folder `folder`, found at `directory`
// (depth `depth`), depth first, a directory before its contents, in the
// order the file system gives; every folder is opened beneath its parent,
// so directory links are not followed, nor links put in a folder's place;
// nothing deeper than `max_depth` (when it is not negative).
// `visit(file)` gets each entry as a FileToRead with its own type (links
// not followed) and returns false to stop the walk. Returns false when
// stopped. Entries that cannot be read are skipped; `skipped(text)` gets
// the debug line that names each of them, at its place in the walk. Running
// out of descriptors stops the walk with the failure kept in `state`.
template <class Visit, class Skipped>
bool walk_below(const std::shared_ptr<const platform::Folder>& folder, const fs::path& directory,
                std::int64_t depth, WalkState& state, Visit& visit, Skipped& skipped) {
  if (state.max_depth >= 0 && depth >= state.max_depth) return true;
  // Whether `error`, met at `where`, stops the walk; otherwise it is skipped.
  auto stop_on = [&](const fs::path& where, const Error& error) {
    if (out_of_descriptors(error.os_errno())) {
      state.failure = Error(error.code(),
                            fmt::format("Failed to read directory {}: {}", path_text(where), error.message()),
                            error.os_errno());
      return true;
    }
    skipped(fmt::format("Skipping inaccessible entry: {}: {}", path_text(where), error.message()));
    return false;
  };
  auto entries = folder->entries();
  if (!entries) return !stop_on(directory, entries.error());
  for (const auto& entry : *entries) {
    FileToRead file{directory / entry.name, folder, entry.name, nullptr};
    Error type_error;
    std::optional<fs::file_type> type = own_type(*folder, entry, type_error);
    if (!type) {
      skipped(fmt::format("Skipping inaccessible entry: {}: {}", path_text(file.path), type_error.message()));
      continue;
    }
    if (!visit(file, *type)) return false;
    if (*type != fs::file_type::directory) continue;
    auto below = folder->open_folder(entry.name, platform::LastLink::Refuse);
    if (!below) {
      if (stop_on(file.path, below.error())) return false;
      continue;
    }
    if (state.skip_kernel_file_systems && below->on_kernel_file_system()) continue;
    auto held = std::make_shared<const platform::Folder>(std::move(*below));
    if (!walk_below(held, file.path, depth + 1, state, visit, skipped)) return false;
  }
  return true;
}

void log_skipped(const std::string& line) { log::debug(kLogTarget, "{}", line); }

// Walks as walk_below does from the checked `root` (visited first, as a
// FileToRead of the target), whose kind is `kind`, checking `stop` before
// each entry, then runs `finish()` (which may fail); fails with Aborted
// when the walk was stopped, with the walk's failure when it ran out of
// descriptors, and with the path check's refusal when the root now leads
// out of the folder it was confined to.
template <class Visit, class Skipped, class Finish>
Status walk(const CheckedTarget& root, PathKind kind, WalkState state, const std::stop_token& stop,
            Visit visit, Skipped skipped, Finish finish) {
  auto checked = [&](const FileToRead& file, fs::file_type type) {
    return !stop.stop_requested() && visit(file, type);
  };
  fs::file_type type = kind == PathKind::Directory     ? fs::file_type::directory
                       : kind == PathKind::RegularFile ? fs::file_type::regular
                                                       : fs::file_type::unknown;
  if (checked(FileToRead{root.path(), nullptr, "", &root}, type) && kind == PathKind::Directory) {
    auto folder = root.open_folder();
    if (!folder) {
      if (root.leads_out(folder.error())) return fail(root.step_error("", folder.error()));
      if (out_of_descriptors(folder.error().os_errno())) {
        return fail(Error(
            folder.error().code(),
            fmt::format("Failed to read directory {}: {}", path_text(root.path()), folder.error().message()),
            folder.error().os_errno()));
      }
      skipped(fmt::format("Skipping inaccessible entry: {}: {}", path_text(root.path()),
                          folder.error().message()));
    } else if (!(state.skip_kernel_file_systems && folder->on_kernel_file_system())) {
      auto held = std::make_shared<const platform::Folder>(std::move(*folder));
      walk_below(held, root.path(), 0, state, checked, skipped);
    }
  }
  if (state.failure) return fail(std::move(*state.failure));
  JUVO_TRY(finish());
  return check_stop(stop);
}

template <class Visit>
Status walk(const CheckedTarget& root, PathKind kind, std::int64_t max_depth, const std::stop_token& stop,
            Visit visit) {
  return walk(root, kind, WalkState{.max_depth = max_depth, .skip_kernel_file_systems = false, .failure = {}},
              stop, std::move(visit), log_skipped, []() -> Status { return {}; });
}

std::string count_text(std::uint64_t count, std::uint64_t max_results) {
  return count < max_results ? std::to_string(count) : fmt::format("{}+", max_results);
}

// The binary test of content search in a tree by name alone.
bool has_binary_extension(const fs::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return false;
  extension = text::ascii_lower(std::string_view(extension).substr(1));
  return std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), extension) != kBinaryExtensions.end();
}

// The binary test on the first bytes of a file (at most kBinarySample).
bool sample_looks_binary(std::string_view sample) {
  std::size_t control = 0;
  for (char c : sample) {
    auto b = static_cast<unsigned char>(c);
    if (b == 0) return true;
    if (b < 32 && b != 9 && b != 10 && b != 13) ++control;
  }
  return !sample.empty() && control * 10 > sample.size() * 3;
}

// The encoding content search uses for a file.
const text::Encoding& choose_encoding(const std::string& label, std::string_view sample) {
  std::string lower = text::ascii_lower(label);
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

// `pattern` compiled to match many whole lines at once: "^" and "$" at
// every line's ends, and no match across a newline, so that a text of whole
// lines matches exactly when one of its lines, taken alone, does. Nullopt
// for a pattern where the two could differ: one with flags of its own
// ("(?-m)" and the like), or the text anchors "\A" and "\z", or "\C" (any
// byte).
std::optional<regex::Regex> whole_lines_regex(const std::string& pattern, bool case_insensitive) {
  if (pattern.find("(?") != std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    char escaped = pattern[++i];
    if (escaped == 'A' || escaped == 'z' || escaped == 'C') return std::nullopt;
  }
  auto compiled = regex::Regex::compile(
      pattern, {.case_insensitive = case_insensitive, .multi_line = true, .never_newline = true});
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

// What searching one file found, up to `limit` matching lines.
struct FileOutcome {
  bool binary = false;
  std::vector<std::pair<std::uint64_t, std::string>> matches;  // line number and decoded line
  // The read failure met after the matches, if any; a failure to open
  // comes with no match.
  std::optional<Error> error;
  // The search gave up early because the shared budget of matches ran out;
  // the file must be searched again if its matches are wanted.
  bool incomplete = false;
};

// Reads files for content search through buffers reused from file to file;
// one per thread.
class FileSearcher {
 public:
  // `whole_lines`, when given, is `regex` as whole_lines_regex() makes it:
  // pieces of a UTF-8 file are matched with it at once, and lines are
  // matched one by one only in a piece where it found something.
  FileSearcher(const regex::Regex& regex, const std::string& encoding, std::uint64_t limit,
               const regex::Regex* whole_lines = nullptr)
      : regex_(regex), whole_lines_(whole_lines), encoding_(encoding), limit_(limit), buffer_(kReadBuffer) {}

  // Searches `file` line by line. With `binary_test`, a file that looks
  // binary (by its name or its first 512 bytes) is only marked so. With
  // `budget`, every match is counted there and the search gives up
  // (incomplete) once more than the limit has been counted, so that files
  // searched ahead hold no more matches than one search can show.
  // A file whose lines do not fit in memory ends with an "out of memory"
  // read failure.
  FileOutcome search(const FileToRead& file, bool binary_test, std::atomic<std::uint64_t>* budget = nullptr) {
    try {
      return search_lines(file, binary_test, budget);
    } catch (const std::bad_alloc&) {
      release_long_line();
      FileOutcome outcome;
      outcome.error = Error(ErrorCode::Io, "out of memory");
      return outcome;
    }
  }

 private:
  FileOutcome search_lines(const FileToRead& source, bool binary_test, std::atomic<std::uint64_t>* budget) {
    budget_ = budget;
    FileOutcome outcome;
    if (binary_test && has_binary_extension(source.path)) {
      outcome.binary = true;
      return outcome;
    }
    auto opened = source.open();
    if (!opened) {
      outcome.error = opened.error();
      return outcome;
    }
    platform::File& file = *opened;
    // The first piece, read in one call, serves the binary test, the
    // encoding choice and the first lines alike.
    auto got = file.read(buffer_.data(), kDetectionSample);
    if (!got) {
      outcome.error = got.error();
      return outcome;
    }
    std::string_view head(buffer_.data(), *got);
    if (binary_test && sample_looks_binary(head.substr(0, kBinarySample))) {
      outcome.binary = true;
      return outcome;
    }
    const text::Encoding& encoding = choose_encoding(encoding_, head);
    plain_utf8_ = &encoding == &text::Encoding::utf8();
    decoder_.reset();
    partial_.clear();
    std::uint64_t line_number = 0;
    std::string_view data = head;
    note_valid_lines(data);
    while (outcome.matches.size() < limit_ && !outcome.incomplete) {
      if (data.empty()) {
        auto more = read_some(file, buffer_.size());
        if (!more) {
          outcome.error = more.error();
          return outcome;
        }
        if (*more == 0) break;
        data = std::string_view(buffer_.data(), *more);
        note_valid_lines(data);
      }
      if (partial_.empty() && data.data() == valid_begin_ && skip_lines_without_match(data, line_number)) {
        continue;
      }
      const auto* newline = static_cast<const char*>(std::memchr(data.data(), '\n', data.size()));
      if (!newline) {
        partial_.append(data);
        data = {};
        continue;
      }
      const std::size_t length = static_cast<std::size_t>(newline - data.data()) + 1;
      if (partial_.empty()) {
        handle_line(data.substr(0, length), ++line_number, encoding, outcome);
      } else {
        partial_.append(data.substr(0, length));
        handle_line(partial_, ++line_number, encoding, outcome, &partial_);
        release_long_line();
      }
      data.remove_prefix(length);
    }
    if (!partial_.empty() && outcome.matches.size() < limit_ && !outcome.incomplete) {
      handle_line(partial_, ++line_number, encoding, outcome, &partial_);
    }
    release_long_line();
    return outcome;
  }

  static constexpr std::size_t kReadBuffer = 64 * 1024;

  // Reads up to `size` bytes into the start of the buffer (fewer only at
  // the end of the file).
  Result<std::size_t> read_some(platform::File& file, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
      JUVO_ASSIGN_OR_RETURN(std::size_t n, file.read(buffer_.data() + total, size - total));
      if (n == 0) break;
      total += n;
    }
    return total;
  }

  // Notes the whole lines of a piece just read (`data`, in the buffer; the
  // rest of a line begun in an earlier piece left out) as valid UTF-8 when
  // they are, checked at once rather than line by line; only a file read
  // as UTF-8 needs to know.
  void note_valid_lines(std::string_view data) {
    valid_begin_ = valid_end_ = nullptr;
    if (!plain_utf8_) return;
    if (!partial_.empty()) {
      const std::size_t first = data.find('\n');
      if (first == std::string_view::npos) return;
      data.remove_prefix(first + 1);
    }
    const std::size_t last = data.rfind('\n');
    if (last == std::string_view::npos) return;
    std::string_view lines = data.substr(0, last + 1);
    if (!text::is_valid_utf8(lines)) return;
    valid_begin_ = lines.data();
    valid_end_ = lines.data() + lines.size();
  }

  // Passes over the valid whole lines at the start of `data` (counting
  // them) when no line among them can match, matched all at once; false
  // when they must be matched one by one: something may match, or a line
  // holds a carriage return or a byte-order mark, which the lines taken
  // alone would drop.
  bool skip_lines_without_match(std::string_view& data, std::uint64_t& line_number) const {
    if (!whole_lines_) return false;
    std::string_view lines(valid_begin_, static_cast<std::size_t>(valid_end_ - valid_begin_));
    if (lines.find('\r') != std::string_view::npos || lines.find("\xEF\xBB\xBF") != std::string_view::npos)
      return false;
    if (whole_lines_->partial_match(lines)) return false;
    line_number += text::count_byte(lines, '\n');
    data.remove_prefix(lines.size());
    return true;
  }

  bool within_valid_lines(std::string_view line) const {
    // A line held elsewhere (one that spanned reads) lies in none.
    std::less_equal<const char*> not_after;
    return valid_begin_ && not_after(valid_begin_, line.data()) &&
           not_after(line.data() + line.size(), valid_end_);
  }

  // Empties the buffer of a line that spanned reads, giving back its memory
  // when it grew past a few reads' worth, so that a very long line is not
  // held on to.
  void release_long_line() {
    if (partial_.capacity() > 4 * kReadBuffer) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
    if (decoded_.capacity() > 4 * kReadBuffer) std::string().swap(decoded_);
  }

  // Tests one line. `owner`, when given, is the string that holds `line`
  // and may be emptied: a matching line is then moved into the outcome
  // rather than copied, and a line that has been decoded is released before
  // its decoded text is kept, so a long line is held once.
  void handle_line(std::string_view line, std::uint64_t line_number, const text::Encoding& encoding,
                   FileOutcome& outcome, std::string* owner = nullptr) {
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    // Each line is decoded as a text of its own; valid UTF-8 read as UTF-8
    // decodes to itself unless it starts with a byte-order mark.
    std::string_view decoded;
    bool as_read = plain_utf8_ && !line.starts_with("\xEF\xBB\xBF") &&
                   (within_valid_lines(line) || text::is_valid_utf8(line));
    if (as_read) {
      decoded = line;
    } else {
      if (!decoder_) decoder_.emplace(encoding);
      decoded_ = decoder_->decode(line).text;
      decoded = decoded_;
      if (owner && owner->capacity() > 4 * kReadBuffer) std::string().swap(*owner);
    }
    if (!regex_.partial_match(decoded)) return;
    if (budget_ && budget_->fetch_add(1, std::memory_order_relaxed) >= limit_) {
      outcome.matches.clear();
      outcome.incomplete = true;
      return;
    }
    if (owner && as_read && decoded.size() > kReadBuffer) {
      // The line is the owner's text less its line ending.
      owner->resize(decoded.size());
      outcome.matches.emplace_back(line_number, std::move(*owner));
      owner->clear();
    } else if (!as_read && decoded.size() > kReadBuffer) {
      outcome.matches.emplace_back(line_number, std::move(decoded_));
      decoded_.clear();
    } else {
      outcome.matches.emplace_back(line_number, std::string(decoded));
    }
  }

  const regex::Regex& regex_;
  const regex::Regex* whole_lines_;
  const std::string& encoding_;
  std::uint64_t limit_;
  std::vector<char> buffer_;
  std::string partial_;  // a line longer than what the buffer held so far
  std::string decoded_;
  std::optional<text::Decoder> decoder_;
  bool plain_utf8_ = false;
  // The whole lines of the piece in the buffer known to be valid UTF-8.
  const char* valid_begin_ = nullptr;
  const char* valid_end_ = nullptr;
  std::atomic<std::uint64_t>* budget_ = nullptr;
};

// The tally of a content search, fed file outcomes in walk order.
struct ContentSearch {
  const WorkingDir& working_dir;
  std::uint64_t max_results;
  std::uint64_t count = 0;  // matches so far, over all files
  std::uint64_t scanned = 0;
  std::uint64_t matched = 0;
  std::vector<std::string> results;

  // Takes the matches of `path` while there is room; returns the read
  // failure the search would have met (none when the results filled up
  // first).
  std::optional<Error> take(const fs::path& path, FileOutcome& outcome) {
    std::uint64_t taken = 0;
    std::string shown;
    for (auto& [line_number, line] : outcome.matches) {
      if (count >= max_results) break;
      if (taken == 0) shown = working_dir.relative(path);
      results.push_back(fmt::format("{}:{}: {}", shown, line_number, line));
      ++count;
      ++taken;
    }
    if (outcome.error && count < max_results) return std::move(outcome.error);
    if (taken > 0) ++matched;
    return std::nullopt;
  }
};

// Searches the files of a walk on a few threads; outcomes are handed back
// in the order the files were added. Not thread-safe itself: one thread
// adds files and takes outcomes.
class ParallelSearch {
 public:
  struct Step {
    FileToRead file;   // a file to search, or
    std::string note;  // a debug line to write when the step is reached
    bool is_file = false;
    bool done = false;
    FileOutcome outcome;
  };

  // `regex` was compiled from `pattern` with `case_insensitive`.
  ParallelSearch(const regex::Regex& regex, const std::string& pattern, bool case_insensitive,
                 const std::string& encoding, std::uint64_t limit, const std::stop_token& stop)
      : stop_(stop) {
    regexes_.reserve(kMaxThreads);
    whole_lines_regexes_.reserve(kMaxThreads);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    threads_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
      // Each thread matches with its own copy of the expression, so that
      // they do not contend for one matcher's cache. The pattern compiled
      // once already, so it compiles again.
      auto own = regex::Regex::compile(pattern, {.case_insensitive = case_insensitive});
      if (!own) break;
      regexes_.push_back(std::move(*own));
      const regex::Regex& mine = regexes_.back();
      const regex::Regex* whole_lines = nullptr;
      if (auto made = whole_lines_regex(pattern, case_insensitive)) {
        whole_lines_regexes_.push_back(std::move(*made));
        whole_lines = &whole_lines_regexes_.back();
      }
      workers_.emplace_back([this, &mine, whole_lines, &encoding, limit] {
        work(FileSearcher(mine, encoding, limit, whole_lines));
      });
    }
    if (workers_.empty()) {
      workers_.emplace_back([this, &regex, &encoding, limit] { work(FileSearcher(regex, encoding, limit)); });
    }
  }

  ~ParallelSearch() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      todo_.clear();
    }
    work_ready_.notify_all();
    workers_.clear();  // joins
  }

  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;

  // Queues `file`. Files are handed to the workers a batch at a time: when
  // the batch is full, before a note, and before the oldest step is waited
  // for.
  void add_file(FileToRead file) {
    batch_.push_back(std::move(file));
    if (batch_.size() >= kBatch) flush();
  }

  void add_note(std::string note) {
    flush();
    std::lock_guard lock(mutex_);
    Step& step = steps_.emplace_back();
    step.note = std::move(note);
    step.done = true;
  }

  // Steps added and not yet taken.
  std::size_t pending() const { return steps_.size() + batch_.size(); }

  // Hands the oldest step to `take` when it is done, or, with `wait`, once
  // it is, together with the done steps right after it; false when there is
  // none or it is still running.
  template <class Take>
  bool take_next(bool wait, Take&& take) {
    if (wait) flush();
    std::unique_lock lock(mutex_);
    if (steps_.empty()) return false;
    if (!steps_.front().done) {
      if (!wait) return false;
      Step& front = steps_.front();
      step_done_.wait(lock, [&] { return front.done; });
    }
    std::size_t ready = 1;
    while (ready < steps_.size() && steps_[ready].done) ++ready;
    lock.unlock();
    // Steps stay where they are while more are added behind them.
    for (std::size_t i = 0; i < ready; ++i) take(steps_[i]);
    lock.lock();
    steps_.erase(steps_.begin(), steps_.begin() + static_cast<std::ptrdiff_t>(ready));
    return true;
  }

 private:
  static constexpr unsigned kMaxThreads = 4;
  static constexpr std::size_t kBatch = 32;      // files handed over at once
  static constexpr std::size_t kTakeAtMost = 8;  // files a worker takes at once

  void flush() {
    if (batch_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (auto& file : batch_) {
        Step& step = steps_.emplace_back();
        step.file = std::move(file);
        step.is_file = true;
        todo_.push_back(&step);
      }
    }
    batch_.clear();
    work_ready_.notify_all();
  }

  void work(FileSearcher searcher) {
    std::vector<Step*> mine;
    std::vector<FileOutcome> outcomes;
    while (true) {
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return closing_ || !todo_.empty(); });
        if (todo_.empty()) return;
        // A share of what is queued, so that the other workers get some.
        const std::size_t share = std::clamp<std::size_t>(todo_.size() / threads_, 1, kTakeAtMost);
        mine.assign(todo_.begin(), todo_.begin() + static_cast<std::ptrdiff_t>(share));
        todo_.erase(todo_.begin(), todo_.begin() + static_cast<std::ptrdiff_t>(share));
      }
      // A stopped search is abandoned between files; its outcomes are not
      // looked at.
      outcomes.clear();
      for (Step* step : mine) {
        outcomes.emplace_back();
        if (!stop_.stop_requested()) outcomes.back() = searcher.search(step->file, true, &budget_);
      }
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < mine.size(); ++i) {
          mine[i]->outcome = std::move(outcomes[i]);
          mine[i]->done = true;
        }
      }
      step_done_.notify_all();
    }
  }

  std::stop_token stop_;
  std::atomic<std::uint64_t> budget_{0};  // matches found by all workers
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable step_done_;
  std::deque<Step> steps_;  // in walk order; references stay valid while more are added
  std::deque<Step*> todo_;  // files no worker has taken yet
  bool closing_ = false;
  std::vector<FileToRead> batch_;                  // files not yet handed over (the adding thread's)
  unsigned threads_ = 1;                           // workers started
  std::vector<regex::Regex> regexes_;              // one per thread
  std::vector<regex::Regex> whole_lines_regexes_;  // one per thread, when the pattern allows
  std::vector<std::jthread> workers_;              // last: joined before the queues go
};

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
Result<ToolResult> find_content(const FindRequest& request, const CheckedTarget& root, PathKind kind,
                                const std::string& shown, const WorkingDir& working_dir,
                                const std::stop_token& stop) {
  JUVO_ASSIGN_OR_RETURN(regex::Regex compiled, compile_regex(request.pattern, request.case_insensitive));
  const std::uint64_t max_results = request.max_results;
  ContentSearch search{.working_dir = working_dir, .max_results = max_results, .results = {}};
  const std::optional<regex::Regex> whole_lines =
      whole_lines_regex(request.pattern, request.case_insensitive);
  const regex::Regex* whole_lines_or_none = whole_lines ? &*whole_lines : nullptr;
  if (kind == PathKind::RegularFile) {
    FileSearcher searcher(compiled, request.encoding, max_results, whole_lines_or_none);
    FileOutcome outcome = searcher.search(FileToRead{root.path(), nullptr, "", &root}, false);
    search.scanned = 1;
    if (auto error = search.take(root.path(), outcome)) {
      if (root.leads_out(*error)) return fail(root.step_error("", *error));
      return fail(Error(
          error->code(),
          fmt::format("Cannot read file '{}': {}. Please check file permissions.", shown, error->message()),
          error->os_errno()));
    }
  } else if (kind != PathKind::Directory) {
    return failf(ErrorCode::InvalidArgument, "Search path '{}' is neither a file nor a directory.", shown);
  } else {
    // The walk runs ahead of the searches by at most kLookahead steps; the
    // outcomes are taken in walk order, so results, counts and log lines
    // come out as a search of one file after the other gives them.
    constexpr std::size_t kLookahead = 256;
    ParallelSearch parallel(compiled, request.pattern, request.case_insensitive, request.encoding,
                            max_results, stop);
    std::optional<FileSearcher> again;  // for files whose search gave up early
    bool full = false;
    std::optional<Error> out_of_files;  // a file could not be opened for want of descriptors
    auto take = [&](ParallelSearch::Step& step) {
      if (full) return;
      if (!step.is_file) {
        log::debug(kLogTarget, "{}", step.note);
        return;
      }
      ++search.scanned;
      if (step.outcome.incomplete) {
        if (!again) again.emplace(compiled, request.encoding, max_results, whole_lines_or_none);
        step.outcome = again->search(step.file, true);
      }
      if (step.outcome.binary) {
        log::debug(kLogTarget, "Skipping binary file: {}", path_text(step.file.path));
        return;
      }
      if (auto error = search.take(step.file.path, step.outcome)) {
        if (out_of_descriptors(error->os_errno())) {
          out_of_files =
              Error(error->code(),
                    fmt::format("Cannot read file '{}': {}", path_text(step.file.path), error->message()),
                    error->os_errno());
          full = true;
          return;
        }
        log::debug(kLogTarget, "Skipping unreadable file: {}", path_text(step.file.path));
      }
      if (search.count >= max_results) {
        search.results.push_back(
            fmt::format("... truncated, showing first {} matches (scanned {} files, matched {} files)",
                        max_results, search.scanned, search.matched));
        full = true;
      }
    };
    // Outcomes are taken when the walk is that far ahead, and at its end.
    auto catch_up = [&](bool all) {
      while (!full && (all || parallel.pending() > kLookahead) && parallel.take_next(true, take)) {
        if (all && stop.stop_requested()) return;
      }
    };
    JUVO_TRY(walk(
        root, kind,
        WalkState{.max_depth = request.max_depth, .skip_kernel_file_systems = true, .failure = {}}, stop,
        [&](const FileToRead& entry, fs::file_type entry_type) {
          if (entry_type == fs::file_type::regular) parallel.add_file(entry);
          catch_up(false);
          return !full;
        },
        [&](std::string note) { parallel.add_note(std::move(note)); },
        [&]() -> Status {
          catch_up(true);
          if (out_of_files) return fail(std::move(*out_of_files));
          return {};
        }));
  }
  log::info(kLogTarget, "Content search completed: {} matches in {} files out of {} files scanned",
            search.count, search.matched, search.scanned);
  if (search.results.empty()) {
    return tool_result_success(fmt::format("No content matches found for pattern '{}' (scanned {} files)",
                                           request.pattern, search.scanned));
  }
  return tool_result_success(
      fmt::format("Found {} content matches for '{}' in {} files (scanned {} files):\n{}",
                  count_text(search.count, max_results), request.pattern, search.matched, search.scanned,
                  fmt::join(search.results, "\n")));
}

// Search by name (with a glob when the pattern has "*", "?" or "[", else a
// regular expression) in a tree.
Result<ToolResult> find_names(const FindRequest& request, const CheckedTarget& root, PathKind kind,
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
  JUVO_TRY(walk(root, kind, request.max_depth, stop, [&](const FileToRead& file, fs::file_type entry_type) {
    const fs::path& entry = file.path;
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

  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, check(request.path));
  const CheckedTarget root(std::move(checked));
  std::string shown = path_text(root.path());
  auto kind = root.kind();
  if (!kind && root.leads_out(kind.error())) return fail(root.step_error("", kind.error()));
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
