#pragma once

// FileInfo from the kernel's stat record, and the file systems the kernel
// makes up. Internal to the Linux implementations.

#include <sys/stat.h>
#include <sys/vfs.h>

#include "platform/file_handle.h"

namespace torvik::platform {

FileInfo file_info(const struct stat& st);

// Whether the file system statfs described is one the kernel makes up on
// the fly (proc, sysfs).
bool is_kernel_file_system(const struct statfs& fs);

}  // namespace torvik::platform
