#pragma once

// Whole-file reads of files (config.toml, markers, prompts, session files).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::config {

// The whole file as UTF-8 text. Fails with the OS error (its kind and
// number; NotFound for a missing file), on a directory (InvalidArgument,
// EISDIR), and on bytes that are not UTF-8 (InvalidArgument). The error's
// message is the cause and its one context line the path.
Result<std::string> read_text_file(const std::filesystem::path& path);

// The whole file's bytes, whatever they are; fails as read_text_file() does
// except that the bytes are not checked.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// A file read at start from the working folder, where anyone (a sandboxed
// command included) may have put anything: a regular file only, opened
// without waiting (a FIFO, a device or a folder is refused at once,
// InvalidArgument "<what> <path> 不是普通文件 (FIFO、设备或文件夹)，未读取"),
// at most `max_bytes` long (a longer one is refused unread, Refused
// "<what> <path> 过大 (<size> 字节，上限 <max> 字节)，未读取"), and UTF-8
// text (InvalidArgument). A missing file is NotFound; other errors are the
// OS's, with the path as context.
Result<std::string> read_working_folder_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             std::string_view what);

}  // namespace torvik::config
