#include "tools/file/file_tool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "display/registry.h"
#include "platform/file_handle.h"
#include "platform/files.h"
#include "tools/security/path_validator.h"
#include "utils/encoding.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::tools::file {
namespace fs = std::filesystem;

FileTool::FileTool(std::string name, std::string description, json::Json parameters, std::string working_dir)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      working_dir_(std::move(working_dir)) {}

Result<fs::path> FileTool::resolve(std::string_view path) const {
  return security::validate_path(fs::path(working_dir_), path);
}

Result<security::CheckedPath> FileTool::check(std::string_view path) const {
  return security::check_path(fs::path(working_dir_), path);
}

Result<FileTool::LockedTarget> FileTool::lock_for_writing(const CheckedTarget& judged, std::string_view path,
                                                          std::string_view failure_prefix,
                                                          const std::stop_token& stop) const {
  JUVO_ASSIGN_OR_RETURN(std::optional<platform::FolderLock> lock, judged.lock_writers(failure_prefix, stop));
  JUVO_ASSIGN_OR_RETURN(security::CheckedPath checked, check(path));
  return LockedTarget{CheckedTarget(std::move(checked)), std::move(lock)};
}

std::string path_text(const fs::path& path) { return text::utf8_lossy(path.string()); }

std::optional<fs::path> path_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& component : base) {
    if (component.empty()) continue;  // a trailing separator
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != component) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  auto below = path_below(path, base);
  return path_text(below ? *below : path);
}

std::chrono::sys_time<std::chrono::nanoseconds> to_sys_time(fs::file_time_type time) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(time));
}

std::optional<std::string> format_utc_time(fs::file_time_type time) {
  auto sys = to_sys_time(time);
  if (sys < std::chrono::sys_time<std::chrono::nanoseconds>{}) return std::nullopt;
  auto seconds = std::chrono::floor<std::chrono::seconds>(sys);
  return text::utc_date_time_text(seconds);
}

Result<PathKind> path_kind(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return PathKind::Missing;
  if (ec) return fail(Error::from_errno(ec.value(), ec.message()));
  if (fs::is_regular_file(status)) return PathKind::RegularFile;
  if (fs::is_directory(status)) return PathKind::Directory;
  return PathKind::Other;
}

fs::path backup_path(const fs::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty()) extension.erase(0, 1);  // the dot
  // The new extension "<old>.bak" is joined to the stem with a dot of its
  // own, so a name without extension gets two dots.
  return path.parent_path() / (path.stem().string() + "." + extension + ".bak");
}

namespace {

constexpr std::string_view kLogTarget = "torvik::tools::file::file_tool";
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempAttempts = 65536;
// What a new file is created with before the umask: read and write for all.
constexpr fs::perms kNewFileBits = static_cast<fs::perms>(0666);

// ".tmp", six random letters or digits, ".juvo-" and this process's id,
// so that a later write can tell a file a killed write left (see
// temp_file_process).
std::string random_temp_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kTempAlphabet[pick(generator)]);
  return fmt::format("{}.juvo-{}", name, platform::current_process_id());
}

}  // namespace

CheckedTarget::CheckedTarget(security::CheckedPath checked)
    : checked_(std::move(checked)),
      relative_(checked_.confined() ? checked_.below : checked_.path.filename()),
      last_(checked_.confined() ? platform::LastLink::Follow : platform::LastLink::Refuse) {}

bool CheckedTarget::leads_out(const Error& cause) const {
  // Beneath its folder the target's own opens follow links, so the
  // confinement refuses only a path leading out of the folder, and says so
  // with EXDEV; every other refusal says its own cause.
  return checked_.confined() && cause.code() == ErrorCode::Refused && cause.os_errno() == EXDEV;
}

Error CheckedTarget::step_error(std::string_view prefix, const Error& cause) const {
  if (leads_out(cause)) return checked_.outside_error();
  return error_with_prefix(prefix, cause);
}

Result<platform::Folder> CheckedTarget::folder() const {
  if (checked_.confined()) return platform::Folder::open(checked_.folder);
  JUVO_ASSIGN_OR_RETURN(platform::Folder parent, platform::Folder::open(checked_.path.parent_path()));
  if (checked_.parent_identity) {
    JUVO_ASSIGN_OR_RETURN(platform::FileIdentity identity, parent.identity());
    if (identity != *checked_.parent_identity)
      return fail(ErrorCode::Refused, "the folder changed after the path was checked");
  }
  return parent;
}

