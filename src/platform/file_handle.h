#pragma once

// Open files for the file tools: reading in pieces with 64-bit offsets,
// exclusive creation (for temporary files), appending, flushing to the
// storage device, and the identity of a file (to notice a directory seen
// before when walking through links). Errors carry the OS's own text, the
// error number and its kind.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "utils/result.h"

namespace torvik::platform {

// What tells two directory entries apart when they name the same file
// (Linux: device and inode; Windows: volume serial number and file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` names, links followed.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// Whether `path` (links followed) lies on a file system the kernel makes up
// on the fly (Linux: proc and sysfs), whose files may block a reader forever
// or never end; false when it cannot be told.
bool on_kernel_file_system(const std::filesystem::path& path);

// What kind of object a directory entry or an open file is.
enum class FileKind { Regular, Directory, Link, Fifo, Socket, CharacterDevice, BlockDevice, Other };

// "a regular file", "a folder", "a FIFO", "a socket", "a character device"...:
// the kind as a sentence names it.
std::string_view file_kind_text(FileKind kind);

// What an open file is, as far as the file tools care.
struct FileInfo {
  bool regular = false;     // a regular file (not a directory, device, FIFO or socket)
  bool directory = false;   // a directory
  std::uint64_t links = 1;  // hard links to it
  std::uint32_t owner = 0;  // owning user and group ids
  std::uint32_t group = 0;
  std::filesystem::perms permissions = std::filesystem::perms::none;  // read, write and execute bits
  FileIdentity identity;
  std::filesystem::file_time_type modified{};  // last modification of the content
  FileKind kind = FileKind::Regular;           // what it is (a link only when not followed)
};

// An owned open file; closed when the owner goes. Move-only. One thread at a
// time.
class File {
 public:
  File() = default;

  // Every open below is non-blocking, so a FIFO without a peer or a device
  // never holds the caller: an open for writing fails at once, and a read
  // or write that would wait fails with the OS's "try again".

  // Opens an existing regular file for reading; anything else (a FIFO, a
  // device, a directory) is refused with InvalidArgument.
  static Result<File> open_read(const std::filesystem::path& path);

  // Opens an existing file for writing without changing it (no creation, no
  // truncation): the OS's own permission check on the file.
  static Result<File> open_write(const std::filesystem::path& path);

  // Opens a file for writing at its end, creating it when missing.
  static Result<File> open_append(const std::filesystem::path& path);

  // Creates or truncates a file for writing.
  static Result<File> create_truncate(const std::filesystem::path& path);

  // Creates a new file for writing, failing if the name exists; nullopt means
  // the name is taken. `permissions` are the new file's permission bits
  // (default: what the process creates files with). On failure no file is
  // left at `path`.
  static Result<std::optional<File>> create_new(
      const std::filesystem::path& path, std::optional<std::filesystem::perms> permissions = std::nullopt);

  bool is_open() const { return fd_.is_open(); }

  // Reads up to `size` bytes; 0 at the end. An interrupted read is retried.
  Result<std::size_t> read(char* buffer, std::size_t size);

  // Writes all of `data`.
  Status write_all(std::string_view data);

  // Moves to `offset` bytes from the start.
  Status seek(std::uint64_t offset);

  // The file's size in bytes.
  Result<std::uint64_t> size() const;

  // The file's kind, link count, owner, permission bits, identity and
  // modification time.
  Result<FileInfo> info() const;

  // The absolute path the open file is reached by now, every link resolved
  // (the file that was opened, whatever its name was changed to since).
  Result<std::filesystem::path> resolved_path() const;

  // Cuts or extends the file to `size` bytes.
  Status truncate(std::uint64_t size);

  // Gives the file the owner and group ids (the OS decides who may).
  Status set_owner(std::uint32_t owner, std::uint32_t group);

  // Gives the file exactly these permission bits (read, write, execute).
  Status set_permissions(std::filesystem::perms permissions);

  // The extended attributes a copy of the file keeps, as name and value:
  // its POSIX ACLs and user attributes, and the like; never a security
  // attribute (the system labels each file itself, and file capabilities
  // must not outlive the content they were given for).
  Result<std::vector<std::pair<std::string, std::string>>> kept_attributes() const;

  // Gives the file the extended attribute `name` with `value`.
  Status set_attribute(const std::string& name, std::string_view value);

  // Takes the extended attribute `name` from the file; a file without it
  // (or on a file system without extended attributes) is left as it is.
  Status remove_attribute(const std::string& name);

  // Flushes the file's data and metadata to the storage device.
  Status sync();

  // Takes an exclusive advisory lock on the open file without waiting,
  // held until the file is closed (by whoever shares this opening); false
  // when another opening of the file holds one.
  Result<bool> try_lock();

  // Whether another opening of the file exists, in any process: true while
  // one does, false when this is the only one. Told by a write lease taken
  // and given back at once, so it needs a file this process owns (or the
  // right to lease any file) on a file system with leases; otherwise an
  // error, and the caller cannot tell. Another process opening the file
  // while the lease is held makes the kernel signal this process with the
  // lease signal (signals.h), which the call quiets first
  // (quiet_lease_signal), so that it never ends the process.
  Result<bool> opened_elsewhere();

  // Closes the file, reporting what the OS says about it.
  Status close();

 private:
  friend class Folder;  // opens files beneath a folder
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// What read_bounded found in a file.
struct BoundedContent {
  // The content, or nullopt when the file holds more than the limit (what
  // was read of it is not kept).
  std::optional<std::string> text;
  // The file's size: as the file system gives it, or, for a file that grew
  // past the limit while it was read, the bytes read.
  std::uint64_t size = 0;
};

// Reads `file` (open for reading: a regular file, so that no read waits)
// from its current position, keeping at most `max_bytes`. A file whose size
// is over the limit is not read; one that grows past it while read stops
// one byte past it. Read errors are the OS's. For files taken from where
// anyone may write them (the working folder).
Result<BoundedContent> read_bounded(File& file, std::uint64_t max_bytes);

}  // namespace torvik::platform
