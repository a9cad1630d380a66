#include "mcp/protocol.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "mcp/record_reader.h"

namespace torvik::mcp {

using detail::RecordFields;
using json::Json;

namespace {

constexpr std::array<std::string_view, 3> kToolKeys = {"name", "description", "inputSchema"};
constexpr std::array<std::string_view, 4> kResourceKeys = {"uri", "name", "description", "mimeType"};
constexpr std::array<std::string_view, 2> kServerInfoKeys = {"name", "version"};
constexpr std::array<std::string_view, 3> kCapabilityKeys = {"tools", "resources", "prompts"};
constexpr std::array<std::string_view, 3> kInitializeKeys = {"protocolVersion", "capabilities", "serverInfo"};

std::string optional_json_debug(const std::optional<Json>& value) {
  return value ? "Some(" + json::dump(*value) + ")" : "None";
}

const Json* string_member(const Json& entry, std::string_view key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

Result<McpToolInfo> read_tool_info(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "McpToolInfo", kToolKeys));
  McpToolInfo info;
  JUVO_ASSIGN_OR_RETURN(info.name, f.string(0));
  JUVO_ASSIGN_OR_RETURN(auto description, f.optional_string(1));
  info.description = std::move(description).value_or("");
  JUVO_ASSIGN_OR_RETURN(info.input_schema, f.any(2));
  return info;
}

Result<McpResourceInfo> read_resource_info(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "McpResourceInfo", kResourceKeys));
  McpResourceInfo info;
  JUVO_ASSIGN_OR_RETURN(info.uri, f.string(0));
  JUVO_ASSIGN_OR_RETURN(info.name, f.string(1));
  JUVO_ASSIGN_OR_RETURN(info.description, f.optional_string(2));
  JUVO_ASSIGN_OR_RETURN(info.mime_type, f.optional_string(3));
  return info;
}

Result<McpServerInfo> read_server_info(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "McpServerInfo", kServerInfoKeys));
  McpServerInfo info;
  JUVO_ASSIGN_OR_RETURN(info.name, f.string(0));
  JUVO_ASSIGN_OR_RETURN(info.version, f.optional_string(1));
  return info;
}

Result<McpCapabilities> read_capabilities(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "McpCapabilities", kCapabilityKeys));
  return McpCapabilities{f.optional_any(0), f.optional_any(1), f.optional_any(2)};
}

Result<InitializeResponse> read_initialize_response(const Json& value) {
  JUVO_ASSIGN_OR_RETURN(RecordFields f, RecordFields::read(value, "InitializeResponse", kInitializeKeys));
  InitializeResponse response;
  JUVO_ASSIGN_OR_RETURN(response.protocol_version, f.string(0));
  JUVO_ASSIGN_OR_RETURN(const Json capabilities, f.any(1));
  JUVO_ASSIGN_OR_RETURN(response.capabilities, read_capabilities(capabilities));
  if (const Json* server_info = f.optional_value(2)) {
    JUVO_ASSIGN_OR_RETURN(response.server_info, read_server_info(*server_info));
  }
  return response;
}

Result<McpCapabilities> read_initialize_capabilities(const Json& result) {
  JUVO_ASSIGN_OR_RETURN(InitializeResponse response, read_initialize_response(result));
  return std::move(response.capabilities);
}

std::optional<McpTool> tool_from_list_entry(const Json& entry, std::string_view server_name) {
  if (!entry.is_object()) return std::nullopt;
  const Json* name = string_member(entry, "name");
  if (name == nullptr) return std::nullopt;
  std::string description;
  if (auto it = entry.find("description"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    description = it->get<std::string>();
  }
  auto schema = entry.find("inputSchema");
  return McpTool{name->get<std::string>(), std::move(description),
                 schema == entry.end() ? Json::object() : *schema, std::string(server_name)};
}

std::optional<McpResource> resource_from_list_entry(const Json& entry, std::string_view server_name) {
  if (!entry.is_object()) return std::nullopt;
  const Json* uri = string_member(entry, "uri");
  const Json* name = string_member(entry, "name");
  if (uri == nullptr || name == nullptr) return std::nullopt;
  McpResource resource{uri->get<std::string>(), name->get<std::string>(), std::nullopt, std::nullopt,
                       std::string(server_name)};
  if (const Json* d = string_member(entry, "description")) resource.description = d->get<std::string>();
  if (const Json* m = string_member(entry, "mimeType")) resource.mime_type = m->get<std::string>();
  return resource;
}

McpTool to_mcp_tool(McpToolInfo info, std::string_view server_name) {
  return McpTool{std::move(info.name), std::move(info.description), std::move(info.input_schema),
                 std::string(server_name)};
}

McpResource to_mcp_resource(McpResourceInfo info, std::string_view server_name) {
  return McpResource{std::move(info.uri), std::move(info.name), std::move(info.description),
                     std::move(info.mime_type), std::string(server_name)};
}

Json initialize_params() {
  return Json{
      {"protocolVersion", kMcpProtocolVersion},
      {"capabilities",
       {{"tools", Json::object()}, {"resources", Json::object()}, {"prompts", Json::object()}}},
      {"clientInfo", {{"name", "torvik"}, {"version", "0.1.8"}}},
  };
}

std::string capabilities_debug(const McpCapabilities& c) {
  return fmt::format("McpCapabilities {{ tools: {}, resources: {}, prompts: {} }}",
                     optional_json_debug(c.tools), optional_json_debug(c.resources),
                     optional_json_debug(c.prompts));
}

}  // namespace torvik::mcp
