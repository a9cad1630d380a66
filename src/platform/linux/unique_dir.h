#pragma once

// The owner of an open directory stream (opendir): closed when the owner
// goes. Move-only. Internal to the Linux implementations.

#include <dirent.h>

#include <memory>

namespace torvik::platform {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace torvik::platform