Status CheckedTarget::check_identity(const platform::FileIdentity& identity) const {
  if (checked_.confined() || !checked_.identity) return {};
  if (identity != *checked_.identity)
    return fail(ErrorCode::Refused, "the file changed after the path was checked");
  return {};
}

Status CheckedTarget::check_identity(const platform::File& file) const {
  if (checked_.confined() || !checked_.identity) return {};
  JUVO_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
  return check_identity(info.identity);
}

Result<PathKind> CheckedTarget::kind() const {
  auto missing = [](const Error& error) { return error.os_errno() == ENOENT || error.os_errno() == ENOTDIR; };
  auto base = folder();
  if (!base) {
    if (missing(base.error())) return PathKind::Missing;
    return std::unexpected(base.error());
  }
  auto info = base->info(relative_, last_);
  if (!info) {
    if (missing(info.error())) return PathKind::Missing;
    return std::unexpected(info.error());
  }
  if (!*info) return PathKind::Missing;
  if ((*info)->regular) return PathKind::RegularFile;
  if ((*info)->directory) return PathKind::Directory;
  return PathKind::Other;
}

Result<platform::Folder> CheckedTarget::open_folder() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::Folder opened, base.open_folder(relative_, last_));
  JUVO_ASSIGN_OR_RETURN(platform::FileIdentity identity, opened.identity());
  JUVO_TRY(check_identity(identity));
  return opened;
}

Result<platform::File> CheckedTarget::open_read() const {
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_read(relative_, last_));
  JUVO_TRY(check_identity(file));
  return file;
}

Status only_regular_files(const fs::path& path, const platform::FileInfo& info) {
  // A link met here was not followed: it is replaced by name, never
  // written through, where the write allows it at all.
  if (info.kind == platform::FileKind::Regular || info.kind == platform::FileKind::Link) return {};
  return failf(ErrorCode::InvalidArgument,
               "{} is {}, not a regular file; only regular files are written: it was left as it is",
               path_text(path), platform::file_kind_text(info.kind));
}

Status CheckedTarget::check_writable_kind() const {
  // A name that cannot be looked at yet (a folder on the way missing) is
  // left to the write itself, which fails or creates it.
  auto base = folder();
  if (!base) return {};
  auto info = base->info(relative_, last_);
  if (!info || !*info) return {};
  return only_regular_files(checked_.path, **info);
}

Status CheckedTarget::check_opened_kind(const platform::File& file) const {
  JUVO_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
  return only_regular_files(checked_.path, info);
}

Result<platform::File> CheckedTarget::open_write() const {
  JUVO_TRY(check_writable_kind());
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_write(relative_, last_));
  JUVO_TRY(check_opened_kind(file));
  JUVO_TRY(check_identity(file));
  return file;
}

Result<platform::File> CheckedTarget::open_append() const {
  JUVO_TRY(check_writable_kind());
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_append(relative_, last_));
  JUVO_TRY(check_opened_kind(file));
  JUVO_TRY(check_identity(file));
  return file;
}

Result<platform::File> CheckedTarget::create_truncate() const {
  JUVO_TRY(check_writable_kind());
  JUVO_ASSIGN_OR_RETURN(platform::Folder base, folder());
  // Opened without cutting it, so that what the name holds is looked at
  // (and, outside the folders, compared with the file judged) before a byte
  // of it goes.
  JUVO_ASSIGN_OR_RETURN(platform::File file, base.open_or_create(relative_, last_, kNewFileBits));
  JUVO_TRY(check_opened_kind(file));
  if (!checked_.confined()) JUVO_TRY(check_identity(file));
  JUVO_TRY(file.truncate(0));
  return file;
}

