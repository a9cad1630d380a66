#include <string>

#include <gtest/gtest.h>

#include "mcp_test_helpers.h"

#include "mcp/json_rpc.h"
#include "mcp/protocol.h"

namespace torvik::mcp {
namespace {

using json::Json;
using testing::parse;

TEST(McpRecordsTest, StrictToolInfoTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
    const char* name;
    const char* description;
    const char* schema;
  };
  const Case cases[] = {
      {R"({"name":"a","description":"d","inputSchema":{"type":"object"},"extra":[1]})", nullptr, "a", "d",
       R"({"type":"object"})"},
      {R"({"name":"a","inputSchema":{}})", nullptr, "a", "", "{}"},
      {R"({"name":"a","description":null,"inputSchema":{}})", nullptr, "a", "", "{}"},
      {R"({"name":"a","description":"d","inputSchema":null})", nullptr, "a", "d", "null"},
      {R"(["a","d",{"x":1}])", nullptr, "a", "d", R"({"x":1})"},
      {R"({"name":"a","description":"d"})", "missing field `inputSchema`", nullptr, nullptr, nullptr},
      {R"({"description":"d","inputSchema":{}})", "missing field `name`", nullptr, nullptr, nullptr},
      {R"({"name":3,"description":"d","inputSchema":{}})", "invalid type: integer `3`, expected a string",
       nullptr, nullptr, nullptr},
      {R"({"name":"a","description":7,"inputSchema":{}})", "invalid type: integer `7`, expected a string",
       nullptr, nullptr, nullptr},
      {R"(["a","d"])", "invalid length 2, expected struct McpToolInfo with 3 elements", nullptr, nullptr,
       nullptr},
      {R"(["a","d",{},4])", "invalid length 4, expected struct McpToolInfo with 3 elements", nullptr, nullptr,
       nullptr},
      {R"("tool")", R"(invalid type: string "tool", expected struct McpToolInfo)", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto info = read_tool_info(parse(c.json));
    if (c.error != nullptr) {
      ASSERT_FALSE(info) << c.json;
      EXPECT_EQ(info.error().message(), c.error) << c.json;
      EXPECT_TRUE(info.error().is(ErrorCode::Protocol));
      continue;
    }
    ASSERT_TRUE(info) << c.json << ": " << info.error().to_string();
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->description, c.description);
    EXPECT_EQ(info->input_schema, parse(c.schema)) << c.json;
  }
}

TEST(McpRecordsTest, StrictResourceAndServerInfo) {
  auto resource = read_resource_info(
      parse(R"({"uri":"file:///a","name":"a","description":null,"mimeType":"text/plain"})"));
  ASSERT_TRUE(resource);
  EXPECT_EQ(resource->uri, "file:///a");
  EXPECT_FALSE(resource->description);
  EXPECT_EQ(resource->mime_type, "text/plain");

  auto numeric_mime = read_resource_info(parse(R"({"uri":"u","name":"n","mimeType":5})"));
  ASSERT_FALSE(numeric_mime);
  EXPECT_EQ(numeric_mime.error().message(), "invalid type: integer `5`, expected a string");

  EXPECT_FALSE(read_resource_info(parse(R"({"uri":"u"})")));
  EXPECT_TRUE(read_server_info(parse(R"(["srv", null])")));
  auto nameless = read_server_info(parse(R"({"version":"1"})"));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "missing field `name`");
}

TEST(McpRecordsTest, InitializeResultTable) {
  struct Case {
    const char* json;
    bool reads;
    bool tools;
    bool resources;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05","capabilities":{}})", true, false, false},
      {R"({"protocolVersion":"2099-01-01","capabilities":{"resources":{}}})", true, false, true},
      {R"({"protocolVersion":"v","capabilities":{"resources":false,"tools":{}}})", true, true, true},
      {R"({"protocolVersion":"v","capabilities":{"resources":null}})", true, false, false},
      {R"({"protocolVersion":"v","capabilities":{},"serverInfo":null})", true, false, false},
      {R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"s"}})", true, false, false},
      {R"({"capabilities":{}})", false, false, false},
      {R"({"protocolVersion":"v"})", false, false, false},
      {R"({"protocolVersion":"v","capabilities":[]})", false, false, false},
      {R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"version":"1"}})", false, false, false},
  };
  for (const auto& c : cases) {
    auto caps = read_initialize_capabilities(parse(c.json));
    ASSERT_EQ(static_cast<bool>(caps), c.reads) << c.json;
    if (!caps) continue;
    EXPECT_EQ(caps->tools.has_value(), c.tools) << c.json;
    EXPECT_EQ(caps->resources.has_value(), c.resources) << c.json;
    EXPECT_FALSE(caps->prompts) << c.json;
  }
  auto caps = read_initialize_capabilities(parse(R"({"protocolVersion":"v","capabilities":{"tools":{}}})"));
  ASSERT_TRUE(caps);
  EXPECT_EQ(capabilities_debug(*caps), "McpCapabilities { tools: Some({}), resources: None, prompts: None }");
}

