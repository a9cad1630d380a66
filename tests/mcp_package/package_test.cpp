#include "mcp_package/package.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace torvik::mcp_package {
namespace {

using json::Json;

constexpr const char* kValid = R"({
  "id": "excel-mcp",
  "name": "Excel MCP",
  "description": "Excel spreadsheet operations with charts and tables",
  "version": "1.0.0",
  "author": "MCP Community",
  "runtime": {"Python": {"version": "3.8+", "packages": ["openpyxl", "pandas"]}},
  "download_url": "https://example.test/excel.zip",
  "size": 5242880,
  "sha256": "abc123...",
  "dependencies": [{"name": "base", "version": "1.0", "optional": true}],
  "platforms": ["Windows", "All"],
  "tags": ["excel"],
  "capabilities": ["chart"],
  "installed_size": 18446744073709551615,
  "requirements": {"min_memory_mb": 4294967295, "min_disk_mb": 0, "required_commands": ["python"]},
  "launch_config": {
    "command_template": "python server.py",
    "env_vars": {"B": "2", "A": "1"},
    "args": ["--stdio"],
    "transport": "Stdio"
  }
})";

Json valid() { return Json::parse(kValid); }

TEST(PackageRecord, ReadsEveryField) {
  auto p = parse_package(kValid);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->id, "excel-mcp");
  EXPECT_EQ(p->name, "Excel MCP");
  EXPECT_EQ(p->version, "1.0.0");
  EXPECT_EQ(p->author, "MCP Community");
  const auto* python = std::get_if<PythonRuntime>(&p->runtime);
  ASSERT_NE(python, nullptr);
  EXPECT_EQ(python->version, "3.8+");
  EXPECT_EQ(python->packages, (std::vector<std::string>{"openpyxl", "pandas"}));
  EXPECT_EQ(p->size, 5242880u);
  EXPECT_EQ(p->installed_size, UINT64_MAX);
  ASSERT_EQ(p->dependencies.size(), 1u);
  EXPECT_TRUE(p->dependencies[0].optional);
  EXPECT_EQ(p->platforms, (std::vector<Platform>{Platform::Windows, Platform::All}));
  EXPECT_EQ(p->requirements.min_memory_mb, UINT32_MAX);
  EXPECT_EQ(p->requirements.required_commands, std::vector<std::string>{"python"});
  EXPECT_EQ(p->launch_config.command_template, "python server.py");
  EXPECT_EQ(p->launch_config.env_vars.size(), 2u);
  EXPECT_EQ(p->launch_config.env_vars.begin()->first, "A");
  EXPECT_FALSE(p->launch_config.working_dir);
  EXPECT_FALSE(p->launch_config.port);
  EXPECT_EQ(p->launch_config.transport.kind, TransportType::Kind::Stdio);
}

struct RecordCase {
  const char* label;
  std::function<void(Json&)> change;
  bool reads;
  const char* message_part;  // part of the failure's message ("" when it reads)
};

TEST(PackageRecord, EdgeCases) {
  const std::vector<RecordCase> cases = {
      {"missing installed_size", [](Json& j) { j.erase("installed_size"); }, false, "installed_size"},
      {"missing capabilities", [](Json& j) { j.erase("capabilities"); }, false, "capabilities"},
      {"unknown key skipped", [](Json& j) { j["extra"] = Json::parse(R"({"deep":[1,{"x":null}]})"); }, true,
       ""},
      {"null command_template", [](Json& j) { j["launch_config"]["command_template"] = nullptr; }, false,
       "command_template"},
      {"null required name", [](Json& j) { j["name"] = nullptr; }, false, "name"},
      {"working_dir null", [](Json& j) { j["launch_config"]["working_dir"] = nullptr; }, true, ""},
      {"port null", [](Json& j) { j["launch_config"]["port"] = nullptr; }, true, ""},
      {"port 65535", [](Json& j) { j["launch_config"]["port"] = 65535; }, true, ""},
      {"port 65536", [](Json& j) { j["launch_config"]["port"] = 65536; }, false, "port"},
      {"transport Http as string", [](Json& j) { j["launch_config"]["transport"] = "Http"; }, false, "Http"},
      {"transport WebSocket as string", [](Json& j) { j["launch_config"]["transport"] = "WebSocket"; }, false,
       "WebSocket"},
      {"transport Http object",
       [](Json& j) {
         j["launch_config"]["transport"] = {{"Http", {{"port", 8080}}}};
       },
       true, ""},
      {"transport Http port 70000",
       [](Json& j) {
         j["launch_config"]["transport"] = {{"Http", {{"port", 70000}}}};
       },
       false, "port"},
      {"transport lower-case stdio", [](Json& j) { j["launch_config"]["transport"] = "stdio"; }, false,
       "unknown variant `stdio`"},
      {"runtime lower-case python",
       [](Json& j) {
         j["runtime"] = {{"python", {{"version", "3"}, {"packages", Json::array()}}}};
       },
       false, "unknown variant `python`"},
      {"runtime bare string", [](Json& j) { j["runtime"] = "Python"; }, false, "runtime"},
      {"runtime Python without packages",
       [](Json& j) {
         j["runtime"] = {{"Python", {{"version", "3"}}}};
       },
       false, "packages"},
      {"runtime Python with no packages",
       [](Json& j) {
         j["runtime"] = {{"Python", {{"version", "3"}, {"packages", Json::array()}}}};
       },
       true, ""},
      {"runtime two variants",
       [](Json& j) {
         j["runtime"] = {{"Binary", {{"arch", "x64"}}}, {"Docker", {{"image", "i"}}}};
       },
       false, "runtime"},
      {"platform lower-case windows", [](Json& j) { j["platforms"] = {"windows"}; }, false,
       "unknown variant `windows`"},
      {"platform All", [](Json& j) { j["platforms"] = {"All"}; }, true, ""},
      {"size -1", [](Json& j) { j["size"] = -1; }, false, "size"},
      {"size 1.5", [](Json& j) { j["size"] = 1.5; }, false, "size"},
      {"size 0", [](Json& j) { j["size"] = 0; }, true, ""},
      {"size as text", [](Json& j) { j["size"] = "1"; }, false, "size"},
      {"min_memory_mb 4294967296", [](Json& j) { j["requirements"]["min_memory_mb"] = 4294967296ULL; }, false,
       "min_memory_mb"},
      {"dependency without optional",
       [](Json& j) { j["dependencies"] = Json::parse(R"([{"name":"a","version":"1"}])"); }, false,
       "optional"},
      {"env value not a string", [](Json& j) { j["launch_config"]["env_vars"]["N"] = 1; }, false, "env_vars"},
      {"tags with a number", [](Json& j) { j["tags"] = Json::parse(R"(["a", 1])"); }, false, "tags"},
  };
  for (const auto& c : cases) {
    Json j = valid();
    c.change(j);
    auto p = parse_package(j.dump());
    EXPECT_EQ(bool(p), c.reads) << c.label;
    if (!p && !c.reads) {
      EXPECT_NE(p.error().message().find(c.message_part), std::string::npos)
          << c.label << ": " << p.error().message();
    }
  }
}