Result<std::optional<platform::FolderLock>> CheckedTarget::lock_writers(std::string_view failure_prefix,
                                                                        const std::stop_token& stop) const {
  constexpr auto kLongestWait = std::chrono::minutes(2);
  constexpr auto kLongestPause = std::chrono::milliseconds(10);
  constexpr auto kLongestQuietWait = std::chrono::seconds(1);
  // A folder that cannot be opened is left to the steps that follow, which
  // create it or say why not.
  auto base = folder();
  if (!base) return std::nullopt;
  auto parent = base->open_folder(relative_.parent_path());
  if (!parent) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + kLongestWait;
  bool told = false;
  std::chrono::microseconds pause(100);
  while (true) {
    auto taken = parent->try_lock();
    if (!taken) {
      log::debug(kLogTarget, "The folder of {} takes no writers' lock ({}); written without it",
                 path_text(checked_.path), taken.error().message());
      return std::nullopt;
    }
    if (*taken) return std::move(*taken);
    JUVO_TRY(check_stop(stop));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(
          ErrorCode::Timeout,
          fmt::format("{}the folder of {} has stayed locked by another writer for {} s; "
                      "nothing was written",
                      failure_prefix, path_text(checked_.path), std::chrono::seconds(kLongestWait).count())));
    }
    if (!told && std::chrono::steady_clock::now() - started >= kLongestQuietWait) {
      // Longer than a moment: the user sees what the write waits for.
      display::display_print_line(
          fmt::format("⏳ 另一个 juvo 正在写入 {} 所在的文件夹，等它写完再写（最多 {} 秒）",
                      path_text(checked_.path), std::chrono::seconds(kLongestWait).count()));
      told = true;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, kLongestPause);
  }
}

Status CheckedTarget::create_parent_directories() const {
  constexpr std::string_view kFailed = "Failed to create parent directory: ";
  if (!checked_.confined()) {
    std::error_code ec;
    fs::create_directories(checked_.path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value(), std::string(kFailed) + ec.message()));
    return {};
  }
  auto base = platform::Folder::open(checked_.folder);
  if (!base) return fail(step_error(kFailed, base.error()));
  if (auto made = base->create_directories(relative_.parent_path()); !made)
    return fail(step_error(kFailed, made.error()));
  return {};
}

namespace {

constexpr std::string_view kCreateFailed = "Failed to create temp file: ";
constexpr std::string_view kWriteFailed = "Failed to write to temp file: ";
constexpr std::string_view kSyncFailed = "Failed to sync temp file: ";
constexpr std::string_view kRenameFailed = "Failed to rename temp file: ";
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
// The most entries of a folder looked at for leftover temporary files.
constexpr std::size_t kMaxSweptEntries = 100000;
constexpr std::string_view kChangedAfterRead = "the file changed after it was read";

// One whole-file write: the target, its folder opened once, and how
// failures are worded.
struct WholeWrite {
  const CheckedTarget& target;
  const WholeFileWrite& how;
  platform::Folder base;    // the folder the target's path is opened beneath
  platform::Folder parent;  // the folder holding the target's last name
  fs::path name;            // that last name

  std::unexpected<Error> failed(std::string_view step, const Error& cause) const {
    return fail(target.step_error(how.failure_prefix.value_or(step), cause));
  }
};

// Whether the entry `name` of `folder` is still the file `file` (not a
// link, not another file put there since).
bool still_named(const platform::Folder& folder, const fs::path& name, const platform::File& file) {
  auto opened = file.info();
  auto named = folder.info(name, platform::LastLink::Refuse);
  return opened && named && *named && (*named)->identity == opened->identity;
}

// A new temporary file in the folder, locked for as long as it is open, or
// nullopt when every name tried was taken. The lock tells every other
// writer, whatever process-id namespace it runs in, that the file is being
// written (see remove_leftover_temp_files). A sweep may take a file in the
// moment between its creation and its lock: the name is then given up
// (the sweep removes it) and another one made.
Result<std::optional<std::pair<fs::path, platform::File>>> create_temp_file(
    const platform::Folder& folder, std::optional<fs::perms> permissions) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    fs::path candidate = random_temp_name();
    JUVO_ASSIGN_OR_RETURN(std::optional<platform::File> created, folder.create_new(candidate, permissions));
    if (!created) continue;
    // (A file system that takes no lock leaves the file unlocked: written
    // all the same.)
    auto locked = created->try_lock();
    if ((locked && !*locked) || !still_named(folder, candidate, *created)) continue;
    return std::optional(std::pair(std::move(candidate), std::move(*created)));
  }
  return std::optional<std::pair<fs::path, platform::File>>{};
}

