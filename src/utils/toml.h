#pragma once

// TOML reading and string quoting shared by the readers and writers of TOML
// files (config.toml, unified settings, sandbox policies). This file's .cpp
// is the one user of toml++.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::utils {

class TomlDocument;

// Reads the known keys of one table of a TomlDocument into optional record
// fields: a missing key leaves its field untouched, unknown keys are skipped.
// A value of another type fails (InvalidArgument) with "TOML parse error at
// line L, column C: invalid type: <kind found>, expected <what> for key
// `<key>`"; errors name the key and the kind found, never the value. Valid
// while its document lives.
class TomlTableReader {
 public:
  Status string(std::string_view key, std::optional<std::string>& out) const;
  Status boolean(std::string_view key, std::optional<bool>& out) const;
  // Negative values fail with "invalid value: integer `V`, expected an
  // unsigned integer for key `K`".
  Status unsigned_int(std::string_view key, std::optional<std::uint64_t>& out) const;
  // Values outside 32 bits fail with "invalid value: integer `V`, expected a
  // 32-bit integer for key `K`".
  Status int32(std::string_view key, std::optional<std::int32_t>& out) const;
  // A float or an integer.
  Status float32(std::string_view key, std::optional<float>& out) const;
  Status strings(std::string_view key, std::optional<std::vector<std::string>>& out) const;

  // A string that `parse` turns into a value; other strings fail with
  // "unknown variant, expected one of <spellings> for key `K`".
  template <class Enum>
  Status enumeration(std::string_view key, std::optional<Enum>& out,
                     std::optional<Enum> (*parse)(std::string_view), std::string_view spellings) const {
    std::optional<Enum> value;
    JUVO_TRY(variant_text(key, spellings, [&](std::string_view text) {
      value = parse(text);
      return value.has_value();
    }));
    if (value) out = value;
    return {};
  }

  // The sub-table `key`, or nullopt when absent; a value of another type
  // fails as "expected struct <record>".
  Result<std::optional<TomlTableReader>> table(std::string_view key, std::string_view record) const;

 private:
  friend class TomlDocument;
  explicit TomlTableReader(const void* table) : table_(table) {}
  Status variant_text(std::string_view key, std::string_view spellings,
                      const std::function<bool(std::string_view)>& accept) const;

  const void* table_;  // the toml++ table
};

// One parsed TOML document.
class TomlDocument {
 public:
  // Fails (InvalidArgument) with "TOML parse error at line L, column C:
  // <cause>" on invalid TOML (a key defined twice included).
  static Result<TomlDocument> parse(std::string_view text);

  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  TomlTableReader root() const;

 private:
  struct Impl;
  explicit TomlDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Tables become objects, arrays arrays; a date or time, which JSON has no
// type for, becomes an object holding its TOML text under one reserved key,
// so a reader that wants text refuses it as a value of another type.
// Fails (InvalidArgument) with "TOML parse error at line L, column C: <cause>"
// on invalid TOML (a key defined twice included).
Result<nlohmann::json> parse_toml_as_json(std::string_view text);

// Turns every date or time that parse_toml_as_json() left in `value` into
// its TOML text ("1979-05-27"), for values kept as free-form JSON.
void toml_dates_to_text(nlohmann::json& value);

// `text` as a TOML basic string ("…" with escapes); fails (InvalidArgument)
// on invalid UTF-8.
Result<std::string> toml_basic_string(std::string_view text);

}  // namespace torvik::utils
