#pragma once

// What the six file tools (list_files, read_file_by_lines,
// read_file_by_bytes, write_file, multi_edit, find) share: their record
// (name, description, schema, working directory), path resolution, how paths and times are shown, backup
// names and the writing of a whole file, keeping its owner, group and mode.
//
// The tools keep no state beyond their record, which is filled once by the
// constructor; every operation is const and safe to call from several
// threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_handle.h"
#include "platform/folder.h"
#include "tools/params.h"
#include "tools/security/path_validator.h"
#include "tools/tool.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::tools::file {

class CheckedTarget;

class FileTool : public Tool {
 public:
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  json::Json parameters() const override { return parameters_; }

  // The directory every path parameter is resolved against.
  const std::string& working_dir() const { return working_dir_; }

  // The path validator's answer for `path` in this tool's working directory.
  Result<std::filesystem::path> resolve(std::string_view path) const;

  // The same answer with where the path may be opened (for writes).
  Result<security::CheckedPath> check(std::string_view path) const;

  // A target checked for writing and the writers' lock on its folder: the
  // lock is taken on `judged`'s folder (CheckedTarget::lock_writers) and
  // `path` is then checked again under it, so that what the check compares
  // later opens with (the file a path outside the folders named) is what
  // the name holds while the lock is held, whatever another writer
  // renamed into place meanwhile.
  struct LockedTarget;
  Result<LockedTarget> lock_for_writing(const CheckedTarget& judged, std::string_view path,
                                        std::string_view failure_prefix, const std::stop_token& stop) const;

 protected:
  FileTool(std::string name, std::string description, json::Json parameters, std::string working_dir);

 private:
  std::string name_;
  std::string description_;
  json::Json parameters_;
  std::string working_dir_;
};

// A path as UTF-8 text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// What follows `base` in `path` when `path` is `base` itself (an empty path)
// or lies below it, compared component by component; nullopt otherwise.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path,
                                                const std::filesystem::path& base);

// `path` relative to `base` as text when it is `base` or below it (see
// path_below), otherwise the whole path.
std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& base);

// A modification time in UTC as "%Y-%m-%d %H:%M:%S" (fractions dropped), or
// nullopt for a time before 1970-01-01 00:00:00 UTC.
std::optional<std::string> format_utc_time(std::filesystem::file_time_type time);

// The same instant on the system clock.
std::chrono::sys_time<std::chrono::nanoseconds> to_sys_time(std::filesystem::file_time_type time);

// What a path names, links followed. Missing is no error; an error means the
// check itself failed.
enum class PathKind { Missing, RegularFile, Directory, Other };
Result<PathKind> path_kind(const std::filesystem::path& path);

// The backup name of `path`: its extension replaced by the old extension
// followed by ".bak" (notes.txt -> notes.txt.bak, Makefile -> Makefile..bak).
std::filesystem::path backup_path(const std::filesystem::path& path);

// A checked path as the file tools open it: never again by name, but
// beneath the folder the validator confined it to (links leading out of
// that folder refused, whatever changed since the check), or, for a path
// accepted outside those folders, in its own folder, opened and compared
// with the folder the validator saw, with a link as the last name refused
// and the file or folder compared with the one the validator saw.
// Const and safe to use from several threads.
class CheckedTarget {
 public:
  explicit CheckedTarget(security::CheckedPath checked);

  // The path to use and show.
  const std::filesystem::path& path() const { return checked_.path; }

  // Whether the path is confined to a folder, and that folder (empty when
  // not confined).
  bool confined() const { return checked_.confined(); }
  const std::filesystem::path& confinement() const { return checked_.folder; }

  // What the path names now, looked at as the opens look: Missing also when
  // a folder on the way is missing or not a folder.
  Result<PathKind> kind() const;

  // The target as an open folder.
  Result<platform::Folder> open_folder() const;

  // The rule every way of writing goes through: only a regular file is
  // written (a missing one created; a link not followed is replaced by
  // name, never written through). Anything else at the name, a FIFO, a
  // device, a socket or a folder, is refused with only_regular_files's
  // error and kept as it is. Looks at what the name holds now, as the
  // opens below look; a name that cannot be looked at yet passes.
  Status check_writable_kind() const;

