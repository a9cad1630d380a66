#include "llm/tools_prompt.h"

#include <gtest/gtest.h>

namespace torvik::llm {
namespace {

class StubTool : public tools::Tool {
 public:
  StubTool(std::string name, std::string description, json::Json schema)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)) {}
  Result<tools::ToolResult> execute(const json::Json&, const tools::ToolCallContext&) const override {
    return fail("not run in these tests");
  }
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  json::Json parameters() const override { return schema_; }

 private:
  std::string name_, description_;
  json::Json schema_;
};

std::shared_ptr<const tools::ToolRegistry> three_tools() {
  auto registry = std::make_shared<tools::ToolRegistry>("/work");
  registry->register_tool(
      "read_file",
      std::make_shared<StubTool>("read_file", "读取文件",
                                 json::Json::parse(R"({"type":"object","properties":{"path":{"type":"string",
                                             "description":"路径"}},"required":["path"]})")));
  registry->register_tool("shell", std::make_shared<StubTool>("shell", "Run \"cmd\"", json::Json::object()));
  registry->register_tool("alpha",
                          std::make_shared<StubTool>("alpha", "", json::Json::parse(R"({"type":"object"})")));
  return registry;
}

const std::string kReadLine =
    R"({"description":"读取文件","inputSchema":{"properties":{"path":{"description":"路径","type":"string"}},)"
    R"("required":["path"],"type":"object"},"name":"read_file"})";
const std::string kShellLine = R"({"description":"Run \"cmd\"","inputSchema":{},"name":"shell"})";
const std::string kAlphaLine = R"({"description":"","inputSchema":{"type":"object"},"name":"alpha"})";

std::string section(std::size_t n, const std::string& lines) {
  return "\n\n## 可用工具（" + std::to_string(n) + "个）\n**重要：调用时必须使用完整工具名**\n\n<tools>\n" +
         lines + "\n</tools>";
}

TEST(ToolsPrompt, BaseTextUnchangedWithoutRegistryOrFlag) {
  EXPECT_EQ(render_tools_prompt({"base", std::nullopt, nullptr, "", false}), "base");
  // A registry without a filter, or a filter without a registry, adds nothing.
  EXPECT_EQ(render_tools_prompt({"base", std::nullopt, three_tools(), "", false}), "base");
  EXPECT_EQ(render_tools_prompt({"base", std::vector<std::string>{}, nullptr, "", false}), "base");
}

TEST(ToolsPrompt, GoldenTexts) {
  struct Case {
    std::vector<std::string> filter;
    std::string want;
  } cases[] = {
      {{}, "P" + section(3, kReadLine + "\n" + kShellLine + "\n" + kAlphaLine + "\n")},
      {{"alpha", "read_file"}, "P" + section(2, kReadLine + "\n" + kAlphaLine + "\n")},
      {{"ALPHA", "missing"}, "P"},
      {{"shell", "shell"}, "P" + section(1, kShellLine + "\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_tools_prompt({"P", c.filter, three_tools(), "", false}), c.want);
  }
}

TEST(ToolsPrompt, OutputFormatBlockAndExtra) {
  EXPECT_EQ(kOutputFormatBlock.size(), 595u);
  std::string with_block = render_tools_prompt({"base", std::nullopt, nullptr, "", true});
  EXPECT_TRUE(with_block.starts_with(
      "base\n\n## 输出格式要求\n\n你必须返回严格的JSON格式，不要添加任何其他文本。\n\n### "
      "简化JSON结构\n{\n"));
  EXPECT_TRUE(with_block.ends_with("  \"next\": \"continue|done\"              // 下一步\n}"));
  EXPECT_EQ(with_block, "base\n" + std::string(kOutputFormatBlock));

  EXPECT_EQ(render_tools_prompt({"B", std::vector<std::string>{"shell"}, three_tools(), "特性", true}),
            "B" + section(1, kShellLine + "\n") + "\n\n特性\n" + std::string(kOutputFormatBlock));
}

}  // namespace
}  // namespace torvik::llm
