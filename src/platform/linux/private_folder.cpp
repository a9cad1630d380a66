#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/ending_folders.h"
#include "platform/linux/unique_dir.h"

namespace torvik::platform {
namespace {

// The file create writes into each folder it makes, and its content: a
// sweep removes only folders that hold it, never another folder whose name
// merely looks alike.
constexpr const char* kMarkerName = ".juvo-private-folder";
constexpr std::string_view kMarkerText = "made by juvo; removed when the process that made it ends\n";

// ---- removal, with system calls only ------------------------------------------

// The folders remove_tree holds open at once on its way down (one
// descriptor for each level); a folder further down is moved up into the
// top folder and emptied from there, so that no depth stops the removal.
constexpr int kMaxDepth = 256;

// Writes the decimal digits of `value` at `out` and a terminating null;
// returns the position of the null.
char* write_number(unsigned value, char* out) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  *out = '\0';
  return out;
}

// Writes "/proc/self/fd/<fd>" into `out` (at least 32 bytes).
void descriptor_path(int fd, char* out) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(out, kPrefix, sizeof kPrefix - 1);
  write_number(static_cast<unsigned>(fd), out + sizeof kPrefix - 1);
}

// Sets the mode of the object `path_fd` (an O_PATH descriptor, which
// fchmod does not take) holds, through its /proc entry.
int change_mode(int path_fd, mode_t mode) {
  char path[32];
  descriptor_path(path_fd, path);
  return ::fchmodat(AT_FDCWD, path, mode, 0);
}

