#include "mcp/server_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "utils/text.h"

namespace torvik::mcp {

using json::Json;

namespace {

const Json* member_of_type(const Json& object, std::string_view key, Json::value_t type) {
  auto it = object.find(key);
  if (it == object.end() || it->type() != type) return nullptr;
  return &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member_of_type(object, key, Json::value_t::string);
  if (v == nullptr) return std::nullopt;
  return v->get<std::string>();
}

std::vector<std::string> text_list(const Json& object, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member_of_type(object, key, Json::value_t::array);
  if (v == nullptr) return out;
  for (const Json& element : *v) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> text_map(const Json& object, std::string_view key) {
  std::map<std::string, std::string> out;
  const Json* v = member_of_type(object, key, Json::value_t::object);
  if (v == nullptr) return out;
  for (const auto& [name, value] : v->items()) {
    if (value.is_string()) out.emplace(name, value.get<std::string>());
  }
  return out;
}

std::optional<std::uint64_t> non_negative_integer(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool is_http_type(std::string_view lower_type) {
  return lower_type == "streamable-http" || lower_type == "streamablehttp" || lower_type == "sse";
}

}  // namespace

std::string server_name_from_key(std::string_view key) {
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

bool server_disabled(const Json& server) {
  const Json* v = member_of_type(server, "disabled", Json::value_t::boolean);
  return v != nullptr && v->get<bool>();
}

Result<McpServerConfig> parse_server_config(std::string_view key, const Json& server) {
  McpServerConfig config;
  config.name = server_name_from_key(key);
  config.description = "MCP Server: " + std::string(key);
  const std::optional<std::string> type = server.is_object() ? text_member(server, "type") : std::nullopt;
  const Json& object = server.is_object() ? server : Json::object();
  if (type && is_http_type(text::ascii_lower(*type))) {
    std::optional<std::string> url = text_member(object, "url");
    if (!url) return fail(ErrorCode::InvalidArgument, "HTTP服务器缺少URL配置");
    config.transport = McpHttpTransport{std::move(*url), text_map(object, "headers"), text_map(object, "env"),
                                        text_list(object, "allowedPaths"), text_list(object, "autoApprove")};
    return config;
  }
  McpStdioTransport stdio;
  if (auto command = text_member(object, "command")) stdio.command = std::move(*command);
  stdio.args = text_list(object, "args");
  if (type) {
    stdio.env = text_map(object, "env");
    stdio.timeout = non_negative_integer(object, "timeout");
    stdio.auto_approve = text_list(object, "autoApprove");
    stdio.always_allow = text_list(object, "alwaysAllow");
  }
  config.transport = std::move(stdio);
  return config;
}

std::vector<std::pair<std::string, Json>> configured_servers(const Json& file) {
  std::vector<std::pair<std::string, Json>> out;
  if (!file.is_object()) return out;
  const Json* servers = member_of_type(file, "mcpServers", Json::value_t::object);
  if (servers == nullptr) return out;
  // nlohmann::json keeps object members sorted by key, byte by byte.
  for (const auto& [key, value] : servers->items()) out.emplace_back(key, value);
  return out;
}

Result<std::string> read_mcp_servers_content(platform::File& file, const std::filesystem::path& path) {
  JUVO_ASSIGN_OR_RETURN(platform::BoundedContent content,
                        platform::read_bounded(file, kMaxMcpServersFileBytes));
  if (!content.text) {
    return failf(ErrorCode::Refused, "MCP服务器配置文件 {} 过大 ({} 字节，上限 {} 字节)，未读取",
                 path.string(), content.size, kMaxMcpServersFileBytes);
  }
  return std::move(*content.text);
}

Result<Json> read_mcp_servers_file(const std::filesystem::path& path) {
  auto cannot_read = [&](Error error) { return fail(std::move(error).context("无法读取MCP服务器配置文件")); };
  auto opened = platform::File::open_read(path);
  if (!opened) {
    const int os_errno = opened.error().os_errno();
    if (os_errno == 0) return cannot_read(std::move(opened).error().context(path.string()));
    return cannot_read(Error::from_errno(os_errno, path.string() + ": " + std::strerror(os_errno)));
  }
  auto text = read_mcp_servers_content(*opened, path);
  if (!text) return cannot_read(std::move(text).error());
  return parse_mcp_servers_text(*text);
}

Result<Json> parse_mcp_servers_text(std::string_view text) {
  if (!text::is_valid_utf8(text)) {
    return fail(Error(ErrorCode::InvalidArgument, "stream did not contain valid UTF-8")
                    .context("无法读取MCP服务器配置文件"));
  }
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error().context("无法解析MCP服务器配置文件"));
  return std::move(*parsed);
}

std::string expand_env_value(std::string_view value, const std::map<std::string, std::string>& environment) {
  if (value.size() < 3 || !value.starts_with("${") || !value.ends_with("}")) return std::string(value);
  auto it = environment.find(std::string(value.substr(2, value.size() - 3)));
  return it == environment.end() ? std::string(value) : it->second;
}

std::vector<std::string> stdio_server_environment(const McpStdioTransport& config,
                                                  const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> merged = environment;
  for (const auto& [name, value] : config.env) merged[name] = expand_env_value(value, environment);
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace torvik::mcp
