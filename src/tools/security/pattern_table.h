#pragma once

// Constant regular-expression tables of the guards.
// Internal to this library; only its .cpp files include it.

#include <array>
#include <string>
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

// One expression that matches wherever any of `sources` does, so that one
// pass over a text tells whether any of them matches. Each source keeps its
// own flags: "(?i)" at its start holds inside its group only.
template <std::size_t N>
regex::Regex combine_patterns(const std::array<const char*, N>& sources) {
  std::string joined;
  for (const char* source : sources) {
    if (!joined.empty()) joined.push_back('|');
    joined.append("(?:").append(source).append(")");
  }
  return regex::Regex::fixed(joined);
}

}  // namespace torvik::tools::security