// Opens folder `name` in `dir` for listing and removing its entries, never
// following a link: a folder whose mode keeps its owner out gets read,
// write and search permission for the owner first. -1 with errno set when
// it cannot, and (EXDEV) for a folder of another file system than `device`
// (any, for 0).
int open_for_removal(int dir, const char* name, dev_t device) {
  const int held = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) return -1;
  struct stat st {};
  int opened = -1;
  if (::fstat(held, &st) == 0) {
    if (device != 0 && st.st_dev != device) {
      errno = EXDEV;
    } else if ((st.st_mode & S_IRWXU) == S_IRWXU || change_mode(held, S_IRWXU) == 0) {
      opened = ::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  const int saved = errno;
  ::close(held);
  errno = saved;
  return opened;
}

// The entries of getdents64.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// True when entry `name` of `dir`, of type `type` as listed, is a folder
// (not a link to one).
bool is_folder(int dir, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Moves folder `name` of `dir` into `top` under a name of its own there
// (".juvo-removing-<n>", `next` counting up), so that it is emptied from
// there; never replaces an entry of `top`. False with errno set when it
// cannot.
bool move_to_top(int dir, const char* name, int top, unsigned& next) {
  static constexpr char kPrefix[] = ".juvo-removing-";
  char moved[sizeof kPrefix + 16];
  std::memcpy(moved, kPrefix, sizeof kPrefix - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    write_number(next++, moved + sizeof kPrefix - 1);
    if (::renameat2(dir, name, top, moved, RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// What one pass over a folder's entries did.
struct Pass {
  bool removed = false;  // removed or moved something
  int left = 0;          // the error of an entry it could not remove; 0: none
  int descend = -1;      // a subfolder to empty first, opened
};

// One pass over the entries of `dir`, which lies `depth` levels beneath
// the top folder `top`; a file named `keep` (when not null) in the top
// folder is left.
Pass empty_once(int dir, int top, int depth, dev_t device, const char* keep, unsigned& next_moved) {
  Pass pass;
  if (::lseek(dir, 0, SEEK_SET) < 0) {
    pass.left = errno;
    return pass;
  }
  alignas(DirectoryEntry) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n < 0) {
      pass.left = errno;
      return pass;
    }
    if (n == 0) return pass;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      const char* name = entry->name;
      if (is_dot_or_dot_dot(name)) continue;
      const bool folder = is_folder(dir, name, entry->type);
      if (keep != nullptr && depth == 0 && !folder && std::strcmp(name, keep) == 0) continue;
      if (::unlinkat(dir, name, folder ? AT_REMOVEDIR : 0) == 0) {
        pass.removed = true;
        continue;
      }
      const int error = errno;
      if (error == ENOENT) continue;  // gone meanwhile
      if (folder && (error == ENOTEMPTY || error == EEXIST)) {
        // Opened in any case: that checks its file system and gives its
        // owner the permissions that emptying or moving it needs.
        const int sub = open_for_removal(dir, name, device);
        if (sub < 0) {
          pass.left = errno;
          continue;
        }
        if (depth + 1 < kMaxDepth) {
          pass.descend = sub;
          return pass;
        }
        ::close(sub);
        if (!move_to_top(dir, name, top, next_moved)) {
          pass.left = errno;
          continue;
        }
        pass.removed = true;
        continue;
      }
      pass.left = error;
    }
  }
}

}  // namespace

int remove_tree(const char* path, const char* keep_until_last) {
  int stack[kMaxDepth];
  stack[0] = open_for_removal(AT_FDCWD, path, 0);
  if (stack[0] < 0) return errno == ENOENT ? 0 : errno;
  struct stat top {};
  if (::fstat(stack[0], &top) != 0) {
    const int error = errno;
    ::close(stack[0]);
    return error;
  }
  int depth = 0;
  int error = 0;
  unsigned next_moved = 0;
  while (depth >= 0) {
    // Passes over this folder until it is empty: a pass that removes
    // entries may miss some (the listing changes under it), a subfolder is
    // emptied first, and a pass that can remove nothing ends the removal.
    const Pass pass = empty_once(stack[depth], stack[0], depth, top.st_dev, keep_until_last, next_moved);
    if (pass.descend >= 0) {
      stack[++depth] = pass.descend;
      continue;
    }
    if (pass.left != 0 && !pass.removed) {
      error = pass.left;
      break;
    }
    if (pass.removed || pass.left != 0) continue;
    if (depth == 0 && keep_until_last != nullptr && ::unlinkat(stack[0], keep_until_last, 0) != 0 &&
        errno != ENOENT) {
      error = errno;
      break;
    }
    ::close(stack[depth--]);
  }
  for (; depth >= 0; --depth) ::close(stack[depth]);
  if (error != 0) return error;
  if (::unlinkat(AT_FDCWD, path, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// ---- folders removed at the process's end ----------------------------------------

namespace {

constexpr int kEndingSlots = 64;

// A slot's states: free, being filled, holding a folder, being removed.
enum : int { kFree, kFilling, kHeld, kRemoving };

struct EndingSlot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

EndingSlot g_ending[kEndingSlots];

}  // namespace

int remember_ending_folder(const char* path) {
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (int slot = 0; slot < kEndingSlots; ++slot) {
    int expected = kFree;
    if (!g_ending[slot].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_ending[slot].path, path, length + 1);
    g_ending[slot].state.store(kHeld);
    return slot;
  }
  return -1;
}

void forget_ending_folder(int slot) {
  if (slot < 0 || slot >= kEndingSlots) return;
  int expected = kHeld;
  g_ending[slot].state.compare_exchange_strong(expected, kFree);
}

bool has_ending_folders() {
  for (const EndingSlot& slot : g_ending) {
    if (slot.state.load() == kHeld) return true;
  }
  return false;
}

void remove_ending_folders() {
  for (EndingSlot& slot : g_ending) {
    int expected = kHeld;
    // Taken for good: the process is ending.
    if (slot.state.compare_exchange_strong(expected, kRemoving)) (void)remove_tree(slot.path, kMarkerName);
  }
}

// ---- PrivateFolder ---------------------------------------------------------------

namespace {

std::unexpected<Error> os_error(int code, std::string_view step, const std::filesystem::path& path) {
  return fail(Error::from_errno(code, fmt::format("{} {}: {}", step, path.string(), std::strerror(code))));
}

// Tries before create gives up on sweeps that keep taking its new folder.
constexpr int kCreateAttempts = 16;

// Writes the marker into the folder `folder` holds. 0, or the error.
int write_marker(int folder) {
  UniqueFd marker(
      ::openat(folder, kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!marker.is_open()) return errno;
  const auto written = ::write(marker.get(), kMarkerText.data(), kMarkerText.size());
  if (written < 0) return errno;
  return written == static_cast<ssize_t>(kMarkerText.size()) ? 0 : EIO;
}

// True when the folder `folder` holds carries the marker, a file of this
// user with the marker's text.
bool has_marker(int folder) {
  UniqueFd marker(::openat(folder, kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!marker.is_open() || ::fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid())
    return false;
  char text[128];
  const auto got = ::read(marker.get(), text, sizeof text);
  return got == static_cast<ssize_t>(kMarkerText.size()) &&
         std::string_view(text, kMarkerText.size()) == kMarkerText;
}

}  // namespace

Result<PrivateFolder> PrivateFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  // Absolute, so that removing it at the process's end does not depend on
  // the working directory of that moment.
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::absolute(parent, ec);
  if (ec) return os_error(ec.value(), "cannot resolve", parent);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
    if (::mkdtemp(pattern.data()) == nullptr) return os_error(errno, "mkdtemp", pattern);
    UniqueFd held(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.is_open()) {
      if (errno == ENOENT) continue;  // a sweep took it before it was held
      return os_error(errno, "open", pattern);
    }
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a sweep holds it and removes it
      return os_error(errno, "flock", pattern);
    }
    // Held now; a sweep may have removed it just before.
    struct stat locked {};
    struct stat named {};
    if (::fstat(held.get(), &locked) != 0) return os_error(errno, "fstat", pattern);
    if (::lstat(pattern.c_str(), &named) != 0 || named.st_ino != locked.st_ino ||
        named.st_dev != locked.st_dev)
      continue;
    if (const int code = write_marker(held.get()); code != 0) {
      (void)remove_tree(pattern.c_str());
      return os_error(code, "cannot mark", pattern);
    }
    PrivateFolder folder;
    folder.slot_ = remember_ending_folder(pattern.c_str());
    folder.path_ = std::move(pattern);
    folder.lock_ = std::move(held);
    return folder;
  }
  return fail(Error::from_errno(EAGAIN, fmt::format("cannot make a private folder in {}", parent.string())));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), lock_(std::move(other.lock_)), slot_(std::exchange(other.slot_, -1)) {
  other.path_.clear();
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    (void)remove();
    path_ = std::move(other.path_);
    other.path_.clear();
    lock_ = std::move(other.lock_);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() { (void)remove(); }

Status PrivateFolder::remove() {
  if (path_.empty()) return {};
  // Removed while still held, so no sweep starts on it meanwhile, its
  // marker last, so that a sweep still knows it should this process end
  // half-way.
  Status removed;
  if (const int code = remove_tree(path_.c_str(), kMarkerName); code != 0)
    removed = os_error(code, "cannot remove", path_);
  lock_.reset();
  forget_ending_folder(std::exchange(slot_, -1));
  path_.clear();
  return removed;
}

Status remove_folder_tree(const std::filesystem::path& path) {
  if (const int code = remove_tree(path.c_str()); code != 0) return os_error(code, "cannot remove", path);
  return {};
}

std::size_t remove_abandoned_private_folders(const std::filesystem::path& parent, std::string_view prefix) {
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return 0;
  std::vector<std::string> candidates;
  {
    UniqueFd listing(::dup(dir.get()));
    UniqueDir entries(listing.is_open() ? ::fdopendir(listing.get()) : nullptr);
    if (!entries) return 0;
    (void)listing.release();  // the stream owns it now
    while (const dirent* entry = ::readdir(entries.get())) {
      std::string_view name(entry->d_name);
      if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
      const std::string_view suffix = name.substr(prefix.size());
      if (std::all_of(suffix.begin(), suffix.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        candidates.emplace_back(name);
    }
  }
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    // A folder, never a link, and this user's own.
    UniqueFd named(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!named.is_open() || ::fstat(named.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // One its worker shut to its owner can still be looked at; a folder
    // that turns out not to be one create made gets its mode back.
    const bool opened_up = (st.st_mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR);
    if (opened_up && change_mode(named.get(), (st.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0) continue;
    UniqueFd held(::openat(named.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Made by create, not a folder of the user's that merely looks alike.
    if (!held.is_open() || !has_marker(held.get())) {
      if (opened_up) (void)change_mode(named.get(), st.st_mode & 07777);
      continue;
    }
    if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    // The name still leads to the folder now held.
    struct stat now {};
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev)
      continue;
    if (remove_tree((parent / name).c_str(), kMarkerName) == 0) ++removed;
  }
  return removed;
}

}  // namespace torvik::platform
