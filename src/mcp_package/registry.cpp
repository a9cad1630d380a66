#include "mcp_package/registry.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "utils/http_client.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::mcp_package {

namespace {

constexpr std::string_view kTarget = "torvik::mcp_package::registry";
constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string current_directory_text() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec || cwd.empty()) return ".";
  return cwd.string();
}

MCPPackage office_package(std::string id, std::string name, std::string description, std::string url,
                          std::uint64_t size, std::string sha256, std::vector<std::string> packages,
                          std::vector<std::string> tags, std::vector<std::string> capabilities,
                          std::uint64_t installed_size, SystemRequirements requirements,
                          std::string command) {
  MCPPackage p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.description = std::move(description);
  p.version = "1.0.0";
  p.author = "MCP Community";
  p.runtime = PythonRuntime{"3.8+", std::move(packages)};
  p.download_url = std::move(url);
  p.size = size;
  p.sha256 = std::move(sha256);
  p.platforms = {Platform::All};
  p.tags = std::move(tags);
  p.capabilities = std::move(capabilities);
  p.installed_size = installed_size;
  p.requirements = std::move(requirements);
  p.launch_config.command_template = std::move(command);
  return p;
}

}  // namespace

std::vector<MCPPackage> builtin_packages() {
  constexpr std::string_view kReleases =
      "https://github.com/modelcontextprotocol/servers/releases/download/v1.0.0/";
  std::vector<MCPPackage> out;
  out.push_back(office_package(
      "excel-mcp", "Excel MCP", "Excel spreadsheet operations with charts and tables",
      "file://" + current_directory_text() + "/test-packages/excel-mcp-1.0.0.zip", 5242880, "abc123...",
      {"openpyxl", "pandas", "mcp"}, {"excel", "spreadsheet", "office"}, {"spreadsheet", "chart", "table"},
      20971520, SystemRequirements{256, 100, {"python"}}, "python excel_mcp_server.py"));
  out.push_back(office_package("word-mcp", "Word MCP", "Microsoft Word document operations",
                               std::string(kReleases) + "word-mcp-1.0.0.zip", 2097152, "def456...",
                               {"python-docx", "mcp"}, {"word", "document", "office"},
                               {"document", "format", "table"}, 10485760,
                               SystemRequirements{128, 50, {"node", "npm"}}, "python word_mcp_server.py"));
  out.push_back(office_package(
      "powerpoint-mcp", "PowerPoint MCP", "Microsoft PowerPoint presentation operations",
      std::string(kReleases) + "powerpoint-mcp-1.0.0.zip", 3145728, "ghi789...", {"python-pptx", "mcp"},
      {"powerpoint", "presentation", "office"}, {"slides", "charts", "animation"}, 15728640,
      SystemRequirements{256, 100, {"node", "npm"}}, "python ppt_mcp_server.py"));
  return out;
}

std::string status_text(int status) {
  std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

bool match_package_query(const MCPPackage& package, std::string_view lowered_query) {
  auto matches = [&](std::string_view text) {
    return text::to_lower(text).find(lowered_query) != std::string::npos;
  };
  if (matches(package.name) || matches(package.description)) return true;
  for (const auto& tag : package.tags) {
    if (matches(tag)) return true;
  }
  for (const auto& capability : package.capabilities) {
    if (matches(capability)) return true;
  }
  return false;
}

PackageRegistry::PackageRegistry(std::string base_url, const std::filesystem::path& package_root)
    : base_url_(std::move(base_url)) {
  std::error_code ec;
  std::filesystem::create_directories(package_root, ec);
}

Result<std::vector<MCPPackage>> PackageRegistry::fetch() const {
  http::Request request;
  request.url = base_url_ + "/packages";
  request.follow_redirects = true;
  request.timeout = kRequestTimeout;
  auto response = http::perform(request);
  if (!response) return fail(response.error().to_error());
  if (response->status < 200 || response->status > 299) {
    return failf(ErrorCode::Unavailable, "Failed to fetch packages: {}", status_text(response->status));
  }
  return parse_package_list(response->body);
}

void PackageRegistry::refresh_package_list() {
  log::info(kTarget, "刷新 MCP 包列表...");
  auto fetched = fetch();
  if (fetched) {
    std::unique_lock lock(mutex_);
    packages_.clear();
    for (auto& package : *fetched) {
      std::string id = package.id;
      packages_.insert_or_assign(std::move(id), std::move(package));
    }
    log::info(kTarget, "成功获取 {} 个包", packages_.size());
    return;
  }
  log::warn(kTarget, "无法连接到远程注册中心: {}", fetched.error().to_string());
  log::info(kTarget, "使用内置包列表");
  auto builtin = builtin_packages();
  std::unique_lock lock(mutex_);
  for (auto& package : builtin) {
    std::string id = package.id;
    packages_.insert_or_assign(std::move(id), std::move(package));
  }
}

std::vector<MCPPackage> PackageRegistry::list_packages() const {
  std::shared_lock lock(mutex_);
  std::vector<MCPPackage> out;
  out.reserve(packages_.size());
  for (const auto& [id, package] : packages_) out.push_back(package);
  return out;
}

std::vector<MCPPackage> PackageRegistry::search_packages(std::string_view query) const {
  std::string lowered = text::to_lower(query);
  std::shared_lock lock(mutex_);
  std::vector<MCPPackage> out;
  for (const auto& [id, package] : packages_) {
    if (match_package_query(package, lowered)) out.push_back(package);
  }
  return out;
}

std::optional<MCPPackage> PackageRegistry::get_package(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = packages_.find(id);
  if (it == packages_.end()) return std::nullopt;
  return it->second;
}

}  // namespace torvik::mcp_package
