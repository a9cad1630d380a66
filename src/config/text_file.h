#pragma once

// Whole-file reads of files (config.toml, markers, prompts, session files).

#include <filesystem>
#include <string>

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

}  // namespace torvik::config