// The folders this process has looked through for leftovers already.
class SweptFolders {
 public:
  // Whether `folder` is looked through now: true the first time only.
  bool first_time(const platform::FolderStamp& folder) {
    std::lock_guard lock(mutex_);
    return swept_.insert({folder.identity.device, folder.identity.inode, folder.created_ns}).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> swept_;
};

SweptFolders& swept_folders() {
  static SweptFolders folders;
  return folders;
}

// Removes the temporary files that killed writes left in `folder`: files
// named as temp_file_process says that nobody holds locked (a writer holds
// its file locked from its creation until after its rename, in whichever
// process or process-id namespace it runs; the number in the name is
// never trusted). Each folder is read once per process, at its first write;
// the entries of other names are never opened. A file this process may not
// open is left, since it cannot be told whether it is still being written.
void remove_leftover_temp_files(const platform::Folder& folder) {
  auto stamp = folder.stamp();
  if (!stamp || !swept_folders().first_time(*stamp)) return;
  auto entries = folder.entries();
  if (!entries) return;
  std::size_t seen = 0;
  for (const platform::FolderEntry& entry : *entries) {
    if (++seen > kMaxSweptEntries) break;
    if (entry.kind != platform::EntryKind::Regular && entry.kind != platform::EntryKind::Unknown) continue;
    if (!temp_file_process(entry.name)) continue;
    auto file = folder.open_read(entry.name, platform::LastLink::Refuse);
    if (!file) continue;
    auto unlocked = file->try_lock();
    if (!unlocked || !*unlocked || !still_named(folder, entry.name, *file)) continue;
    if (auto removed = folder.remove(entry.name); removed)
      log::info(kLogTarget, "Removed a temporary file an interrupted write left: {}", entry.name);
  }
}

// Whether `file` still holds exactly what `read` says was read from it, and
// the name still names it: the same file, size, modification time and bytes.
Status still_as_read(const WholeWrite& write, const ReadState& read) {
  const Error changed(ErrorCode::Refused, fmt::format("{}; nothing was written", kChangedAfterRead));
  platform::File& file = *read.file;
  JUVO_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
  JUVO_ASSIGN_OR_RETURN(std::uint64_t size, file.size());
  if (info.identity != read.identity || info.modified != read.modified || size != read.content->size())
    return fail(changed);
  JUVO_TRY(file.seek(0));
  std::string_view expected = *read.content;
  char buffer[65536];
  while (true) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n, file.read(buffer, sizeof buffer));
    if (n == 0) break;
    if (n > expected.size() || std::string_view(buffer, n) != expected.substr(0, n)) return fail(changed);
    expected.remove_prefix(n);
  }
  if (!expected.empty()) return fail(changed);
  JUVO_ASSIGN_OR_RETURN(std::optional<platform::FileInfo> named,
                        write.base.info(write.target.relative(), write.target.last_link()));
  if (!named || named->identity != read.identity) return fail(changed);
  return {};
}

// Whether the first `length` bytes of `file` are `first` followed by
// `then`; an error when it cannot be read.
Result<bool> starts_with(platform::File& file, std::string_view first, std::string_view then,
                         std::uint64_t length) {
  if (length > first.size() + then.size()) return false;
  JUVO_TRY(file.seek(0));
  char buffer[65536];
  std::uint64_t done = 0;
  while (done < length) {
    JUVO_ASSIGN_OR_RETURN(std::size_t n,
                          file.read(buffer, std::min<std::uint64_t>(sizeof buffer, length - done)));
    if (n == 0) return false;
    const std::string_view got(buffer, n);
    std::size_t in_first = 0;
    if (done < first.size()) {
      in_first = std::min<std::size_t>(n, first.size() - done);
      if (got.substr(0, in_first) != first.substr(done, in_first)) return false;
    }
    if (in_first < n && got.substr(in_first) != then.substr(done + in_first - first.size(), n - in_first))
      return false;
    done += n;
  }
  return true;
}