  // The file's opens (see platform::File); a confined path follows a link
  // as its last name as long as it stays in the folder. The opens for
  // writing go through check_writable_kind before they open, and look at
  // the opened file again before a byte is written or cut.
  Result<platform::File> open_read() const;
  Result<platform::File> open_write() const;
  Result<platform::File> open_append() const;
  Result<platform::File> create_truncate() const;

  // Creates the target's missing parent folders, failing with "Failed to
  // create parent directory: {error}".
  Status create_parent_directories() const;

  // Copies the file to its backup path (backup_path), replacing an older
  // backup through a new file renamed over it (a kill half way leaves the
  // older backup whole); the copy gets the file's permission bits, and its
  // owner and group where the OS lets this process give them. A link at the
  // backup path is refused, not written through, and so is a backup path
  // that names the file itself. Fails with "Failed to create backup:
  // {error}". Returns the backup path.
  Result<std::filesystem::path> copy_to_backup() const;

  // Takes the writers' lock on the folder that holds the target (see
  // platform::FolderLock), which every writer of this program holds from
  // its first look at the file it writes (its read, for multi_edit) until
  // the new file has its name: a second writer, in this process or
  // another, in a worker or not, waits and then sees the first one's
  // result. A writer killed while holding it leaves it free; no other
  // program's lock holds it. Waits while another holds it, saying so on the
  // display after a second, at most two minutes ("... has stayed locked by
  // another writer for 120 s; nothing was written") and not past a stop
  // request (Aborted, its own message); the time-out's message follows
  // `failure_prefix`. nullopt, for a write that goes ahead without it,
  // where it cannot be taken: the folder missing (the write creates it
  // first), or the lock file out of reach.
  Result<std::optional<platform::FolderLock>> lock_writers(std::string_view failure_prefix,
                                                           const std::stop_token& stop = {}) const;

  // Whether `cause`, the failure of an open, means that the confined path
  // now leads out of its folder (a link swapped in since the check).
  bool leads_out(const Error& cause) const;

  // The failure of a step: the validator's refusal of a path outside the
  // working directory when the kernel refused a confined path that leads
  // out of its folder, else `prefix` followed by the cause.
  Error step_error(std::string_view prefix, const Error& cause) const;

  // Fails unless `identity` is that of the file the validator judged
  // (paths outside the folders only, when the file existed then).
  Status check_identity(const platform::FileIdentity& identity) const;

  // The folder the target's own folder is opened relative to, and the
  // target's path from there.
  Result<platform::Folder> folder() const;
  const std::filesystem::path& relative() const { return relative_; }
  // Whether a link as the target's last name is followed.
  platform::LastLink last_link() const { return last_; }

 private:
  Status check_identity(const platform::File& file) const;
  Status check_opened_kind(const platform::File& file) const;

  security::CheckedPath checked_;
  std::filesystem::path relative_;
  platform::LastLink last_;
};

struct FileTool::LockedTarget {
  CheckedTarget target;
  std::optional<platform::FolderLock> lock;
};

// Fails, with "{path} is a FIFO (named pipe), not a regular file; only
// regular files are written: it was left as it is" (a folder, a socket, a
// character or block device named alike), unless `info` is that of a
// regular file or of a link (which is replaced by name, not followed).
Status only_regular_files(const std::filesystem::path& path, const platform::FileInfo& info);

// What a caller read of the file it now writes over, so that the write
// goes ahead only while the file is still exactly what was read.
struct ReadState {
  platform::File* file = nullptr;              // the file as it was opened for the read, still open
  platform::FileIdentity identity;             // its identity then
  std::filesystem::file_time_type modified{};  // its modification time before the read
  const std::string* content = nullptr;        // the bytes read, the whole file
};

