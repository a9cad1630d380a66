#pragma once

// Text helpers of the configuration: UTF-8 checks for text taken from the OS
// (paths, environment variables, files read as text), trimming, whole-file
// reads.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/encoding.h"
#include "utils/result.h"

namespace torvik::config {

using text::is_valid_utf8;
using text::utf8_lossy;

// `text` without leading and trailing Unicode white space (the line breaks
// and U+3000 included; a byte-order mark is not white space).
std::string_view trim_whitespace(std::string_view text);

// The whole file as UTF-8 text. Fails with the OS error (its kind and
// number; NotFound for a missing file), on a directory (InvalidArgument,
// EISDIR), and on bytes that are not UTF-8 (InvalidArgument). The error's
// message is the cause and its one context line the path.
Result<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace torvik::config
