#pragma once

// Cheat sheets: short Markdown texts of task know-how, each identified by a
// key. The built-in ones live in the program; the user adds or replaces them
// with .md files in the "cheatsheets" folder of the base directory. The model
// asks for cheat sheets by key; the agents activate the keys the registry
// knows.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace torvik::skills {

// Log target of the cheat-sheet load.
inline constexpr std::string_view kCheatsheetLogTarget = "torvik::core::cheatsheet";

struct Cheatsheet {
  std::string key;          // may be empty when the file says "key:" with no value
  std::string description;  // empty when the front matter has none
  std::string body;         // the lines after the front matter joined by LF, no final LF
};

// Reads a cheat-sheet file: a "---" line, "name: value" lines up to the next
// "---" line (key, description or desc; quotes around values are dropped),
// then the body. Nullopt without the two "---" lines (silently) or without a
// key (with a warning).
std::optional<Cheatsheet> parse_cheatsheet(std::string_view text);

// Cheat sheets by key (exact, case-sensitive). Filled once by the load;
// afterwards only read. Thread-safe: every lookup takes a shared lock.
class CheatsheetRegistry {
 public:
  bool contains(std::string_view key) const;
  std::optional<Cheatsheet> get(std::string_view key) const;

  // The requested keys that the registry holds, in the order asked.
  std::vector<std::string> known_keys(std::span<const std::string> requested) const;

  // Every key, ascending.
  std::vector<std::string> keys() const;

  // Puts `sheet` under its key, replacing an entry with the same key.
  void insert(Cheatsheet sheet);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Cheatsheet, std::less<>> sheets_;
};

// The process-wide registry: built on first use from the built-in cheat
// sheets and then <base>/cheatsheets/*.md (a local file replaces the entry of
// the same key); never reloaded for the same base directory (a changed
// profile folder gets a registry of its own). Concurrent first callers wait
// for one load.
const CheatsheetRegistry& load_cheatsheets();

// One load for the base directory `base` (an error: only the built-in cheat
// sheets, with a warning). load_cheatsheets() calls it once per base
// directory.
std::unique_ptr<CheatsheetRegistry> load_cheatsheets_at(const Result<std::filesystem::path>& base);

}  // namespace torvik::skills
