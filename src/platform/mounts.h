#pragma once

// Where a path lies in its file system, whatever mount shows it. One file
// system may be mounted in several places, and a folder of it may be
// mounted on its own elsewhere (a bind mount, a container's volume): the
// same folder is then reached under several names, which its place tells
// as one.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvik::platform {

// A folder or file as its file system knows it.
struct FileSystemPlace {
  std::string file_system;     // which one (Linux: the "major:minor" of its device)
  std::filesystem::path path;  // from the file system's own root, lexically normal

  bool operator==(const FileSystemPlace&) const = default;
};

// The mounts this process sees, read once.
class MountTable {
 public:
  // The table as it is now; an empty one when it cannot be read, whose
  // place_of answers nullopt.
  static MountTable read();

  // Where the absolute, lexically normal `path` (its links resolved) lies:
  // by the mount that shows it (the one mounted last at the deepest folder
  // on its way). nullopt when no mount shows it.
  std::optional<FileSystemPlace> place_of(const std::filesystem::path& path) const;

 private:
  struct Mount {
    std::string file_system;
    std::filesystem::path root;   // the folder of the file system mounted
    std::filesystem::path point;  // where it is mounted
  };
  std::vector<Mount> mounts_;
};

}  // namespace torvik::platform
