#pragma once

// Private temporary folders that go with the process that made them, and
// the removal of a folder tree as its owner would remove it.
//
// A PrivateFolder is held by its process for as long as it lives (Linux: a
// lock on the open folder, which the kernel lets go when the process ends,
// however it ends), so that a later process can tell a folder that a killed
// process left behind from one still in use, also while two processes of
// the same user run at once. It is removed when its owner lets it go, and
// when this process exits or an interrupt, termination or hang-up signal
// ends it (see end_children_with_process in process.h: the children that
// may still write into it are ended first).
//
// Thread safety: a PrivateFolder is one thread's at a time; the free
// functions may be called from any thread.

#include <filesystem>
#include <string_view>

#include "platform/unique_fd.h"
#include "utils/result.h"

namespace torvik::platform {

class PrivateFolder {
 public:
  // Makes "<parent>/<prefix>" followed by six random letters and digits
  // (`parent` made absolute), mode 0700, holds it and writes a marker file
  // into it (".juvo-private-folder") by which a later sweep knows it. Fails
  // with the system's error.
  static Result<PrivateFolder> create(const std::filesystem::path& parent, std::string_view prefix);

  PrivateFolder() = default;
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  // Removes the folder (see remove); a failure is only logged.
  ~PrivateFolder();

  // Empty once removed, and for a default-made object.
  const std::filesystem::path& path() const { return path_; }

  // Removes the folder with everything in it (remove_folder_tree) and lets
  // it go; nothing to do once removed. A failure leaves the folder to
  // remove_abandoned_private_folders.
  Status remove();

 private:
  std::filesystem::path path_;
  UniqueFd lock_;  // the open folder, locked
  int slot_ = -1;  // its entry among the folders removed at the process's end; -1: none
};

// Removes `path` and everything beneath it, as its owner would: a folder
// whose mode keeps its owner out (0, or without write permission) is given
// back read, write and search permission for the owner first; symbolic
// links are removed, never followed; nothing outside `path` is touched,
// whatever is renamed meanwhile, and no other file system mounted beneath
// it is entered. A path that does not exist counts as removed. Any depth
// is removed: a folder deeper than 256 levels is moved up into `path` and
// emptied from there. Fails with the error that stopped it, naming the
// path.
Status remove_folder_tree(const std::filesystem::path& path);

// Removes the folders "<parent>/<prefix>XXXXXX" that PrivateFolder::create
// made for this process's user and that no live process holds any more (a
// process killed outright, or cut short by the machine's end, left them).
// Only a folder holding create's marker is removed: a folder of the user's
// whose name merely looks alike, folders of other users, symbolic links,
// other files and folders that a running process holds are left alone.
// Returns how many were removed.
std::size_t remove_abandoned_private_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace torvik::platform
