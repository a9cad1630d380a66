#pragma once

// Building blocks of the configuration records' debug forms
// ("Name { field: value, ... }"). Secrets go through debug_secret, which
// never writes the value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_toml.h"
#include "utils/text.h"

namespace torvik::config {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) { out_ += " { "; }
  void field(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
  }
  std::string finish() { return first_ ? out_.substr(0, out_.size() - 2) : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

// A quoted, escaped text.
inline std::string debug_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
// A path as quoted, escaped text for log lines ("C:\\Users\\me"); bytes
// that are not UTF-8 show as U+FFFD.
inline std::string debug_path(const std::filesystem::path& path) {
  return debug_text(text::utf8_lossy(path.native()));
}
inline std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_text(*text) + ")" : "None";
}
inline std::string debug_bool(bool value) { return value ? "true" : "false"; }
inline std::string debug_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(items[i]);
  }
  return out + "]";
}
// "" for an empty secret (so a missing key is visible), <redacted> otherwise.
inline std::string debug_secret(std::string_view secret) { return secret.empty() ? "\"\"" : "<redacted>"; }
template <class Enum>
std::string debug_enum(Enum value) {
  return std::string(to_string(value));
}

}  // namespace torvik::config
