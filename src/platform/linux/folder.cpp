#include "platform/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/linux/file_info.h"
#include "platform/linux/open_resolving.h"
#include "platform/linux/unique_dir.h"

namespace torvik::platform {
namespace fs = std::filesystem;
namespace {

std::unexpected<Error> os_error(int err) { return fail(Error::from_errno(err, std::strerror(err))); }

// openat2 from `dir` with the `resolve` restrictions, retried as
// open_resolving retries. A mode is passed only with O_CREAT (the kernel
// refuses one otherwise). Returns the descriptor or -1 with errno set.
int open_restricted(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  return open_resolving(dir, path, how);
}

// openat2 beneath `dir`.
int open_beneath(int dir, const char* relative, int flags, mode_t mode) {
  return open_restricted(dir, relative, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

// openat2 from `dir` refusing every symbolic link on the way (a link as the
// last component too, unless O_PATH | O_NOFOLLOW opens the link itself).
int open_without_links(int dir, const char* path, int flags) {
  return open_restricted(dir, path, flags, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// The path as the kernel takes it: "." for the folder itself.
std::string relative_text(const fs::path& relative) { return relative.empty() ? "." : relative.string(); }

// `relative`'s folder part ("" for a single name) and its last name ("."
// for the folder itself).
std::pair<fs::path, std::string> split(const fs::path& relative) {
  if (!relative.has_filename()) return {relative, "."};
  return {relative.parent_path(), relative.filename().string()};
}

int flags_for(int flags, LastLink last) { return last == LastLink::Refuse ? flags | O_NOFOLLOW : flags; }

}  // namespace

Result<Folder> Folder::open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return os_error(errno);
  return Folder(std::move(fd));
}

Result<FileIdentity> Folder::identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FolderStamp> Folder::stamp() const {
  struct statx st {};
  if (::statx(fd_.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return os_error(errno);
  FolderStamp stamp{FileIdentity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino}, 0};
  if ((st.stx_mask & STATX_BTIME) != 0)
    stamp.created_ns = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec;
  return stamp;
}

namespace {

// The failure of an open of `relative` beneath `dir` that failed with
// `err`: the confinement's refusals get their own kind and text.
Error open_error(int dir, const fs::path& relative, int err, LastLink last) {
  if (err == EXDEV) return Error(ErrorCode::Refused, std::string(kLeadsOutOfFolder), err);
  if ((err == ELOOP || err == ENOTDIR) && last == LastLink::Refuse) {
    // A link as the last name gives ELOOP, or ENOTDIR where a folder was
    // asked for; a cycle also gives ELOOP and a file on the way ENOTDIR, so
    // only a link as the last name is refused as such.
    auto [folder, name] = split(relative);
    UniqueFd parent(open_beneath(dir, relative_text(folder).c_str(), O_PATH | O_DIRECTORY, 0));
    struct stat st {};
    if (parent.is_open() && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Error(ErrorCode::Refused, std::string(kLastComponentIsLink), err);
    }
  }
  return Error::from_errno(err, std::strerror(err));
}

}  // namespace

Result<Folder> Folder::open_folder(const fs::path& relative, LastLink last) const {
  UniqueFd fd(
      open_beneath(fd_.get(), relative_text(relative).c_str(), flags_for(O_PATH | O_DIRECTORY, last), 0));
  if (!fd.is_open()) return fail(open_error(fd_.get(), relative, errno, last));
  return Folder(std::move(fd));
}

namespace {

// The folders this process holds the writers' lock of. A lock held through
// one open of the lock file does not keep out another taken through the
// same open, so a process that shares one open among its writers (see
// use_writers_lock_file) tells its own writers apart here.
struct HeldFolders {
  std::mutex mutex;
  std::set<std::pair<std::uint64_t, std::uint64_t>> held;
  UniqueFd shared;  // the open every lock goes through, when one was given
};

HeldFolders& held_folders() {
  static HeldFolders* held = new HeldFolders;
  return *held;
}

// The byte of the lock file that stands for `folder`: its identity, mixed,
// within the offsets a lock may take.
off_t lock_byte(const FileIdentity& folder) {
  std::uint64_t x = folder.device * 0x9E3779B97F4A7C15ULL ^ folder.inode;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return static_cast<off_t>(x & 0x3FFFFFFFFFFFFFFFULL);
}

// Sets (F_WRLCK) or clears (F_UNLCK) the lock on `folder`'s byte through
// `fd`, without waiting: false while another open holds it.
Result<bool> set_folder_byte(int fd, const FileIdentity& folder, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = lock_byte(folder);
  range.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno == EAGAIN || errno == EACCES) return false;
    if (errno != EINTR) return os_error(errno);
  }
  return true;
}

// The private folder the lock file is kept in, made where missing: it must
// be the user's own, a folder, and shut to everyone else.
Result<UniqueFd> open_private_lock_folder() {
  const uid_t uid = ::geteuid();
  std::string base = "/run/user/" + std::to_string(uid);
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
    base = "/tmp";
  UniqueFd parent(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.is_open()) return os_error(errno);
  const std::string name = "juvo-writers-" + std::to_string(uid);
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  UniqueFd folder(open_without_links(parent.get(), name.c_str(), O_PATH | O_DIRECTORY));
  if (!folder.is_open()) return os_error(errno);
  if (::fstat(folder.get(), &st) != 0) return os_error(errno);
  if (st.st_uid != uid || (st.st_mode & 077) != 0) {
    return failf(ErrorCode::Refused,
                 "{}/{} is not this user's own private folder; the writers' lock is not kept there", base,
                 name);
  }
  return folder;
}

}  // namespace

Result<UniqueFd> open_writers_lock_file() {
  JUVO_ASSIGN_OR_RETURN(UniqueFd folder, open_private_lock_folder());
  UniqueFd file(open_restricted(folder.get(), "writers.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK,
                                0600, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH));
  if (!file.is_open()) return os_error(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(ErrorCode::Refused, "the writers' lock file is not a file of this user's own");
  }
  return file;
}

void use_writers_lock_file(UniqueFd lock_file) {
  HeldFolders& held = held_folders();
  std::lock_guard guard(held.mutex);
  held.shared = std::move(lock_file);
}

Result<std::optional<FolderLock>> Folder::try_lock() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  const FileIdentity folder{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  HeldFolders& held = held_folders();
  int through = -1;
  {
    std::lock_guard guard(held.mutex);
    if (!held.held.insert({folder.device, folder.inode}).second) return std::optional<FolderLock>{};
    through = held.shared.get();
  }
  auto give_up = [&] {
    std::lock_guard guard(held.mutex);
    held.held.erase({folder.device, folder.inode});
  };
  UniqueFd own;
  if (through < 0) {
    auto opened = open_writers_lock_file();
    if (!opened) {
      give_up();
      return std::unexpected(std::move(opened).error());
    }
    own = std::move(*opened);
    through = own.get();
  }
  auto taken = set_folder_byte(through, folder, F_WRLCK);
  if (!taken || !*taken) {
    give_up();
    if (!taken) return std::unexpected(std::move(taken).error());
    return std::optional<FolderLock>{};
  }
  return std::optional(FolderLock(std::move(own), through, folder));
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : own_(std::move(other.own_)),
      held_through_(std::exchange(other.held_through_, -1)),
      folder_(other.folder_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    own_ = std::move(other.own_);
    held_through_ = std::exchange(other.held_through_, -1);
    folder_ = other.folder_;
  }
  return *this;
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() {
  if (held_through_ < 0) return;
  // Cleared before the folder is free for this process's other writers, so
  // that one of them never finds its own open's lock still set.
  (void)set_folder_byte(held_through_, folder_, F_UNLCK);
  held_through_ = -1;
  own_.reset();
  HeldFolders& held = held_folders();
  std::lock_guard guard(held.mutex);
  held.held.erase({folder_.device, folder_.inode});
}

Result<std::vector<FolderEntry>> Folder::entries() const {
  // The folder is held for its path only; listing needs it opened for
  // reading, which "." beneath it gives.
  UniqueFd fd(open_beneath(fd_.get(), ".", O_RDONLY | O_DIRECTORY, 0));
  if (!fd.is_open()) return os_error(errno);
  UniqueDir dir(::fdopendir(fd.get()));
  if (!dir) return os_error(errno);
  (void)fd.release();  // the stream owns it now
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return os_error(errno);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::Unknown;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = IFTODT(st.st_mode);
    }
    switch (type) {
      case DT_UNKNOWN:
        break;
      case DT_REG:
        kind = EntryKind::Regular;
        break;
      case DT_DIR:
        kind = EntryKind::Directory;
        break;
      case DT_LNK:
        kind = EntryKind::Link;
        break;
      default:
        kind = EntryKind::Other;
        break;
    }
    entries.push_back(FolderEntry{std::string(name), kind});
  }
  return entries;
}

Result<FileInfo> Folder::entry_info(const std::string& name, LastLink last) const {
  struct stat st {};
  int flags = last == LastLink::Refuse ? AT_SYMLINK_NOFOLLOW : 0;
  if (::fstatat(fd_.get(), name.c_str(), &st, flags) != 0) return os_error(errno);
  return file_info(st);
}

bool Folder::on_kernel_file_system() const {
  struct statfs fs {};
  if (::fstatfs(fd_.get(), &fs) != 0) return false;
  return is_kernel_file_system(fs);
}

Result<File> Folder::open_read(const fs::path& relative, LastLink last) const {
  UniqueFd fd(
      open_beneath(fd_.get(), relative_text(relative).c_str(), flags_for(O_RDONLY | O_NONBLOCK, last), 0));
  if (!fd.is_open()) return fail(open_error(fd_.get(), relative, errno, last));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorCode::InvalidArgument, "not a regular file");
  return File(std::move(fd));
}

namespace {

Result<UniqueFd> open_file(int dir, const fs::path& relative, int flags, LastLink last, mode_t mode = 0666) {
  UniqueFd fd(open_beneath(dir, relative_text(relative).c_str(), flags_for(flags, last), mode));
  if (!fd.is_open()) return fail(open_error(dir, relative, errno, last));
  return fd;
}

}  // namespace

Result<File> Folder::open_write(const fs::path& relative, LastLink last) const {
  JUVO_ASSIGN_OR_RETURN(UniqueFd fd, open_file(fd_.get(), relative, O_WRONLY | O_NONBLOCK, last));
  return File(std::move(fd));
}

Result<File> Folder::open_append(const fs::path& relative, LastLink last) const {
  JUVO_ASSIGN_OR_RETURN(UniqueFd fd,
                        open_file(fd_.get(), relative, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, last));
  return File(std::move(fd));
}

Result<File> Folder::create_truncate(const fs::path& relative, LastLink last) const {
  JUVO_ASSIGN_OR_RETURN(UniqueFd fd,
                        open_file(fd_.get(), relative, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, last));
  return File(std::move(fd));
}

Result<File> Folder::open_or_create(const fs::path& relative, LastLink last, fs::perms permissions) const {
  auto mode = static_cast<mode_t>(permissions & fs::perms::mask);
  JUVO_ASSIGN_OR_RETURN(UniqueFd fd,
                        open_file(fd_.get(), relative, O_WRONLY | O_CREAT | O_NONBLOCK, last, mode));
  return File(std::move(fd));
}

Result<std::optional<File>> Folder::create_new(const fs::path& relative,
                                               std::optional<fs::perms> permissions) const {
  mode_t mode = permissions ? static_cast<mode_t>(*permissions & fs::perms::mask) : 0666;
  // O_EXCL never follows a link at the name: a link there is a name taken.
  UniqueFd fd(open_beneath(fd_.get(), relative_text(relative).c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd.is_open()) {
    if (errno == EEXIST) return std::optional<File>{};
    return fail(open_error(fd_.get(), relative, errno, LastLink::Refuse));
  }
  File file(std::move(fd));
  // The umask may have narrowed the bits asked for; set them exactly. A file
  // that cannot get them is not left behind.
  if (permissions) {
    if (auto set = file.set_permissions(*permissions); !set) {
      (void)file.close();
      (void)remove(relative);
      return std::unexpected(set.error());
    }
  }
  return std::optional<File>(std::move(file));
}

Result<std::optional<FileInfo>> Folder::info(const fs::path& relative, LastLink last) const {
  UniqueFd fd(open_beneath(fd_.get(), relative_text(relative).c_str(), flags_for(O_PATH, last), 0));
  if (!fd.is_open()) {
    if (errno == ENOENT) return std::optional<FileInfo>{};
    return fail(open_error(fd_.get(), relative, errno, last));
  }
  File file(std::move(fd));
  JUVO_ASSIGN_OR_RETURN(FileInfo info, file.info());
  return std::optional<FileInfo>(info);
}

Status Folder::create_directories(const fs::path& relative) const {
  // Each folder is made in its parent, opened beneath this folder by its
  // whole path from here, so a link swapped in anywhere cannot lead out.
  fs::path made;
  for (const auto& component : relative) {
    if (component.empty() || component == ".") continue;
    JUVO_ASSIGN_OR_RETURN(Folder parent, open_folder(made));
    if (::mkdirat(parent.fd_.get(), component.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
    made /= component;
  }
  // A name that was there already must be a folder.
  if (auto folder = open_folder(made); !folder) return std::unexpected(folder.error());
  return {};
}

Status Folder::rename(const fs::path& from, const fs::path& to) const {
  auto [from_folder, from_name] = split(from);
  auto [to_folder, to_name] = split(to);
  JUVO_ASSIGN_OR_RETURN(Folder source, open_folder(from_folder));
  JUVO_ASSIGN_OR_RETURN(Folder target, open_folder(to_folder));
  if (::renameat(source.fd_.get(), from_name.c_str(), target.fd_.get(), to_name.c_str()) != 0)
    return os_error(errno);
  return {};
}

Status Folder::remove(const fs::path& relative) const {
  auto [folder, name] = split(relative);
  JUVO_ASSIGN_OR_RETURN(Folder parent, open_folder(folder));
  if (::unlinkat(parent.fd_.get(), name.c_str(), 0) != 0) return os_error(errno);
  return {};
}

Result<OpenedPath> open_path_without_links(const fs::path& path) {
  if (!path.is_absolute()) return os_error(EINVAL);
  UniqueFd fd(open_without_links(AT_FDCWD, path.c_str(), O_PATH | O_NOFOLLOW));
  if (!fd.is_open()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  EntryKind kind = EntryKind::Other;
  if (S_ISREG(st.st_mode)) kind = EntryKind::Regular;
  if (S_ISDIR(st.st_mode)) kind = EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) kind = EntryKind::Link;
  return OpenedPath{std::move(fd), kind};
}

Status create_folders_without_links(const fs::path& path) {
  if (!path.is_absolute()) return os_error(EINVAL);
  UniqueFd folder(open_without_links(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
  if (!folder.is_open()) return os_error(errno);
  for (const auto& component : path.relative_path()) {
    if (component.empty() || component == ".") continue;
    if (::mkdirat(folder.get(), component.c_str(), 0777) != 0 && errno != EEXIST) return os_error(errno);
    // Without O_NOFOLLOW a link here fails (ELOOP) rather than being opened.
    UniqueFd next(open_without_links(folder.get(), component.c_str(), O_PATH | O_DIRECTORY));
    if (!next.is_open()) return os_error(errno);
    folder = std::move(next);
  }
  return {};
}

}  // namespace torvik::platform
