#pragma once

// UTF-8 helpers the memory store needs: validity checks for text read from
// the database, lossy conversion of paths, and walking code points.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::memory::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as the Unicode standard recommends).
std::string to_valid_lossy(std::string_view text);

// Number of code points of well-formed `text` (for ill-formed input every
// ill-formed subpart counts as one).
std::size_t count_code_points(std::string_view text);

// Decodes the code point at `pos` of `text` and advances `pos` past it. An
// ill-formed subpart yields nullopt and is skipped as a whole.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

}  // namespace torvik::memory::utf8
