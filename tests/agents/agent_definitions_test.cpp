#include "agents/agent_definitions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "support/temp_home.h"

namespace torvik::agents {
namespace {

using torvik::testing::write_file;

std::string definition(std::string_view name, std::string_view extra = "", std::string_view body = "body") {
  return fmt::format("---\nname: {}\ndescription: d\n{}---\n{}\n", name, extra, body);
}

TEST(AgentMarkdownTest, DefaultsOfAMinimalFrontMatter) {
  auto config =
      parse_agent_markdown("---\nname: a\ndescription: 描述\nmodel: ignored\n---\n\n  正文\n---\n尾部\n\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "a");
  EXPECT_EQ(config->description, "描述");
  EXPECT_EQ(config->system_prompt, "正文\n---\n尾部");
  EXPECT_TRUE(config->enabled);
  EXPECT_FALSE(config->tools);
  EXPECT_EQ(config->max_iterations, 30u);
  EXPECT_FLOAT_EQ(config->confidence_threshold, 0.8F);
  EXPECT_TRUE(config->suitable_for.empty());
  EXPECT_FALSE(config->stream_enabled);
  EXPECT_FALSE(config->use_native_function_calling);
}

TEST(AgentMarkdownTest, ReadsEveryKey) {
  auto config = parse_agent_markdown(
      "---\r\nname: x\r\ndescription: y\r\nenabled: false\r\ntools: []\r\nmax_iterations: 0\r\n"
      "confidence_threshold: 0.5\r\nsuitable_for:\r\n  - a\r\npattern_mapping:\r\n  k: v\r\n"
      "stream_enabled: true\r\nuse_native_function_calling: true\r\n---\r\n正文\r\n第二行\r\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->enabled);
  ASSERT_TRUE(config->tools);
  EXPECT_TRUE(config->tools->empty());
  EXPECT_EQ(config->max_iterations, 0u);
  EXPECT_FLOAT_EQ(config->confidence_threshold, 0.5F);
  EXPECT_EQ(config->suitable_for, std::vector<std::string>{"a"});
  EXPECT_TRUE(config->stream_enabled);
  EXPECT_TRUE(config->use_native_function_calling);
  EXPECT_EQ(config->system_prompt, "正文\r\n第二行");
}

TEST(AgentMarkdownTest, RefusesBrokenFiles) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" + definition("a"), "文件格式错误：缺少YAML Front Matter"},
      {"\n" + definition("a"), "文件格式错误：缺少YAML Front Matter"},
      {"---\nname: a\ndescription: d\n", "文件格式错误：缺少YAML Front Matter"},
      {"---\ndescription: d\n---\nbody", "YAML解析失败: "},
      {"---\nname: a\n---\nbody", "YAML解析失败: "},
      {definition("a", "name: b\n"), "YAML解析失败: "},
      {definition("a", "max_iterations: -5\n"), "YAML解析失败: "},
      {definition("a", "max_iterations: 1.5\n"), "YAML解析失败: "},
      {definition("a", "max_iterations: 4294967296\n"), "YAML解析失败: "},
      {definition("a", "enabled: \"true\"\n"), "YAML解析失败: "},
      {definition("a", "enabled: yes please\n"), "YAML解析失败: "},
      {definition("a", "tools: shell\n"), "YAML解析失败: "},
      {definition("a", "pattern_mapping: [a]\n"), "YAML解析失败: "},
      {definition("a", "tools: [a\n"), "YAML解析失败: "},
  };
  for (const auto& c : cases) {
    auto config = parse_agent_markdown(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_TRUE(config.error().message().starts_with(c.prefix))
        << c.text << " -> " << config.error().message();
  }
  EXPECT_TRUE(parse_agent_markdown(definition("a", "max_iterations: 4294967295\n")));
}

TEST(AgentMarkdownTest, AClosingLineInsideTheFrontMatterEndsIt) {
  auto config = parse_agent_markdown("---\nname: a\ndescription: d\n---\nenabled: false\n---\nrest");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->system_prompt, "enabled: false\n---\nrest");
}

TEST(AgentMarkdownTest, TheBuiltInDefaultAgent) {
  auto config = parse_agent_markdown(builtin_default_agent_markdown());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "default-agent");
  EXPECT_EQ(config->description, "默认模式");
  const std::vector<std::string> tools = {"read_file_by_lines",
                                          "read_file_by_bytes",
                                          "write_file",
                                          "list_files",
                                          "shell",
                                          "find",
                                          "multi_edit",
                                          "bash_output",
                                          "kill_bash",
                                          "web_search",
                                          "windows-scrape",
                                          "windows-clipboard",
                                          "windows-wait",
                                          "windows-launch",
                                          "windows-window-manager",
                                          "windows-explorer",
                                          "windows-key",
                                          "windows-type",
                                          "windows-drag",
                                          "windows-scroll",
                                          "windows-click"};
  EXPECT_EQ(config->tools, tools);
  EXPECT_TRUE(config->enabled);
  EXPECT_EQ(config->max_iterations, 30u);
  EXPECT_FLOAT_EQ(config->confidence_threshold, 0.8F);
  EXPECT_TRUE(config->stream_enabled);
  EXPECT_TRUE(config->use_native_function_calling);
  EXPECT_EQ(config->suitable_for, std::vector<std::string>{"shell"});
  EXPECT_TRUE(
      config->system_prompt.starts_with("**当前时间**: {CURRENT_TIME}\r\n**当前登录用户桌面路径**: "
                                        "{USERPROFILE}\\Desktop\r\n"));
  for (std::string_view heading :
       {"## 核心原则", "## 【环境更新】说明", "## 安全原则", "## 操作技巧", "## 信息反馈", "### 注意事项",
        "## 🅿️ 中文Windows环境特别注意", "### 🎯 GUI标准流程", "### 📋 文本输入策略",
        "### ⏱️ 时序控制"}) {
    EXPECT_NE(config->system_prompt.find(heading), std::string::npos) << heading;
  }
}

class AgentFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return home.root() / "custom_agents"; }
  std::vector<std::string> names(const std::vector<CustomAgentConfig>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
  }
  torvik::testing::TempHome home;
};

TEST_F(AgentFolderTest, WithoutFolderOnlyTheBuiltIn) {
  EXPECT_EQ(names(load_agent_definitions(std::nullopt)), std::vector<std::string>{"default-agent"});
  EXPECT_EQ(names(load_agent_definitions(folder())), std::vector<std::string>{"default-agent"});
}

TEST_F(AgentFolderTest, UserFilesAddAndReplaceDefinitions) {
  write_file(folder() / "mine.md", definition("mine"));
  write_file(folder() / "default.md", definition("default-agent", "enabled: false\n"));
  write_file(folder() / "upper.MD", definition("upper"));
  write_file(folder() / "notes.txt", definition("notes"));
  write_file(folder() / "dir.md" / "inner.md", definition("inner"));
  write_file(folder() / "broken.md", "no front matter");
  write_file(folder() / "latin1.md", definition("latin", "", "caf\xE9"));
  const auto list = load_agent_definitions(folder());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "default-agent");
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[1].name, "mine");
}

TEST_F(AgentFolderTest, TwoFilesOfOneNameLeaveOneDefinition) {
  write_file(folder() / "a.md", definition("twin", "", "first"));
  write_file(folder() / "b.md", definition("twin", "", "second"));
  const auto list = load_agent_definitions(folder());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "twin");
}

}  // namespace
}  // namespace torvik::agents
