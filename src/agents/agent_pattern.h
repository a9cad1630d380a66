#pragma once

// The interface every agent kind implements, the kinds themselves and the
// record one run of an agent yields. The task executor picks a pattern by its
// AgentType and calls execute; the built-in kinds and the custom agents
// implement it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::agents {

// The agent kind. Equality, ordering and hashing go by the variant and, for
// Custom, by the agent's name.
class AgentType {
 public:
  enum class Kind { Simple, WithMemory, Iterative, Hierarchical, Collaborative, Custom };

  static AgentType simple() { return AgentType(Kind::Simple); }
  static AgentType with_memory() { return AgentType(Kind::WithMemory); }
  static AgentType iterative() { return AgentType(Kind::Iterative); }
  static AgentType hierarchical() { return AgentType(Kind::Hierarchical); }
  static AgentType collaborative() { return AgentType(Kind::Collaborative); }
  static AgentType custom(std::string name) { return AgentType(Kind::Custom, std::move(name)); }

  Kind kind() const { return kind_; }
  // The custom agent's name; empty for the built-in kinds.
  const std::string& name() const { return name_; }

  // The word that selects the kind: "simple", "memory", "iterative",
  // "hierarchical", "collaborative" or "custom:" + the name.
  std::string mode_word() const;

  // The form used in messages: "Simple", "WithMemory", ..., and for a custom
  // agent Custom("<name>").
  std::string debug_string() const;

  bool operator==(const AgentType&) const = default;
  auto operator<=>(const AgentType&) const = default;

 private:
  explicit AgentType(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

// The context map handed to execute: "user_input", "tools_available",
// "mcps_available", and "session_id" / "is_background_task" when given.
using AgentContext = std::map<std::string, json::Json, std::less<>>;

// The session id of a context map: its "session_id" when that is a JSON
// string, else "cli-default".
std::string context_session_id(const AgentContext& context);

// What one run of an agent yields. Fields in declaration order.
struct AgentRunResult {
  std::string answer;
  std::vector<std::string> steps;
  std::vector<std::string> tools_used;
  std::optional<std::string> error;
  AgentType agent_type = AgentType::simple();
  std::chrono::nanoseconds elapsed{0};
  float confidence = 0.0f;
  std::uint32_t rounds = 0;
  bool success = false;
  // 0 finished, 1 iteration limit, ..., 6 the loop failed.
  std::optional<std::uint8_t> outcome_code;
};

// One agent kind. Implementations are shared between the threads of the
// program: execute may be called from several threads at once.
class AgentPattern {
 public:
  virtual ~AgentPattern() = default;

  // Runs `task` to its end (blocking) and yields the run's result, or an
  // error for the failures the kind reports as errors.
  virtual Result<AgentRunResult> execute(std::string task, const AgentContext& context) = 0;
  virtual AgentType agent_type() const = 0;
  virtual bool supports_memory() const = 0;
  virtual bool supports_iteration() const = 0;
  // One line describing the kind.
  virtual std::string description() const = 0;

 protected:
  AgentPattern() = default;
  AgentPattern(const AgentPattern&) = default;
  AgentPattern& operator=(const AgentPattern&) = default;
};

}  // namespace torvik::agents

template <>
struct std::hash<torvik::agents::AgentType> {
  std::size_t operator()(const torvik::agents::AgentType& type) const noexcept {
    return std::hash<std::string>{}(type.name()) * 31 + static_cast<std::size_t>(type.kind());
  }
};
