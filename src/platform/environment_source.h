#pragma once

// Where the persistent environment is kept: on Windows the machine-wide and
// the per-user "Environment" registry keys. Values are handed over as text
// (string, expandable-string and multi-string values, unexpanded); values of
// other types or that cannot be read are left out by the source.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvik::platform {

struct EnvironmentValue {
  std::string name;
  std::string text;
};

class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  // The values of the machine-wide key, in enumeration order; nullopt when
  // the key cannot be opened.
  virtual std::optional<std::vector<EnvironmentValue>> machine_values() = 0;
  // The values of the per-user key; nullopt when it cannot be opened.
  virtual std::optional<std::vector<EnvironmentValue>> user_values() = 0;
};

// The source of this machine. Linux keeps no such store, so both keys read as
// unavailable there.
std::unique_ptr<EnvironmentSource> make_system_environment_source();

}  // namespace torvik::platform
