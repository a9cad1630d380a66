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

// A folder held locked, exclusively, through a descriptor of its own
// (Linux: flock): every other taker, in this process or another, waits
// until this goes. The kernel drops the lock when the holding process
// ends, however it ends. Move-only.
class FolderLock {
 public:
  // The folder locked.
  const FileIdentity& folder() const { return folder_; }

 private:
  friend class Folder;
  FolderLock(UniqueFd fd, FileIdentity folder) : fd_(std::move(fd)), folder_(folder) {}
  UniqueFd fd_;
  FileIdentity folder_;
};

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

  // Takes this folder's lock (see FolderLock) without waiting: nullopt
  // while another holds it. Fails when the folder cannot be opened for
  // reading (a folder without read permission) or its file system keeps
  // no such lock.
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
