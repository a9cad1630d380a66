#pragma once

// Folders held open, and files opened, created, renamed and removed beneath
// them with the kernel's confinement (Linux: openat2 with RESOLVE_BENEATH).
// A path checked once and then opened again by name can be redirected in
// between (a folder swapped for a link); a path opened beneath a folder's
// handle cannot leave that folder, whatever changes meanwhile.
//
// Every path given to a Folder is relative to it. Each of its components is
// resolved beneath the folder: an absolute path, a ".." that climbs above
// it, or a link whose target leads out of it (absolute, or climbing out) is
// refused with ErrorCode::Refused and the message kLeadsOutOfFolder. Links
// that stay beneath the folder are followed, the last component's only when
// LastLink::Follow is given; with LastLink::Refuse a last component that is
// a link is refused with ErrorCode::Refused and the message
// kLastComponentIsLink. Other failures carry the OS's own text, error number
// and kind. Opens of files are non-blocking, as File's own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_handle.h"
#include "platform/unique_fd.h"
#include "utils/result.h"

namespace torvik::platform {

inline constexpr std::string_view kLeadsOutOfFolder = "the path leads out of the folder it is opened in";
inline constexpr std::string_view kLastComponentIsLink = "the file is a symbolic link, which is not followed";

// What an open does when the path's last component is a symbolic link.
enum class LastLink {
  Follow,  // follow it, as long as where it leads stays beneath the folder
  Refuse,  // refuse it: the link is neither followed nor written through
};

// What an entry of a folder is by itself: a link is a link, whatever it
// leads to.
enum class EntryKind { Regular, Directory, Link, Other, Unknown };

// One entry of a folder: its name (one component) and its own kind, Unknown
// when the OS could not tell it.
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::Unknown;
};

// What open_path_without_links opened: a descriptor good for naming the
// object (O_PATH on Linux) and the object's own kind.
struct OpenedPath {
  UniqueFd fd;
  EntryKind kind = EntryKind::Unknown;
};

// Opens what the absolute `path` names without following any symbolic link
// on the way: a link among its folders fails with ELOOP ("Too many levels
// of symbolic links"), while a link as its last component is opened itself
// and reported as EntryKind::Link, so that a caller can refuse it by name.
// Other failures carry the OS's own text and number (ENOENT when nothing
// is there).
Result<OpenedPath> open_path_without_links(const std::filesystem::path& path);

// Creates the folder the absolute `path` names and every missing folder
// above it, each in its parent opened without following links: a link
// among them fails with ELOOP, so nothing is ever created where a link
// leads. A name that exists and is not a folder fails (ENOTDIR).
Status create_folders_without_links(const std::filesystem::path& path);

// What tells a folder from every other one, also from a folder made later
// that the file system gives the same number: its identity and its
// creation time (0 where the file system keeps none).
struct FolderStamp {
  FileIdentity identity;
  std::int64_t created_ns = 0;

  bool operator==(const FolderStamp&) const = default;
};

// A folder held locked, exclusively, by one of this user's writers: every
// other taker, in this process or another of the same user (a sandbox
// worker's included), waits until this goes. The lock is kept apart from
// the folder, in a lock file in a private folder of the user's (see
// open_writers_lock_file), so that no other program, user or lock taken on
// the folder itself holds it. The kernel drops it when the holding process
// ends, however it ends. Move-only.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // The folder locked.
  const FileIdentity& folder() const { return folder_; }

 private:
  friend class Folder;
  FolderLock(UniqueFd own, int held_through, FileIdentity folder)
      : own_(std::move(own)), held_through_(held_through), folder_(folder) {}
  void release();
  UniqueFd own_;           // this lock's own open of the lock file; empty when a shared one is used
  int held_through_ = -1;  // the descriptor the lock is held through; -1 once released
  FileIdentity folder_;
};

// A new open of the lock file of this user's writers (read-write,
// close-on-exec), made with its private folder where missing: in
// /run/user/<uid> where that is the user's own private folder, else in /tmp,
// as "juvo-writers-<uid>/writers.lock". A folder or file there that is not
// the user's own and private (another user made it first) fails (Refused).
Result<UniqueFd> open_writers_lock_file();

// From now on this process takes its writers' locks through `lock_file`, an
// open of the lock file made by another process (for a process that cannot
// open that file itself, such as a sandbox worker).
void use_writers_lock_file(UniqueFd lock_file);

// An open folder; closed when the owner goes. Move-only. Its operations
// only read its handle, so several threads may use one Folder at once.
class Folder {
 public:
  Folder() = default;

  // Opens the folder `path` names, links followed.
  static Result<Folder> open(const std::filesystem::path& path);

  bool is_open() const { return fd_.is_open(); }

  // The identity of the folder held.
  Result<FileIdentity> identity() const;

  // The identity of the folder held with its creation time.
  Result<FolderStamp> stamp() const;

  // The folder `relative` names beneath this one (empty: this one again),
  // a link as its last component followed or refused as `last` says.
  Result<Folder> open_folder(const std::filesystem::path& relative, LastLink last = LastLink::Follow) const;

  // The entries of this folder ("." and ".." left out) in the order the OS
  // gives them. Fails when the folder cannot be read.
  Result<std::vector<FolderEntry>> entries() const;

  // What this folder's entry `name` (a single component) is, a link there
  // followed or not as `last` says. A followed link is followed wherever it
  // leads: this reads what the entry names, never its content.
  Result<FileInfo> entry_info(const std::string& name, LastLink last) const;

  // Takes this folder's writers' lock (see FolderLock) without waiting:
  // nullopt while another holds it. Fails when the lock file cannot be
  // opened or locked.
  Result<std::optional<FolderLock>> try_lock() const;

  // Whether this folder lies on a file system the kernel makes up on the
  // fly (see on_kernel_file_system); false when it cannot be told.
  bool on_kernel_file_system() const;

  // As File's opens of the same names, beneath this folder.
  Result<File> open_read(const std::filesystem::path& relative, LastLink last) const;
  Result<File> open_write(const std::filesystem::path& relative, LastLink last) const;
  Result<File> open_append(const std::filesystem::path& relative, LastLink last) const;
  Result<File> create_truncate(const std::filesystem::path& relative, LastLink last) const;

  // Opens a file for writing without truncating it, creating it with
  // `permissions` (narrowed by the umask) when missing.
  Result<File> open_or_create(const std::filesystem::path& relative, LastLink last,
                              std::filesystem::perms permissions) const;

  // Creates a new file, failing if the name exists (a link there included,
  // which is never followed); nullopt means the name is taken. As
  // File::create_new otherwise.
  Result<std::optional<File>> create_new(
      const std::filesystem::path& relative,
      std::optional<std::filesystem::perms> permissions = std::nullopt) const;

  // What `relative` names, the last component's link followed or not as
  // `last` says (a link not followed is reported as not regular); nullopt
  // when nothing is there.
  Result<std::optional<FileInfo>> info(const std::filesystem::path& relative, LastLink last) const;

  // Creates the folder `relative` and every missing folder above it, each
  // beneath this one. A name that exists and is not a folder fails.
  Status create_directories(const std::filesystem::path& relative) const;

  // Renames `from` to `to`, replacing a file at `to`: the folder of each is
  // opened beneath this one and the rename acts on the last names alone (a
  // link there is renamed or replaced, never followed).
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  // Removes the file (or link) `relative`; its folder is opened beneath this
  // one.
  Status remove(const std::filesystem::path& relative) const;

 private:
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace torvik::platform
