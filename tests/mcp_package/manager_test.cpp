#include "mcp_package/manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "display/console_renderer.h"
#include "display/registry.h"
#include "platform/environment.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"

namespace torvik::mcp_package {
namespace {

namespace fs = std::filesystem;

// The registry address is a closed loopback port: the request fails at once
// and the built-in list serves, as it does for every real command.
constexpr const char* kClosedRegistry = "http://127.0.0.1:9/api/v1";

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    display::set_display_renderer(renderer_);
    // No node, npm or python on PATH.
    fs::create_directories(home_.root() / "empty-bin");
    platform::env::set("PATH", (home_.root() / "empty-bin").string());
  }
  ~ManagerTest() override { display::set_display_renderer(std::make_shared<display::ConsoleRenderer>()); }

  // One command in a fresh manager, as `juvo mcp` runs it.
  Status run(McpCommand command) {
    PackageManager manager(root_, kClosedRegistry);
    JUVO_TRY(manager.initialize_manager());
    return manager.run_verb(command);
  }
  std::vector<std::string> printed() { return renderer_->lines(); }

  testing::TempHome home_;
  fs::path root_ = home_.root() / "roaming" / "torvik" / "mcp-packages";
  std::shared_ptr<testing::RecordingRenderer> renderer_ = std::make_shared<testing::RecordingRenderer>();
};

TEST_F(ManagerTest, ListsAndSearchesTheBuiltInPackagesSortedById) {
  ASSERT_TRUE(run(McpList{}));
  ASSERT_TRUE(run(McpSearch{"CHART"}));
  ASSERT_TRUE(run(McpSearch{"nothing-like-this"}));
  const std::vector<std::string> expected = {
      "📦 Available MCP packages:",
      "  - excel-mcp: Excel MCP",
      "    Description: Excel spreadsheet operations with charts and tables",
      "    Version: 1.0.0",
      "  - powerpoint-mcp: PowerPoint MCP",
      "    Description: Microsoft PowerPoint presentation operations",
      "    Version: 1.0.0",
      "  - word-mcp: Word MCP",
      "    Description: Microsoft Word document operations",
      "    Version: 1.0.0",
      "🔍 Searching for: CHART",
      "  - excel-mcp: Excel MCP",
      "    Description: Excel spreadsheet operations with charts and tables",
      "  - powerpoint-mcp: PowerPoint MCP",
      "    Description: Microsoft PowerPoint presentation operations",
      "🔍 Searching for: nothing-like-this",
      "No packages found",
  };
  EXPECT_EQ(printed(), expected);
}

TEST_F(ManagerTest, InstallChecksTheCatalogueAndTheMachineFirst) {
  auto unknown = run(McpInstall{"x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "包 x 不存在");
  auto word = run(McpInstall{"word-mcp"});
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().to_string(), "Required command 'node' not found");
  EXPECT_EQ(printed(),
            (std::vector<std::string>{"📥 Installing package: x", "📥 Installing package: word-mcp"}));
  EXPECT_FALSE(fs::exists(root_ / "downloads" / "word-mcp-1.0.0.zip"));
}

TEST_F(ManagerTest, FreshStatusAndStopAnswerAsForAnEmptyTable) {
  ASSERT_TRUE(run(McpStatus{}));
  ASSERT_TRUE(run(McpStop{"excel-mcp"}));
  EXPECT_EQ(printed(),
            (std::vector<std::string>{"📊 MCP server status:", "No servers running",
                                      "⏹\uFE0F Stopping MCP server: excel-mcp", "✅ Server stopped"}));
}

TEST_F(ManagerTest, UninstallRemovesOnlyThePackageFolder) {
  const fs::path installed = root_ / "installed";
  fs::create_directories(installed / "kept" / "sub");
  testing::write_file(installed / "kept" / "sub" / "file", "x");
  testing::write_file(root_ / "downloads" / "kept-1.0.0.zip", "cached");
  // A link in the installed folder points at a folder outside it.
  const fs::path outside = home_.root() / "outside";
  fs::create_directories(outside);
  testing::write_file(outside / "precious", "y");
  fs::create_directory_symlink(outside, installed / "linked");

  ASSERT_TRUE(run(McpUninstall{"kept"}));
  EXPECT_FALSE(fs::exists(installed / "kept"));
  EXPECT_TRUE(fs::exists(root_ / "downloads" / "kept-1.0.0.zip"));

  ASSERT_TRUE(run(McpUninstall{"linked"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "linked")));
  EXPECT_EQ(testing::read_file(outside / "precious"), "y");

  for (const std::string id : {"..", ".", "missing"}) {
    auto refused = run(McpUninstall{id});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().to_string(), "Package " + id + " is not installed");
  }
  EXPECT_TRUE(fs::is_directory(installed));
  EXPECT_TRUE(fs::exists(root_ / "downloads" / "kept-1.0.0.zip"));
  EXPECT_EQ(printed().front(), "🗑\uFE0F Uninstalling package: kept");
  EXPECT_EQ(printed()[1], "✅ Package uninstalled successfully");
}

TEST_F(ManagerTest, AnUnreadableInstalledFolderEndsTheCommand) {
  fs::create_directories(root_);
  testing::write_file(root_ / "installed", "not a folder");
  auto listed = run(McpList{});
  ASSERT_FALSE(listed);
  EXPECT_TRUE(printed().empty());
}

TEST(PackageRoot, IsInTheRoamingFolder) {
  testing::TempHome home;
  EXPECT_EQ(package_root_folder(), home.home() / "AppData" / "Roaming" / "torvik" / "mcp-packages");
}

}  // namespace
}  // namespace torvik::mcp_package
