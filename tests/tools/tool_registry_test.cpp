#include "tools/tool_registry.h"

#include <gtest/gtest.h>

#include "tools/test_tools.h"

namespace torvik::tools {
namespace {

using testing::TaggedTool;

std::shared_ptr<Tool> tagged(const std::string& name, const std::string& tag) {
  return std::make_shared<TaggedTool>(name, tag);
}

std::string run(const std::shared_ptr<Tool>& tool) {
  auto result = tool->execute(json::Json::object(), {});
  return result ? result->content : "error: " + result.error().to_string();
}

TEST(ToolRegistryTest, StartsEmptyWithItsSettings) {
  ToolRegistry registry("/work/dir");
  EXPECT_EQ(registry.len(), 0u);
  EXPECT_TRUE(registry.tools().empty());
  EXPECT_EQ(registry.working_directory(), std::filesystem::path("/work/dir"));
  EXPECT_FALSE(registry.page_analysis());
  EXPECT_EQ(registry.get("anything"), nullptr);
}

TEST(ToolRegistryTest, KeepsRegistrationOrder) {
  ToolRegistry registry(".");
  const std::vector<std::string> order = {"write_file", "read_file_by_lines", "shell", "mcp__a__z", "find"};
  for (const auto& name : order) EXPECT_EQ(registry.register_tool(name, tagged(name, "v1")), nullptr);

  EXPECT_EQ(registry.len(), order.size());
  EXPECT_EQ(registry.names(), order);
  ASSERT_EQ(registry.tools().size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(registry.tools()[i].first, order[i]);
    EXPECT_EQ(registry.tools()[i].second->name(), order[i]);
  }
}

TEST(ToolRegistryTest, ReplacingKeepsPositionAndCountAndReleasesTheOldTool) {
  ToolRegistry registry(".");
  registry.register_tool("a", tagged("a", "v1"));
  registry.register_tool("b", tagged("b", "v1"));
  registry.register_tool("c", tagged("c", "v1"));
  std::weak_ptr<Tool> old_b = registry.get("b");

  auto replaced = registry.register_tool("b", tagged("b", "v2"));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(run(replaced), "v1");
  replaced.reset();
  EXPECT_TRUE(old_b.expired()) << "the registry still holds the replaced tool";

  EXPECT_EQ(registry.len(), 3u);
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(run(registry.get("b")), "v2");
  EXPECT_EQ(run(registry.tools()[1].second), "v2");

  // A later new name still goes to the end.
  registry.register_tool("d", tagged("d", "v1"));
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(run(registry.get("d")), "v1");
}

TEST(ToolRegistryTest, LookupIsByExactName) {
  ToolRegistry registry(".");
  registry.register_tool("web_fetch", tagged("web_fetch", "fetch"));
  registry.register_tool("windows-click", tagged("windows-click", "click"));

  EXPECT_EQ(run(registry.get("web_fetch")), "fetch");
  EXPECT_EQ(run(registry.get("windows-click")), "click");
  for (const char* other : {"Web_Fetch", "web_fetch ", "web", "windows_click", ""}) {
    EXPECT_EQ(registry.get(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace torvik::tools
