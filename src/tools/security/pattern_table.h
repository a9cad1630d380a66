#pragma once

// Constant regular-expression tables of the guards, compiled with RE2.
// Internal to this library; only its .cpp files include it.

#include <array>
#include <memory>
#include <vector>

#include <re2/re2.h>

namespace torvik::tools::security {

using PatternTable = std::vector<std::unique_ptr<const re2::RE2>>;

// Compiles `sources` in order. The sources are constants known to compile.
template <std::size_t N>
PatternTable compile_patterns(const std::array<const char*, N>& sources) {
  PatternTable table;
  table.reserve(N);
  for (const char* source : sources) table.push_back(std::make_unique<const re2::RE2>(source));
  return table;
}

}  // namespace torvik::tools::security