TEST(McpRecordsTest, LenientEntryReadersTable) {
  struct Case {
    const char* json;
    bool kept;
    const char* description;
    const char* schema;
  };
  const Case cases[] = {
      {R"({"name":"a","description":"d","inputSchema":{"x":1}})", true, "d", R"({"x":1})"},
      {R"({"name":"a","description":"d"})", true, "d", "{}"},
      {R"({"name":"a","description":"d","inputSchema":null})", true, "d", "null"},
      {R"({"name":"a"})", true, "", "{}"},
      {R"({"name":"a","description":5})", false, nullptr, nullptr},
      {R"({"description":"d"})", false, nullptr, nullptr},
      {R"(["a","d",{}])", false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto tool = tool_from_list_entry(parse(c.json), "srv");
    ASSERT_EQ(tool.has_value(), c.kept) << c.json;
    if (!tool) continue;
    EXPECT_EQ(tool->name, "a");
    EXPECT_EQ(tool->description, c.description);
    EXPECT_EQ(tool->input_schema, parse(c.schema));
    EXPECT_EQ(tool->server_name, "srv");
  }

  auto resource =
      resource_from_list_entry(parse(R"({"uri":"u","name":"n","mimeType":5,"description":"d"})"), "srv");
  ASSERT_TRUE(resource);
  EXPECT_FALSE(resource->mime_type);
  EXPECT_EQ(resource->description, "d");
  EXPECT_FALSE(resource_from_list_entry(parse(R"({"uri":"u"})"), "srv"));
}

TEST(JsonRpcTest, RequestsAreWrittenWithSortedKeysAndOptionalParams) {
  EXPECT_EQ(json::dump(JsonRpcRequest{1, "list_tools", std::nullopt}.to_json()),
            R"({"id":1,"jsonrpc":"2.0","method":"list_tools"})");
  EXPECT_EQ(json::dump(JsonRpcRequest{1, "list_tools", Json()}.to_json()),
            R"({"id":1,"jsonrpc":"2.0","method":"list_tools"})");
  EXPECT_EQ(json::dump(JsonRpcRequest{2, "tools/list", Json::object()}.to_json()),
            R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(
      json::dump(initialize_params()),
      R"({"capabilities":{"prompts":{},"resources":{},"tools":{}},"clientInfo":{"name":"torvik","version":"0.1.8"},"protocolVersion":"2024-11-05"})");
}

TEST(JsonRpcTest, ResponseTable) {
  struct Case {
    const char* json;
    bool reads;
    std::optional<std::uint64_t> id;
    bool result;
    bool error;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", true, 3, true, false},
      {R"({"jsonrpc":"2.0","id":3,"result":null})", true, 3, false, false},
      {R"({"jsonrpc":"1.0","id":null,"result":1})", true, std::nullopt, true, false},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"m"},"result":1})", true, 4, true, true},
      {R"({"jsonrpc":"2.0","id":"3","result":{}})", false, std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", false, std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", false, std::nullopt, false, false},
      {R"({"id":3,"result":{}})", false, std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":"x","message":"m"}})", false, std::nullopt, false, false},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":4294967296,"message":"m"}})", false, std::nullopt, false,
       false},
      {R"(["2.0",5,{"a":1},null])", true, 5, true, false},
  };
  for (const auto& c : cases) {
    auto response = read_jsonrpc_response(parse(c.json));
    ASSERT_EQ(static_cast<bool>(response), c.reads) << c.json;
    if (!response) continue;
    EXPECT_EQ(response->id, c.id) << c.json;
    EXPECT_EQ(response->result.has_value(), c.result) << c.json;
    EXPECT_EQ(response->error.has_value(), c.error) << c.json;
  }
  auto error = read_jsonrpc_error(parse(R"({"code":-5,"message":"bad"})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -5);
  EXPECT_FALSE(error->data);
}

TEST(JsonRpcTest, NotificationsAndListReplies) {
  EXPECT_TRUE(read_jsonrpc_notification(parse(R"({"jsonrpc":"2.0","method":"notifications/x"})")));
  EXPECT_FALSE(read_jsonrpc_notification(parse(R"({"jsonrpc":"2.0","params":{}})")));

  auto empty = read_tools_list_response(parse(R"({"tools":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto renamed = read_tools_list_response(parse(R"({"items":[]})"));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "missing field `tools`");
  EXPECT_FALSE(read_tools_list_response(parse(R"({"tools":[{"name":"a","inputSchema":{}},{"name":1}]})")));

  auto resources = read_resources_list_response(parse(R"({"resources":[{"uri":"u","name":"n"}]})"));
  ASSERT_TRUE(resources);
  ASSERT_EQ(resources->size(), 1u);
  EXPECT_FALSE(read_resources_list_response(parse(R"({"resources":{}})")));
}

}  // namespace
}  // namespace torvik::mcp
