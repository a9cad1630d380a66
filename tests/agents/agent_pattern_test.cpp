#include "agents/agent_pattern.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace torvik::agents {
namespace {

TEST(AgentType, ModeWordsAndDebugForms) {
  struct Case {
    AgentType type;
    const char* mode;
    const char* debug;
  } cases[] = {
      {AgentType::simple(), "simple", "Simple"},
      {AgentType::with_memory(), "memory", "WithMemory"},
      {AgentType::iterative(), "iterative", "Iterative"},
      {AgentType::hierarchical(), "hierarchical", "Hierarchical"},
      {AgentType::collaborative(), "collaborative", "Collaborative"},
      {AgentType::custom("default-agent"), "custom:default-agent", "Custom(\"default-agent\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.mode_word(), c.mode);
    EXPECT_EQ(c.type.debug_string(), c.debug);
  }
}

TEST(AgentType, IsAMapKeyByVariantAndName) {
  std::unordered_map<AgentType, int> map;
  map[AgentType::custom("a")] = 1;
  map[AgentType::custom("b")] = 2;
  map[AgentType::simple()] = 3;
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(AgentType::custom("a")), 1);
  EXPECT_NE(AgentType::custom(""), AgentType::simple());
}

TEST(AgentContext, SessionIdIsTheStringEntryElseCliDefault) {
  EXPECT_EQ(context_session_id({{"session_id", "s-9"}}), "s-9");
  EXPECT_EQ(context_session_id({{"session_id", 9}}), "cli-default");
  EXPECT_EQ(context_session_id({}), "cli-default");
}

}  // namespace
}  // namespace torvik::agents
