#pragma once

// The shortcut catalogue of windows-shortcut: named key combinations with
// their descriptions and categories, named chains of them with pauses, the
// shortcuts that belong to one application, and the fill of the built-in
// tables that every new shortcut tool receives. Key texts use the syntax of
// the key engine ("ctrl+shift+t", "win", "media_play_pause").
//
// The tables are hash maps: listing order is not defined. A filled catalogue
// is read-only; reading it from several threads is safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace torvik::tools::windows {

enum class ShortcutCategory : std::uint8_t {
  System,
  Editing,
  Navigation,
  Browser,
  Developer,
  Media,
  Windows,
  Office,
  Custom,
};

// "System", "Editing", ... (the texts shown in listings).
std::string_view to_string(ShortcutCategory category);

// One named shortcut; copied when it runs.
struct ShortcutDefinition {
  std::string name;
  std::string description;
  std::string keys;
  std::optional<std::string> application;
  std::uint32_t pre_delay_ms = 100;
  std::uint32_t max_attempts = 1;
  ShortcutCategory category = ShortcutCategory::Custom;
};

// A named chain of shortcut names; delays_ms[i] is the pause after step i
// (when the entry exists).
struct ShortcutSequence {
  std::string name;
  std::vector<std::string> steps;
  std::vector<std::uint32_t> delays_ms;
  std::string description;
};

struct ShortcutCatalogue {
  std::unordered_map<std::string, ShortcutDefinition> shortcuts;
  std::unordered_map<std::string, ShortcutSequence> sequences;
  // By the application word the model passes as `application`.
  std::unordered_map<std::string, std::vector<ShortcutDefinition>> app_shortcuts;

  // Inserts a built-in definition (pre-delay 100 ms, one attempt), replacing
  // one of the same name.
  void add_shortcut(std::string name, std::string keys, std::string description, ShortcutCategory category,
                    std::optional<std::string> application = std::nullopt);
  // Inserts a sequence, replacing one of the same name.
  void add_shortcut_sequence(std::string name, std::string description, std::vector<std::string> steps,
                             std::vector<std::uint32_t> delays_ms);
};

// The built-in content: 67 shortcuts, 5 sequences, 3 application lists.
ShortcutCatalogue default_shortcut_catalogue();

}  // namespace torvik::tools::windows
