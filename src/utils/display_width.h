#pragma once

// Terminal column widths of text, for tables and hints lined up on a
// console. Defined with the other ICU calls in encoding.cpp. Thread-safe.

#include <cstddef>
#include <string_view>

namespace torvik::text {

// Columns that `code_point` takes on a terminal: 2 for East Asian wide and
// full-width characters and for emoji shown as emoji by default, 0 for
// combining marks, format characters (zero-width joiners, variation
// selectors) and controls, 1 otherwise.
std::size_t display_width(char32_t code_point);

// The sum of display_width over the code points of UTF-8 text; an
// ill-formed piece counts one column.
std::size_t display_width(std::string_view utf8);

}  // namespace torvik::text
