#include "config/text_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/file_handle.h"
#include "utils/text.h"

namespace torvik::config {

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  // The path is a context line, so that callers which already name the file
  // can show the cause alone; to_string() reads "<path>: <cause>".
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return fail(Error::from_errno(EISDIR, std::make_error_code(std::errc::is_a_directory).message())
                    .context(path.string()));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno(errno, std::strerror(errno)).context(path.string()));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(Error::from_errno(errno, std::strerror(errno)).context(path.string()));
  return content;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  JUVO_ASSIGN_OR_RETURN(std::string content, read_file_bytes(path));
  if (!text::is_valid_utf8(content)) {
    return fail(
        Error(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8").context(path.string()));
  }
  return content;
}

Result<std::string> read_working_folder_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             std::string_view what) {
  auto file = platform::File::open_read(path);
  if (!file) {
    if (file.error().is(ErrorCode::InvalidArgument) && file.error().os_errno() == 0) {
      return failf(ErrorCode::InvalidArgument, "{} {} 不是普通文件 (FIFO、设备或文件夹)，未读取", what,
                   path.string());
    }
    return fail(std::move(file).error().context(path.string()));
  }
  auto content = platform::read_bounded(*file, max_bytes);
  if (!content) return fail(std::move(content).error().context(path.string()));
  if (!content->text) {
    return failf(ErrorCode::Refused, "{} {} 过大 ({} 字节，上限 {} 字节)，未读取", what, path.string(),
                 content->size, max_bytes);
  }
  if (!text::is_valid_utf8(*content->text)) {
    return fail(
        Error(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8").context(path.string()));
  }
  return std::move(*content->text);
}

}  // namespace torvik::config