// What write_whole_file is told besides the bytes.
struct WholeFileWrite {
  // With a prefix every failure message is that prefix followed by the
  // cause alone; without one the message names the step (see below).
  std::optional<std::string_view> failure_prefix;
  // What the caller read of the file: the name must still name that file,
  // with the same size, modification time and bytes, when the new file is
  // about to take its place; otherwise nothing is written.
  const ReadState* read = nullptr;
  // The caller found no file at the name and wrote its bytes for a new
  // one: a file there by the time of the write is refused as a file that
  // changed after it was read.
  bool expect_missing = false;
  // The writers' lock (CheckedTarget::lock_writers) the caller holds,
  // taken before it looked at the file; without one the write takes it
  // itself, for its own steps.
  const platform::FolderLock* lock = nullptr;
  // Ends a wait for the writers' lock the write takes itself (Aborted).
  std::stop_token stop;
};

// Writes `bytes` as the whole content of `target`, so that the name holds
// the old content or the new, whole, whenever the process is stopped. The
// folder is opened once, as CheckedTarget opens it; every later step works
// on that folder's handle or on the descriptors opened from it, never on a
// name looked up again.
//
// The bytes go to a new temporary file, named as temp_file_process
// describes, created exclusively in the target's folder, locked while it
// is written, flushed to the storage device and renamed over the name.
// Before the first such file of this process in a folder is made, the
// temporary files that killed writes left there are removed (those of that
// name pattern which nobody holds locked).
//
// Every step, from the first look at the name to the rename (and the
// carrying over of late appends, below), is taken under the writers' lock
// on the target's folder (WholeFileWrite::lock, or taken here): another
// writer of this program never renames in between. A lock held on another
// folder than the one written in (the folder swapped since) fails as a
// file that changed after it was read.
//
// An existing regular file is first opened for writing: a file the process
// may not write (one its owner made read-only, say) is refused with the
// OS's answer and stays as it is. The temporary file then gets its owner,
// group and permission bits (read, write, execute), and its extended
// attributes (its POSIX ACL and user attributes, as `cp -a` keeps them;
// never a security attribute), before the rename. An ACL that cannot be
// given to the new file (inside a sandbox worker, one that names a user or
// group the worker cannot name) fails the write, so that nobody gains or
// loses access; another attribute that cannot be given is left out and the
// answer says so (WrittenFile::note). When
// the OS will not let a new file have that owner or group (another user's
// world-writable file; an owner outside a user namespace's maps), or the
// folder takes no new file, the write fails and the file stays as it is: a
// rewrite in place, which a kill half way would leave neither old nor new,
// is never done. A file with several hard links is replaced like any other:
// its name gets the new content, the other links keep the old.
//
// On failure no temporary file is left and the message names the step:
// "Failed to create temp file: ...", "Failed to write to temp file: ...",
// "Failed to sync temp file: ...", "Failed to rename temp file: ..." (also
// for a file the process may not write, and for a file that changed after
// it was read); a confined path that leads out of its folder fails with the
// validator's refusal instead (see CheckedTarget::step_error).
//
// The one exception to keeping the group: a file of this process's own user
// whose group a new file of theirs cannot be given (a group they are not
// in) is written as `sed -i` writes it, with owner and mode kept and the
// user's group; the answer says so (WrittenFile::note).
//
// After the rename, what another program appended to the old file (it
// opened it before the rename) is carried over into the new one, while the
// old file's first bytes are still what was read; any other change of the
// old file fails as a file that "changed after it was read", with the new
// file holding `bytes` alone.
struct WrittenFile {
  // The group the file had and the group it has now, when it changed.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> group_changed;
  // The extended attributes of the old file the new one could not be
  // given, and why (the first refusal).
  std::vector<std::string> attributes_left_out;
  std::string attributes_refusal;

  // What the writer's answer adds: empty, or " Its group changed from G to
  // H: this user may not give a file group G.", and " Its extended
  // attributes A, B were not kept: <reason>."
  std::string note() const;
};
Result<WrittenFile> write_whole_file(const CheckedTarget& target, std::string_view bytes,
                                     const WholeFileWrite& how = {});

// The process id in the name of a temporary file write_whole_file makes:
// ".tmp", six letters or digits, ".juvo-" and the decimal id of the
// writing process, as its own process-id namespace numbers it (for people
// reading the folder: leftovers are told by their lock, never by this
// number). nullopt for any other name.
std::optional<std::uint32_t> temp_file_process(std::string_view name);

}  // namespace torvik::tools::file
