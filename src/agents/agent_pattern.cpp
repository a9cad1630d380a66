#include "agents/agent_pattern.h"

#include <fmt/format.h>

namespace torvik::agents {

std::string AgentType::mode_word() const {
  switch (kind_) {
    case Kind::Simple:
      return "simple";
    case Kind::WithMemory:
      return "memory";
    case Kind::Iterative:
      return "iterative";
    case Kind::Hierarchical:
      return "hierarchical";
    case Kind::Collaborative:
      return "collaborative";
    case Kind::Custom:
      return "custom:" + name_;
  }
  return {};
}

std::string AgentType::debug_string() const {
  switch (kind_) {
    case Kind::Simple:
      return "Simple";
    case Kind::WithMemory:
      return "WithMemory";
    case Kind::Iterative:
      return "Iterative";
    case Kind::Hierarchical:
      return "Hierarchical";
    case Kind::Collaborative:
      return "Collaborative";
    case Kind::Custom:
      return fmt::format("Custom({})", json::dump(json::Json(name_)));
  }
  return {};
}

std::string context_session_id(const AgentContext& context) {
  auto it = context.find("session_id");
  if (it != context.end() && it->second.is_string()) return it->second.get<std::string>();
  return "cli-default";
}

}  // namespace torvik::agents
