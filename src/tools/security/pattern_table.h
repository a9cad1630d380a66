#pragma once

// Constant regular-expression tables of the guards.
// Internal to this library; only its .cpp files include it.

#include <array>
#include <vector>

#include "utils/regex.h"

namespace torvik::tools::security {

using PatternTable = std::vector<regex::Regex>;

// Compiles `sources` in order. The sources are constants known to compile.
template <std::size_t N>
PatternTable compile_patterns(const std::array<const char*, N>& sources) {
  PatternTable table;
  table.reserve(N);
  for (const char* source : sources) table.push_back(regex::Regex::fixed(source));
  return table;
}

}  // namespace torvik::tools::security
