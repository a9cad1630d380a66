#pragma once

// What the shell tool makes of a command's output before the model sees it:
// decoding whatever code page the command wrote in, removing the progress
// noise of the Windows package manager, facts about the absolute paths a
// command names, a coarse category of the command, advice for a failed
// command, and the line cuts used for tails and for the screen.
//
// Pure functions of their inputs (collect_validated_paths also asks the file
// system); thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace torvik::tools::system {

enum class OutputStream { Stdout, Stderr };

// The captured bytes of one stream as text: valid UTF-8 as it is; otherwise
// GBK, then gb18030, when that decodes without a malformed sequence;
// otherwise lossy UTF-8 (U+FFFD for each malformed sequence) with a warning
// naming the stream. Valid UTF-8 is handed back without a copy.
std::string decode_command_output(std::string bytes, OutputStream stream);

// A winget command's standard output without its progress bars, spinners
// and blank lines; any other command's output unchanged (handed back
// without a copy).
std::string filter_winget_output(std::string text, std::string_view command);

// The advice appended to a failed command's facts: an optional note on
// findstr and one block chosen by the command's words and its error text.
// Never empty.
std::string build_error_hints(std::string_view command, std::string_view stderr_text);

// Facts about every absolute path the command names (quoted or as a word):
// a JSON array of {"exists", "is_file", "path", "size_bytes"} objects in
// ascending byte order of the paths, each path once.
json::Json collect_validated_paths(std::string_view command);

// "audio_video" (ffmpeg), "image" (magick), "document" (pandoc) or
// "generic", by the first of those names the lower-cased command contains.
std::string classify_operation_category(std::string_view command);

// The last `count` lines of `text` (all when there are fewer), joined with
// "\n".
std::string last_lines(std::string_view text, std::size_t count);

// `text` cut to its first 5 lines for the screen, with its control
// characters made visible (text::visible_controls); when lines were left
// out, a last line "...+N行" says how many.
std::string display_cut(std::string_view text);

}  // namespace torvik::tools::system
