#include "agents/agent_pattern.h"

#include <array>

#include <fmt/format.h>

namespace torvik::agents {
namespace {

struct KindNames {
  std::string_view mode_word;
  std::string_view debug_form;
};

// The built-in kinds in the order of AgentType::Kind.
constexpr std::array<KindNames, 5> kBuiltinKinds = {{
    {"simple", "Simple"},
    {"memory", "WithMemory"},
    {"iterative", "Iterative"},
    {"hierarchical", "Hierarchical"},
    {"collaborative", "Collaborative"},
}};

}  // namespace

std::string AgentType::mode_word() const {
  if (kind_ == Kind::Custom) return "custom:" + name_;
  return std::string(kBuiltinKinds.at(static_cast<std::size_t>(kind_)).mode_word);
}

std::string AgentType::debug_string() const {
  if (kind_ == Kind::Custom) return fmt::format("Custom({})", json::dump(json::Json(name_)));
  return std::string(kBuiltinKinds.at(static_cast<std::size_t>(kind_)).debug_form);
}

std::string context_session_id(const AgentContext& context) {
  auto it = context.find("session_id");
  if (it != context.end() && it->second.is_string()) return it->second.get<std::string>();
  return "cli-default";
}

}  // namespace torvik::agents
