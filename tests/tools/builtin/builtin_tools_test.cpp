#include "tools/builtin/builtin_tools.h"

#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "utils/log.h"

namespace torvik::tools::builtin {
namespace {

const std::vector<std::string> kCoreNames = {
    "read_file_by_lines", "read_file_by_bytes", "write_file", "list_files", "shell",      "find",
    "multi_edit",         "bash_output",        "kill_bash",  "web_fetch",  "web_search",
};

const std::vector<std::string> kWindowsNames = {
    "windows-scrape", "windows-clipboard",      "windows-state",    "windows-wait",
    "windows-launch", "windows-window-manager", "windows-explorer", "windows-key",
    "windows-type",   "windows-drag",           "windows-scroll",   "windows-click",
};

// Stands in for a windows-* tool: only its name matters to the registry.
class NamedTool final : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  Result<ToolResult> execute(const json::Json&, const ToolCallContext&) const override {
    return tool_result_success("");
  }
  std::string name() const override { return name_; }
  std::string description() const override { return ""; }
  json::Json parameters() const override { return json::Json::object(); }

 private:
  std::string name_;
};

std::vector<WindowsToolFactory> windows_factories(const std::string& failing) {
  std::vector<WindowsToolFactory> out;
  for (const auto& name : kWindowsNames) {
    out.push_back({name, [name, failing]() -> Result<std::shared_ptr<Tool>> {
                     if (name == failing) return fail("no pointer device");
                     return std::make_shared<NamedTool>(name);
                   }});
  }
  return out;
}

class BuiltinToolsTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::LogCapture logs_;
};

// No display and no session bus: the accessibility bus cannot be reached.
class NoDesktop {
 public:
  NoDesktop() {
    for (const char* name :
         {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
      saved_[name] = platform::env::get(name);
      platform::env::unset(name);
    }
  }
  ~NoDesktop() {
    for (const auto& [name, value] : saved_) {
      if (value) platform::env::set(name, *value);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(BuiltinToolsTest, ThisBuildRegistersTheTwelveWindowsToolsInOrder) {
  std::vector<std::string> names;
  for (const auto& factory : default_windows_tool_factories(home_.work())) names.push_back(factory.name);
  EXPECT_EQ(names, kWindowsNames);
}

TEST_F(BuiltinToolsTest, WithoutAnAccessibilityBusTheToolsThatNeedItAreSkipped) {
  NoDesktop no_desktop;
  ToolRegistry registry(home_.work());
  ASSERT_TRUE(register_builtin_tools(registry, false));
  auto expected = kCoreNames;
  for (const auto& name : kWindowsNames) {
    if (name != "windows-click" && name != "windows-scroll" && name != "windows-launch")
      expected.push_back(name);
  }
  EXPECT_EQ(registry.names(), expected);
  std::vector<std::string> skipped;
  for (const auto& line : logs_.messages(log::Level::Error)) {
    if (line.starts_with("❌ Windows工具注册失败: ")) skipped.push_back(line.substr(line.find(": ") + 2));
  }
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_TRUE(skipped[0].starts_with("windows-launch -> ")) << skipped[0];
  EXPECT_TRUE(skipped[1].starts_with("windows-scroll -> ")) << skipped[1];
  EXPECT_TRUE(skipped[2].starts_with("windows-click -> ")) << skipped[2];
  auto info = logs_.messages(log::Level::Info);
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "注册核心工具（仅main识别的工具）");
  EXPECT_EQ(info.back(), "✅ 核心工具注册完成，共注册 20 个工具");
}

TEST_F(BuiltinToolsTest, AllTwentyThreeWithEveryWindowsTool) {
  ToolRegistry registry(home_.work());
  ASSERT_TRUE(register_builtin_tools(registry, false, windows_factories("")));
  auto expected = kCoreNames;
  expected.insert(expected.end(), kWindowsNames.begin(), kWindowsNames.end());
  EXPECT_EQ(registry.names(), expected);
  EXPECT_EQ(registry.len(), 23u);
}

TEST_F(BuiltinToolsTest, AFailingWindowsToolIsSkippedAndLoggedEvenWhenQuiet) {
  ToolRegistry registry(home_.work());
  ASSERT_TRUE(register_builtin_tools(registry, true, windows_factories("windows-click")));
  EXPECT_EQ(registry.len(), 22u);
  EXPECT_EQ(registry.get("windows-click"), nullptr);
  auto errors = logs_.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "❌ Windows工具注册失败: windows-click -> no pointer device");
  // Quiet: none of the registration's information lines.
  for (const auto& line : logs_.messages(log::Level::Info)) {
    EXPECT_EQ(line.find("注册"), std::string::npos) << line;
  }
}

TEST_F(BuiltinToolsTest, CountLineNamesTheWindowsToolsRegistered) {
  ToolRegistry registry(home_.work());
  ASSERT_TRUE(register_builtin_tools(registry, false, windows_factories("windows-click")));
  auto info = logs_.messages(log::Level::Info);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[info.size() - 2], "🎯 Windows桌面自动化工具注册完成，共按需注册 11 个工具");
  EXPECT_EQ(info.back(), "✅ 核心工具注册完成，共注册 22 个工具");
}

}  // namespace
}  // namespace torvik::tools::builtin
