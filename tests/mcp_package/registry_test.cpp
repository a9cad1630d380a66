#include "mcp_package/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace torvik::mcp_package {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::LoopbackServer;
using testing::Reply;

constexpr std::string_view kTarget = "torvik::mcp_package::registry";

std::string record(std::string_view id, std::string_view name, std::string_view size = "1") {
  return fmt::format(R"({{"id":"{}","name":"{}","description":"d","version":"1","author":"a",
    "runtime":{{"Binary":{{"arch":"x64"}}}},"download_url":"http://x/a.zip","size":{},"sha256":"s",
    "dependencies":[],"platforms":["All"],"tags":[],"capabilities":[],"installed_size":0,
    "requirements":{{"min_memory_mb":0,"min_disk_mb":0,"required_commands":[]}},
    "launch_config":{{"command_template":"run","env_vars":{{}},"args":[],"transport":"Stdio"}}}})",
                     id, name, size);
}

std::vector<std::string> ids(const std::vector<MCPPackage>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages) out.push_back(p.id);
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  LoopbackServer server_;
  fs::path root_ = home_.root() / "torvik" / "mcp-packages";
  PackageRegistry registry_{server_.url("/api/v1"), root_};
};

TEST_F(RegistryTest, ReadsTheServiceRecordsOrderedById) {
  server_.reply("GET", "/api/v1/packages",
                Reply::json(200, "[" + record("zeta", "Z") + "," + record("alpha", "A") + "]"));
  LogCapture log(kTarget);
  registry_.refresh_package_list();
  EXPECT_EQ(ids(registry_.list_packages()), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(log.has_message(log::Level::Info, "刷新 MCP 包列表..."));
  EXPECT_TRUE(log.has_message(log::Level::Info, "成功获取 2 个包"));
  EXPECT_FALSE(log.has("使用内置包列表"));
  EXPECT_TRUE(fs::is_directory(root_));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
}

TEST_F(RegistryTest, EmptyArrayMeansNoPackagesAndNoFallback) {
  server_.reply("GET", "/api/v1/packages", Reply::json(200, "[]"));
  LogCapture log(kTarget);
  registry_.refresh_package_list();
  EXPECT_TRUE(registry_.list_packages().empty());
  EXPECT_TRUE(log.has_message(log::Level::Info, "成功获取 0 个包"));
  EXPECT_TRUE(log.messages(log::Level::Warn).empty());
}

TEST_F(RegistryTest, LaterDuplicateWinsAndCountsOnce) {
  server_.reply("GET", "/api/v1/packages",
                Reply::json(200, "[" + record("dup", "First") + "," + record("dup", "Second") + "]"));
  LogCapture log(kTarget);
  registry_.refresh_package_list();
  auto packages = registry_.list_packages();
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].name, "Second");
  EXPECT_TRUE(log.has_message(log::Level::Info, "成功获取 1 个包"));
}

TEST_F(RegistryTest, FailuresFallBackToTheBuiltInList) {
  struct Case {
    const char* label;
    Reply reply;
    std::string warning;  // exact, or a prefix when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"500", Reply::text(500, "down"),
       "无法连接到远程注册中心: Failed to fetch packages: 500 Internal Server Error"},
      {"404", Reply::text(404, "nope"), "无法连接到远程注册中心: Failed to fetch packages: 404 Not Found"},
      {"one bad record", Reply::json(200, "[" + record("a", "A") + "," + record("b", "B", "-1") + "]"),
       "无法连接到远程注册中心: ..."},
      {"not JSON", Reply::json(200, "<html>"), "无法连接到远程注册中心: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    server_.reply("GET", "/api/v1/packages", c.reply);
    PackageRegistry registry(server_.url("/api/v1"), root_);
    LogCapture log(kTarget);
    registry.refresh_package_list();
    EXPECT_EQ(ids(registry.list_packages()),
              (std::vector<std::string>{"excel-mcp", "powerpoint-mcp", "word-mcp"}));
    auto warnings = log.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    if (c.warning.ends_with("...")) {
      EXPECT_TRUE(warnings[0].starts_with(c.warning.substr(0, c.warning.size() - 3))) << warnings[0];
    } else {
      EXPECT_EQ(warnings[0], c.warning);
    }
    EXPECT_TRUE(log.has_message(log::Level::Info, "使用内置包列表"));
    EXPECT_FALSE(log.has("成功获取"));
  }
}