TEST(PackageRecord, VariantsReadTheirFields) {
  Json j = valid();
  j["runtime"] = {{"NodeJS", {{"version", "18"}, {"packages", {"zod"}}}}};
  j["launch_config"]["transport"] = {{"WebSocket", {{"port", 9000}}}};
  j["launch_config"]["working_dir"] = "srv";
  j["launch_config"]["port"] = 8080;
  auto p = parse_package(j.dump());
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(std::holds_alternative<NodeJsRuntime>(p->runtime));
  EXPECT_EQ(std::get<NodeJsRuntime>(p->runtime).packages, std::vector<std::string>{"zod"});
  EXPECT_EQ(p->launch_config.transport, (TransportType{TransportType::Kind::WebSocket, 9000}));
  EXPECT_EQ(p->launch_config.working_dir, "srv");
  EXPECT_EQ(p->launch_config.port, 8080);

  j["runtime"] = {{"Docker", {{"image", "img:1"}}}};
  p = parse_package(j.dump());
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<DockerRuntime>(p->runtime).image, "img:1");
}

TEST(PackageRecord, DuplicateKeyFails) {
  std::string text = kValid;
  text.insert(text.find('{') + 1, R"("id": "other",)");
  EXPECT_FALSE(parse_package(text));
  // Also inside a nested object.
  text = kValid;
  text.insert(text.find(R"("min_disk_mb")"), R"("min_disk_mb": 1, )");
  EXPECT_FALSE(parse_package(text));
}

TEST(PackageList, OneBadRecordFailsTheArray) {
  Json good = valid();
  Json bad = valid();
  bad.erase("size");
  EXPECT_EQ(parse_package_list(Json::array({good, good}).dump()).value().size(), 2u);
  EXPECT_TRUE(parse_package_list("[]").value().empty());
  EXPECT_FALSE(parse_package_list(Json::array({good, bad}).dump()));
  EXPECT_FALSE(parse_package_list(good.dump()));
  EXPECT_FALSE(parse_package_list("[] x"));
  EXPECT_TRUE(parse_package_list(" [] \n"));
}

TEST(PackageNames, PlainFolderNamesAndVersions) {
  struct Case {
    const char* id;
    bool ok;
  };
  for (auto [id, ok] : std::vector<Case>{{"excel-mcp", true},
                                         {"a.b", true},
                                         {"...", true},
                                         {"", false},
                                         {".", false},
                                         {"..", false},
                                         {"a/b", false},
                                         {"a\\b", false},
                                         {"C:", false},
                                         {"/abs", false}}) {
    EXPECT_EQ(is_plain_folder_name(id), ok) << id;
    auto checked = check_package_id(id);
    EXPECT_EQ(bool(checked), ok) << id;
    if (!ok) {
      EXPECT_EQ(checked.error().message(), std::string("Invalid package id: ") + id);
    }
  }
  EXPECT_FALSE(is_plain_folder_name(std::string_view("a\0b", 3)));
  EXPECT_TRUE(check_package_version("1.0.0"));
  EXPECT_TRUE(check_package_version(".."));
  EXPECT_EQ(check_package_version("1/2").error().message(), "Invalid package version: 1/2");
  EXPECT_FALSE(check_package_version("1\\2"));
  EXPECT_FALSE(check_package_version(std::string_view("1\0", 2)));
}

}  // namespace
}  // namespace torvik::mcp_package
