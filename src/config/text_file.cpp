#include "config/text_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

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

}  // namespace torvik::config