TEST_F(RegistryTest, UnreachableServiceFallsBack) {
  std::string base = server_.url("/api/v1");
  server_.stop();
  PackageRegistry registry(base, root_);
  LogCapture log(kTarget);
  registry.refresh_package_list();
  EXPECT_EQ(registry.list_packages().size(), 3u);
  EXPECT_TRUE(log.has_prefix(log::Level::Warn, "无法连接到远程注册中心: "));
}

TEST_F(RegistryTest, RedirectIsFollowed) {
  server_.reply("GET", "/api/v1/packages", Reply::redirect(302, server_.url("/mirror/packages")));
  server_.reply("GET", "/mirror/packages", Reply::json(200, "[" + record("moved", "M") + "]"));
  registry_.refresh_package_list();
  EXPECT_EQ(ids(registry_.list_packages()), std::vector<std::string>{"moved"});
}

TEST(BuiltinPackages, FieldsAndLocalExcelAddress) {
  testing::TempHome home;
  auto packages = builtin_packages();
  ASSERT_EQ(ids(packages), (std::vector<std::string>{"excel-mcp", "word-mcp", "powerpoint-mcp"}));
  const auto& excel = packages[0];
  EXPECT_EQ(excel.download_url,
            "file://" + fs::current_path().string() + "/test-packages/excel-mcp-1.0.0.zip");
  EXPECT_EQ(excel.sha256, "abc123...");
  EXPECT_EQ(excel.size, 5242880u);
  EXPECT_EQ(excel.installed_size, 20971520u);
  EXPECT_EQ(std::get<PythonRuntime>(excel.runtime).packages,
            (std::vector<std::string>{"openpyxl", "pandas", "mcp"}));
  EXPECT_EQ(excel.requirements.required_commands, std::vector<std::string>{"python"});
  EXPECT_EQ(excel.launch_config.command_template, "python excel_mcp_server.py");
  EXPECT_EQ(excel.platforms, std::vector<Platform>{Platform::All});
  EXPECT_EQ(packages[1].sha256, "def456...");
  EXPECT_TRUE(packages[1].download_url.ends_with("/releases/download/v1.0.0/word-mcp-1.0.0.zip"));
  EXPECT_EQ(packages[1].requirements.required_commands, (std::vector<std::string>{"node", "npm"}));
  EXPECT_EQ(packages[2].sha256, "ghi789...");
  EXPECT_EQ(packages[2].launch_config.command_template, "python ppt_mcp_server.py");
  EXPECT_EQ(packages[2].requirements.min_memory_mb, 256u);
}

TEST(RegistrySearch, Table) {
  testing::TempHome home;
  LoopbackServer server;
  server.reply("GET", "/api/v1/packages", Reply::text(503, "later"));
  PackageRegistry registry(server.url("/api/v1"), home.root() / "pkgs");
  registry.refresh_package_list();
  struct Case {
    const char* query;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases = {
      {"CHART", {"excel-mcp", "powerpoint-mcp"}},
      {"docx", {}},
      {"excel-mcp", {}},
      {"", {"excel-mcp", "powerpoint-mcp", "word-mcp"}},
      {"Office", {"excel-mcp", "powerpoint-mcp", "word-mcp"}},
      {"microsoft word", {"word-mcp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(registry.search_packages(c.query)), c.found) << c.query;
  EXPECT_TRUE(registry.get_package("excel-mcp"));
  EXPECT_FALSE(registry.get_package("Excel-MCP"));
}

TEST(RegistrySearch, UnicodeLowerCasing) {
  MCPPackage p;
  p.name = "ÄRGER Über";
  p.tags = {"ΣΟΦΙΑ"};
  EXPECT_TRUE(match_package_query(p, "ärger"));
  EXPECT_TRUE(match_package_query(p, "über"));
  EXPECT_TRUE(match_package_query(p, "σοφ"));
  EXPECT_FALSE(match_package_query(p, "xyz"));
}

}  // namespace
}  // namespace torvik::mcp_package
