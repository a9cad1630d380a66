#pragma once

// Traditional-to-simplified conversion of recognised text: a fixed
// character-for-character table of 305 traditional characters common in
// speech. Not a general converter: it knows no words or phrases, and
// characters outside the table (鬱) stay as they are. The table is a
// compile-time constant, so every function is thread-safe.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace torvik::voice {

struct TraditionalMapping {
  char32_t traditional;
  char32_t simplified;
};

// `text` with every table character replaced by its simplified form; all
// other characters (and bytes that are not UTF-8) copied unchanged.
std::string to_simplified_chinese(std::string_view text);
// Whether at least one character of `text` is in the table.
bool contains_traditional_chinese(std::string_view text);
// How many characters of `text` (occurrences) are in the table.
std::size_t count_traditional_chinese(std::string_view text);
// Whether `c` is in the table.
bool is_traditional_chinese(char32_t c);

// The whole table, sorted by the traditional character.
std::span<const TraditionalMapping> traditional_table();

}  // namespace torvik::voice
