#pragma once

// File operations whose guarantees depend on the OS: whole-file replacement,
// whole-record appends and owner-only permissions.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_handle.h"
#include "utils/result.h"

namespace torvik::platform {

enum class FileAccess {
  Default,   // the process umask decides
  UserOnly,  // readable and writable by the owner alone (files holding secrets)
};

// Writes `data` to a temporary file in the same folder as `path`, flushes it
// to disk and renames it over `path`, so readers see the old or the new file,
// never a part. A symbolic link at `path` is replaced, never written
// through. With UserOnly the file is created with owner-only rights before
// any byte is written.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         FileAccess access = FileAccess::Default);

// Appends `data` to the file at `path` (created if missing; its folder is
// not) with one write of the whole buffer in append mode, repeated only for
// what an interrupted or short write left, so a record written this way is
// never split by another appender and no buffered part is written later.
// With UserOnly a file this call creates gets owner-only rights; an existing
// file keeps its own.
Status append_to_file(const std::filesystem::path& path, std::string_view data,
                      FileAccess access = FileAccess::Default);

// Creates the folder `path` and its missing parents, as
// std::filesystem::create_directories does. With UserOnly the folders this
// call creates get owner-only rights (0700) whatever the umask; folders that
// exist already keep theirs. The error carries the OS's error number and its
// text.
Status create_folders(const std::filesystem::path& path, FileAccess access = FileAccess::Default);

// A new temporary file in `folder`, open for reading and writing by its
// owner alone, that has no name in the folder: nothing is left behind,
// whatever ends the process (Linux: O_TMPFILE; on a file system that
// cannot make such a file, one made under a random name whose name is
// removed at once). Fails with the OS error where the folder is missing,
// read-only or not writable. The caller closes it.
Result<std::FILE*> open_unnamed_temp_file(const std::filesystem::path& folder);

// The id of this process, as its own process-id namespace numbers it.
std::uint32_t current_process_id();

// Whether a process numbered `pid` exists in this process's process-id
// namespace (one of another user counts); true when it cannot be told.
bool process_exists(std::uint32_t pid);

// A mark that tells this process from any other that has held or will hold
// its process id: the boot's id, the time the process started after it and
// the process-id namespace that numbers it (Linux:
// /proc/sys/kernel/random/boot_id, field 22 of /proc/self/stat and the
// inode of /proc/self/ns/pid). Empty when it cannot be read. It stays the
// same for the whole life of the process, and reads the same in any
// process-id namespace.
std::string current_process_mark();

// Whether the process numbered `pid` is the one `mark` (current_process_mark
// of that process, as it noted it) was taken from: it exists and its mark
// is `mark`. A process that has the id now but started later (the id
// reused, as when a restarted container's first process is again number 1)
// is not the same. Where it cannot be told, it counts as the same: a mark
// taken in another process-id namespace (the id names another process
// here, or none), or where this process's namespace cannot be read; and,
// while a process with that id exists, an empty `mark` (one noted where
// none could be read, or before marks were noted) or a mark of the living
// process that cannot be read.
bool is_same_process(std::uint32_t pid, std::string_view mark);

// The same with the cases it cannot tell kept apart: true, the process
// lives; false, it is gone (or the id now names a later process); nullopt,
// it cannot be told (each case is_same_process counts as the same).
std::optional<bool> same_process(std::uint32_t pid, std::string_view mark);

// A hold on one slot (one byte) of a lock file, which the kernel lets go
// when the hold goes or its process ends, whatever process-id namespace
// that process lives in: another process that shares the file tells a
// holder that still lives from one that has gone. Move-only.
class SlotHold {
 public:
  SlotHold();
  ~SlotHold();
  SlotHold(SlotHold&& other) noexcept;
  SlotHold& operator=(SlotHold&& other) noexcept;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  // Takes the first slot below `slots` of the file at `path` (made, mode
  // 0600, when missing; its folder must exist) that no one holds. The file
  // is opened without following a link and without waiting, and only a
  // regular file is used (a folder, FIFO or device there is refused).
  // Unavailable when every slot is held; other failures carry the OS error.
  static Result<SlotHold> take_free(const std::filesystem::path& path, std::uint32_t slots);

  std::uint32_t slot() const { return slot_; }
  // The file the slot is held in.
  const FileIdentity& file() const { return file_; }

 private:
  int fd_ = -1;
  std::uint32_t slot_ = 0;
  FileIdentity file_;
};

// Whether someone (this process included) holds slot `slot` of the file
// `file` at `path`. nullopt when it cannot be told: nothing at `path`, a
// link, anything but a regular file (refused without waiting, as a FIFO),
// or another file than `file` (the one the slot was taken in was removed
// or replaced, and its holder's lock went with it).
std::optional<bool> slot_held(const std::filesystem::path& path, std::uint32_t slot,
                              const FileIdentity& file);

}  // namespace torvik::platform
