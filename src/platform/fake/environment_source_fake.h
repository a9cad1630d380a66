#pragma once

// An in-memory environment store for tests: each key is either unavailable
// (nullopt) or holds the given values.

#include "platform/environment_source.h"

namespace torvik::platform {

class FakeEnvironmentSource final : public EnvironmentSource {
 public:
  std::optional<std::vector<EnvironmentValue>> machine;
  std::optional<std::vector<EnvironmentValue>> user;

  std::optional<std::vector<EnvironmentValue>> machine_values() override { return machine; }
  std::optional<std::vector<EnvironmentValue>> user_values() override { return user; }
};

}  // namespace torvik::platform
