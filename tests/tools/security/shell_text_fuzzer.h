#pragma once

// Shell-like texts for the command filter's fuzz test and benchmark: texts
// made of shell tokens (words, quotes, expansions, substitutions,
// operators, the programs the filter rates, blanks beyond ASCII) and texts
// made by mutating a corpus of ordinary and destructive commands (inserting
// tokens, cutting, repeating and nesting parts). The same seed gives the
// same texts.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::testing {

class ShellTextFuzzer {
 public:
  explicit ShellTextFuzzer(std::uint64_t seed) : random_(seed) {}

  // The next text, at most `max_size` bytes: half of them generated from
  // tokens, half mutated from the corpus.
  std::string next(std::size_t max_size);

  // A text of tokens.
  std::string generate(std::size_t max_size);
  // A corpus text after a few random edits.
  std::string mutate(std::string_view text, std::size_t max_size);

  // Commands of every shape the filter reads, ordinary and destructive.
  static const std::vector<std::string>& corpus();

 private:
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  std::string_view token();

  std::mt19937_64 random_;
};

}  // namespace torvik::testing
