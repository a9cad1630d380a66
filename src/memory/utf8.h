#pragma once

// Walking the code points of UTF-8 text (validity checks and lossy
// conversion are in utils/encoding.h).

#include <cstddef>
#include <optional>
#include <string_view>

namespace torvik::memory::utf8 {

// Number of code points of well-formed `text` (for ill-formed input every
// ill-formed subpart counts as one).
std::size_t count_code_points(std::string_view text);

// Decodes the code point at `pos` of `text` and advances `pos` past it. An
// ill-formed subpart yields nullopt and is skipped as a whole.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

}  // namespace torvik::memory::utf8
