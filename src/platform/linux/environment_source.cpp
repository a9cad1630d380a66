#include "platform/environment_source.h"

namespace torvik::platform {
namespace {

// Linux has no persistent environment store to re-read: a process's
// environment is fixed by whoever starts it.
class UnavailableEnvironmentSource final : public EnvironmentSource {
 public:
  std::optional<std::vector<EnvironmentValue>> machine_values() override { return std::nullopt; }
  std::optional<std::vector<EnvironmentValue>> user_values() override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<EnvironmentSource> make_system_environment_source() {
  return std::make_unique<UnavailableEnvironmentSource>();
}

}  // namespace torvik::platform