// After the rename: carries into the new file what another program
// appended to the old one after still_as_read looked at it (a program that
// opened the file before the rename writes to the old file, which no name
// leads to any more). Only a true append is carried: the old file grew and
// its first bytes are still what was read (and what was carried before).
// Any other change of the old file (cut, rewritten, rewritten longer from
// its start) is a conflict: the new file is left with `written` alone (what
// was carried is taken back) and the write is reported as failed, the file
// having changed after it was read.
//
// The old file is watched until no other opening of it is left, as the
// kernel tells, and then looked at once more; where that cannot be told,
// until it has stayed as it is for a moment. A program that keeps it open
// (a reader that follows it) is waited for a second at most.
Status carry_over_late_appends(const WholeWrite& write, const ReadState& read, std::string_view written,
                               const platform::FileIdentity& replacement) {
  constexpr auto kPause = std::chrono::milliseconds(1);
  constexpr auto kLongestWait = std::chrono::seconds(1);
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  platform::File& old = *read.file;
  const std::string_view content = *read.content;
  std::string tail;  // what was carried so far
  auto carried = [&] { return content.size() + tail.size(); };
  // The new file, when it is still the one renamed into place.
  auto open_new = [&]() -> Result<platform::File> {
    JUVO_ASSIGN_OR_RETURN(platform::File file,
                          write.parent.open_write(write.name, platform::LastLink::Refuse));
    JUVO_ASSIGN_OR_RETURN(platform::FileInfo info, file.info());
    if (info.identity != replacement) return fail(ErrorCode::Refused, "the file was replaced again");
    return file;
  };
  auto conflict = [&](std::string_view what) -> Status {
    if (!tail.empty()) {
      // Takes back what was carried, while the new file holds exactly that.
      auto file = open_new();
      auto size = file ? file->size() : Result<std::uint64_t>(std::unexpected(file.error()));
      if (size && *size == written.size() + tail.size()) (void)file->truncate(written.size());
    }
    log::warn(kLogTarget,
              "Another program changed {} while it was replaced ({}); the new file holds the new text alone",
              path_text(write.target.path()), what);
    return write.failed(
        kRenameFailed,
        Error(ErrorCode::Refused,
              fmt::format("{}: another program changed it while it was replaced ({}); the file "
                          "holds the new text alone, without that change",
                          kChangedAfterRead, what)));
  };
  // Whether the old file is still what was read followed by what was
  // carried, and nothing more.
  auto unchanged = [&]() -> Status {
    auto size = old.size();
    auto same =
        size ? starts_with(old, content, tail, carried()) : Result<bool>(std::unexpected(size.error()));
    if (!same) return conflict(fmt::format("it could not be read again: {}", same.error().message()));
    if (!*same || *size != carried()) return conflict("it was rewritten");
    return {};
  };
  bool still = false;
  bool last_look = false;
  for (;;) {
    auto size = old.size();
    if (!size) return unchanged();
    if (*size < carried()) return conflict("it was cut");
    if (*size == carried()) {
      if (last_look) return unchanged();
      auto elsewhere = old.opened_elsewhere();
      if (elsewhere && !*elsewhere) {
        // Nothing can write to it any more: what was written before the
        // last other opening closed is seen by one more look.
        last_look = true;
        continue;
      }
      if (!elsewhere) {
        if (still) return unchanged();
        still = true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return unchanged();
      std::this_thread::sleep_for(kPause);
      continue;
    }
    still = false;
    // It grew: carried only while what it held before is still there.
    auto same = starts_with(old, content, tail, carried());
    if (!same) return conflict(fmt::format("it could not be read again: {}", same.error().message()));
    if (!*same) return conflict("it was rewritten");
    std::string more;
    Status moved;
    while (moved && more.size() < *size - carried()) {
      char buffer[65536];
      auto n = old.read(buffer, std::min<std::uint64_t>(sizeof buffer, *size - carried() - more.size()));
      if (!n || *n == 0) {
        moved = n ? fail(ErrorCode::Io, "the old file ended early") : std::unexpected(n.error());
        break;
      }
      more.append(buffer, *n);
    }
    if (moved) {
      auto appended = write.parent.open_append(write.name, platform::LastLink::Refuse);
      if (!appended) {
        moved = std::unexpected(appended.error());
      } else if (auto info = appended->info(); !info || info->identity != replacement) {
        moved = fail(ErrorCode::Refused, "the file was replaced again");
      } else {
        moved = appended->write_all(more);
      }
    }
    if (!moved)
      return conflict(fmt::format("what it appended could not be carried over: {}", moved.error().message()));
    tail += more;
    if (std::chrono::steady_clock::now() >= deadline) return unchanged();
  }
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Gives the new file `file` the extended `attributes` of the old one
// (File::kept_attributes): its POSIX ACL first (which sets the permission
// bits the old file has, so that the new one never grants more than the
// old, even for a moment), its other attributes after. A new file gets
// its folder's default ACL from the system: where the old file had no
// access ACL, the one inherited is taken away, so that the new file grants
// what the old one did and no more (its bits are given back after). An ACL
// that cannot be given or taken is the error, since without it the file's
// group bits would stand for the ACL's mask (granting the owning group
// what named users had) and its named users would lose access, or the
// folder's named users would keep theirs; another attribute is left out
// and noted in `outcome`. `path` names the old file.
Status give_attributes(Attributes attributes, platform::File& file, const fs::path& path,
                       WrittenFile& outcome) {
  constexpr std::string_view kAccessAcl = "system.posix_acl_access";
  auto acl_error = [&](const Error& cause, std::string_view name) {
    return fail(Error(cause.code(),
                      fmt::format("a new file cannot be given the ACL of {} ({}): {}", path_text(path), name,
                                  cause.message()),
                      cause.os_errno()));
  };
  const bool had_access_acl = std::any_of(attributes.begin(), attributes.end(), [&](const auto& attribute) {
    return attribute.first == kAccessAcl;
  });
  if (!had_access_acl) {
    if (auto taken = file.remove_attribute(std::string(kAccessAcl)); !taken)
      return acl_error(taken.error(), kAccessAcl);
  }
  std::stable_partition(attributes.begin(), attributes.end(), [](const auto& attribute) {
    return attribute.first.starts_with("system.posix_acl_");
  });
  for (const auto& [name, value] : attributes) {
    auto given = file.set_attribute(name, value);
    if (given) continue;
    const Error& cause = given.error();
    if (name.starts_with("system.posix_acl_")) return acl_error(cause, name);
    if (outcome.attributes_left_out.empty()) outcome.attributes_refusal = cause.message();
    outcome.attributes_left_out.push_back(name);
  }
  return {};
}

// The extended attributes of the old file `file` (at `path`) that a copy
// keeps, or the error saying they cannot be read.
Result<Attributes> attributes_of(const platform::File& file, const fs::path& path) {
  auto kept = file.kept_attributes();
  if (kept) return kept;
  const Error& cause = kept.error();
  return fail(
      Error(cause.code(),
            fmt::format("the extended attributes of {} cannot be read: {}", path_text(path), cause.message()),
            cause.os_errno()));
}

// Writes `bytes` to a new temporary file and renames it over the name.
// With `keep` the new file gets that file's owner, group and permission
// bits, the owner and group before a byte is written; a file of this
// process's own user whose group a new file cannot be given gets this
// process's group instead, as `sed -i` does, and the answer says so. It
// gets the extended `attributes` of the file replaced too (see
// give_attributes).
Result<WrittenFile> replace_through_temp_file(const WholeWrite& write, std::string_view bytes,
                                              const std::optional<platform::FileInfo>& keep,
                                              const Attributes* attributes) {
  WrittenFile outcome;
  remove_leftover_temp_files(write.parent);
  // A file that will get another's owner is made for its creator alone
  // until its bits are set.
  auto temp = create_temp_file(write.parent, keep ? std::optional(kOwnerOnly) : std::nullopt);
  if (!temp) return write.failed(kCreateFailed, temp.error());
  if (!*temp)
    return write.failed(kCreateFailed, Error(ErrorCode::AlreadyExists, "too many temporary files exist"));
  auto& [name, file] = **temp;
  auto discard = [&] {
    (void)write.parent.remove(name);
    (void)file.close();
  };

  if (keep) {
    auto made = file.info();
    if (!made) {
      discard();
      return write.failed(kCreateFailed, made.error());
    }
    if (made->owner != keep->owner || made->group != keep->group) {
      auto given = file.set_owner(keep->owner, keep->group);
      // EPERM for a file of this user's own: a group this user is not in.
      // (EINVAL, a group this process cannot name, outside its user
      // namespace's maps, is no sign the user may not have it: refused.)
      if (!given && made->owner == keep->owner && given.error().os_errno() == EPERM) {
        outcome.group_changed = std::pair(keep->group, made->group);
      } else if (!given) {
        discard();
        // A file rewritten in place could keep them, but a write killed half
        // way would leave it neither old nor new; the file stays as it is.
        // EINVAL: an owner or group this process cannot name (one outside
        // its user namespace's maps).
        const Error& cause = given.error();
        return write.failed(kCreateFailed,
                            Error(cause.code(),
                                  fmt::format("a new file cannot be given the owner and group of {}: {}",
                                              path_text(write.target.path()), cause.message()),
                                  cause.os_errno()));
      }
    }
  }
  if (auto written = file.write_all(bytes); !written) {
    discard();
    return write.failed(kWriteFailed, written.error());
  }
  if (attributes) {
    if (auto given = give_attributes(*attributes, file, write.target.path(), outcome); !given) {
      discard();
      const Error& cause = given.error();
      return write.failed(kWriteFailed,
                          Error(cause.code(), cause.message() + "; nothing was written", cause.os_errno()));
    }
  }
  if (keep) {
    if (auto set = file.set_permissions(keep->permissions); !set) {
      discard();
      return write.failed(kWriteFailed, set.error());
    }
  }
  if (auto synced = file.sync(); !synced) {
    discard();
    return write.failed(kSyncFailed, synced.error());
  }
  // The last look at what was read, as close to the rename as it can be.
  if (write.how.read) {
    if (auto same = still_as_read(write, *write.how.read); !same) {
      discard();
      return write.failed(kRenameFailed, same.error());
    }
  }
  std::optional<platform::FileInfo> replacement;
  if (write.how.read) {
    auto info = file.info();
    if (!info) {
      discard();
      return write.failed(kRenameFailed, info.error());
    }
    replacement = *info;
  }
  if (auto renamed = write.parent.rename(name, write.name); !renamed) {
    discard();
    return write.failed(kRenameFailed, renamed.error());
  }
  Status carried;
  if (write.how.read) carried = carry_over_late_appends(write, *write.how.read, bytes, replacement->identity);
  // Closed after the rename, so that its lock covers the file until it
  // has its name; its content and metadata were flushed above.
  (void)file.close();
  if (!carried) return std::unexpected(carried.error());
  return outcome;
}

}  // namespace

Result<fs::path> CheckedTarget::copy_to_backup() const {
  auto failed = [](const Error& cause) {
    return fail(error_with_prefix("Failed to create backup: ", cause));
  };
  auto base = folder();
  if (!base) return failed(base.error());
  auto source = base->open_read(relative_, last_);
  if (!source) return failed(source.error());
  if (auto same = check_identity(*source); !same) return failed(same.error());
  auto source_info = source->info();
  if (!source_info) return failed(source_info.error());

  // The backup's own name is never followed: a link there is refused, and
  // a name that is the file itself (a hard link of it) is not replaced.
  const fs::path backup_relative = backup_path(relative_);
  auto present = base->info(backup_relative, platform::LastLink::Refuse);
  if (!present) return failed(present.error());
  if (*present) {
    if (auto kind = only_regular_files(backup_path(checked_.path), **present); !kind)
      return failed(kind.error());
    auto opened = base->open_read(backup_relative, platform::LastLink::Refuse);
    if (!opened) return failed(opened.error());
    if ((*present)->identity == source_info->identity)
      return failed(Error(ErrorCode::AlreadyExists, "the backup path names the file itself"));
  }

  // The copy is made as a new file renamed over the backup's name, so that
  // a kill half way leaves the older backup, not a part of the new one.
  auto parent = base->open_folder(backup_relative.parent_path());
  if (!parent) return failed(parent.error());
  remove_leftover_temp_files(*parent);
  auto temp = create_temp_file(*parent, kOwnerOnly);
  if (!temp) return failed(temp.error());
  if (!*temp) return failed(Error(ErrorCode::AlreadyExists, "too many temporary files exist"));
  auto& [name, copy] = **temp;
  Status copied;
  char buffer[65536];
  while (copied) {
    auto n = source->read(buffer, sizeof buffer);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    copied = copy.write_all(std::string_view(buffer, *n));
  }
  // The backup belongs to whom the file belongs, where the OS lets this
  // process give it, and grants what the file grants, never more: with its
  // ACL, or not at all.
  if (copied) (void)copy.set_owner(source_info->owner, source_info->group);
  if (copied) {
    auto attributes = attributes_of(*source, checked_.path);
    WrittenFile ignored;
    copied = attributes ? give_attributes(std::move(*attributes), copy, checked_.path, ignored)
                        : Status(std::unexpected(attributes.error()));
  }
  if (copied) copied = copy.set_permissions(source_info->permissions);
  if (copied) copied = copy.sync();
  if (copied) copied = parent->rename(name, backup_relative.filename());
  if (!copied) {
    (void)parent->remove(name);
    (void)copy.close();
    return failed(copied.error());
  }
  (void)copy.close();
  return backup_path(checked_.path);
}

std::optional<std::uint32_t> temp_file_process(std::string_view name) {
  constexpr std::string_view kMarker = ".juvo-";
  constexpr std::size_t kRandom = 6;
  if (!name.starts_with(".tmp") || name.size() <= 4 + kRandom + kMarker.size()) return std::nullopt;
  for (char c : name.substr(4, kRandom)) {
    if (kTempAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  if (name.substr(4 + kRandom, kMarker.size()) != kMarker) return std::nullopt;
  std::string_view digits = name.substr(4 + kRandom + kMarker.size());
  if (digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (pid == 0 || pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::string WrittenFile::note() const {
  std::string text;
  if (group_changed) {
    text = fmt::format(" Its group changed from {} to {}: this user may not give a file group {}.",
                       group_changed->first, group_changed->second, group_changed->first);
  }
  if (!attributes_left_out.empty()) {
    text += fmt::format(" Its extended attribute{} {} {} not kept: {}.",
                        attributes_left_out.size() > 1 ? "s" : "", fmt::join(attributes_left_out, ", "),
                        attributes_left_out.size() > 1 ? "were" : "was", attributes_refusal);
  }
  return text;
}

Result<WrittenFile> write_whole_file(const CheckedTarget& target, std::string_view bytes,
                                     const WholeFileWrite& how) {
  std::optional<platform::FolderLock> own_lock;
  const platform::FolderLock* lock = how.lock;
  if (!lock) {
    JUVO_ASSIGN_OR_RETURN(own_lock,
                          target.lock_writers(how.failure_prefix.value_or(kCreateFailed), how.stop));
    if (own_lock) lock = &*own_lock;
  }
  auto base = target.folder();
  if (!base) return fail(target.step_error(how.failure_prefix.value_or(kCreateFailed), base.error()));
  const fs::path& relative = target.relative();
  auto parent = base->open_folder(relative.parent_path());
  if (!parent) return fail(target.step_error(how.failure_prefix.value_or(kCreateFailed), parent.error()));
  WholeWrite write{target, how, std::move(*base), std::move(*parent),
                   relative.has_filename() ? relative.filename() : fs::path(".")};
  const Error changed(ErrorCode::Refused, fmt::format("{}; nothing was written", kChangedAfterRead));
  if (lock) {
    auto identity = write.parent.identity();
    if (!identity) return write.failed(kCreateFailed, identity.error());
    if (*identity != lock->folder()) return write.failed(kRenameFailed, changed);
  }

  // What the name holds now, as the target's opens see it. A link that
  // cannot be followed is replaced by name; anything else but a regular
  // file is refused and kept.
  std::optional<platform::FileInfo> existing;
  if (auto seen = write.base.info(relative, target.last_link()); seen && *seen) {
    if (auto kind = only_regular_files(target.path(), **seen); !kind) return std::unexpected(kind.error());
    if ((*seen)->regular) existing = **seen;
  }

  // An existing file is opened for writing first: the OS's own check of
  // its protection, on the file that is then kept.
  // Its extended attributes, which the new file gets, are read there.
  std::optional<Attributes> attributes;
  if (existing) {
    auto opened = write.base.open_write(relative, target.last_link());
    if (!opened && opened.error().os_errno() == ETXTBSY) {
      // A running program may not be opened for writing but may be
      // replaced; its protection allowed the open. Read for its attributes.
      opened = write.base.open_read(relative, target.last_link());
    }
    if (opened) {
      auto info = opened->info();
      if (!info) return write.failed(kRenameFailed, info.error());
      if (auto kind = only_regular_files(target.path(), *info); !kind) return std::unexpected(kind.error());
      existing = *info;
      auto kept = attributes_of(*opened, target.path());
      if (!kept) return write.failed(kRenameFailed, kept.error());
      attributes = std::move(*kept);
    } else if (opened.error().os_errno() == ENOENT) {
      existing.reset();  // gone since: a new file
    } else {
      return write.failed(kRenameFailed, opened.error());
    }
  }
  if (existing) {
    if (auto same = target.check_identity(existing->identity); !same)
      return write.failed(kRenameFailed, same.error());
  }
  if (how.read && (!existing || how.read->identity != existing->identity))
    return write.failed(kRenameFailed, changed);
  if (how.expect_missing && existing) return write.failed(kRenameFailed, changed);
  return replace_through_temp_file(write, bytes, existing, attributes ? &*attributes : nullptr);
}

}  // namespace torvik::tools::file
