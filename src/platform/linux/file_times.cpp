#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace torvik::platform {
namespace {

std::chrono::system_clock::time_point to_time_point(const struct statx_timestamp& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

Result<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) {
    const int err = errno;
    return std::unexpected(Error::from_errno(err, std::strerror(err)).context(path.string()));
  }
  FileTimes times;
  if ((info.stx_mask & STATX_MTIME) != 0) times.modified = to_time_point(info.stx_mtime);
  if ((info.stx_mask & STATX_BTIME) != 0) times.created = to_time_point(info.stx_btime);
  return times;
}

}  // namespace torvik::platform
