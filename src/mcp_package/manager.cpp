#include "mcp_package/manager.h"

#include <fmt/format.h>

#include "display/registry.h"
#include "platform/known_folders.h"
#include "utils/log.h"

namespace torvik::mcp_package {
namespace {

constexpr std::string_view kTarget = "torvik::mcp_package::manager";

void print(std::string line) { display::display_print_line(std::move(line)); }

}  // namespace

std::filesystem::path package_root_folder() {
  auto roaming = platform::roaming_app_data_folder();
  return (roaming ? *roaming : std::filesystem::path(".")) / "torvik" / "mcp-packages";
}

PackageManager::PackageManager(std::filesystem::path package_root, std::string registry_base_url,
                               LauncherTimings timings)
    : registry_(std::move(registry_base_url), package_root),
      installer_(package_root / "installed", package_root / "downloads"),
      launcher_(package_root / "installed", timings) {}

Status PackageManager::initialize_manager() {
  log::info(kTarget, "初始化 MCP 包管理器...");
  registry_.refresh_package_list();
  auto installed = installer_.list_installed_packages();
  if (!installed) return fail(std::move(installed.error()));
  log::info(kTarget, "已安装 {} 个包", installed->size());
  log::info(kTarget, "运行中 {} 个服务器", launcher_.list_running_servers().size());
  return {};
}

Status PackageManager::install_verb(const std::string& package_id) {
  log::info(kTarget, "安装包: {}", package_id);
  auto package = registry_.get_package(package_id);
  if (!package) return failf(ErrorCode::NotFound, "包 {} 不存在", package_id);
  JUVO_TRY(check_package_compatibility(*package));
  auto installed = installer_.install_package(*package);
  if (!installed) return fail(std::move(installed.error()));
  log::info(kTarget, "✅ 包 {} 安装成功", package_id);
  return {};
}

Status PackageManager::uninstall_verb(const std::string& package_id) {
  log::info(kTarget, "卸载包: {}", package_id);
  if (auto stopped = launcher_.stop_server(package_id); !stopped) {
    log::debug(kTarget, "停止服务器失败（可能未运行）: {}", stopped.error().to_string());
  }
  JUVO_TRY(installer_.uninstall_package(package_id));
  log::info(kTarget, "✅ 包 {} 卸载成功", package_id);
  return {};
}

Status PackageManager::run_verb(const McpCommand& command) {
  struct Verbs {
    PackageManager& m;

    Status operator()(const McpList&) {
      print("📦 Available MCP packages:");
      for (const MCPPackage& package : m.registry_.list_packages()) {
        print(fmt::format("  - {}: {}", package.id, package.name));
        print(fmt::format("    Description: {}", package.description));
        print(fmt::format("    Version: {}", package.version));
      }
      return {};
    }
    Status operator()(const McpSearch& verb) {
      print(fmt::format("🔍 Searching for: {}", verb.query));
      const auto found = m.registry_.search_packages(verb.query);
      if (found.empty()) print("No packages found");
      for (const MCPPackage& package : found) {
        print(fmt::format("  - {}: {}", package.id, package.name));
        print(fmt::format("    Description: {}", package.description));
      }
      return {};
    }
    Status operator()(const McpInstall& verb) {
      print(fmt::format("📥 Installing package: {}", verb.package_id));
      JUVO_TRY(m.install_verb(verb.package_id));
      print("✅ Package installed successfully");
      return {};
    }
    Status operator()(const McpUninstall& verb) {
      print(fmt::format("🗑\uFE0F Uninstalling package: {}", verb.package_id));
      JUVO_TRY(m.uninstall_verb(verb.package_id));
      print("✅ Package uninstalled successfully");
      return {};
    }
    Status operator()(const McpStart& verb) {
      print(fmt::format("▶\uFE0F Starting MCP server: {}", verb.package_id));
      JUVO_TRY(m.launcher_.start_server(verb.package_id));
      print("✅ Server started");
      return {};
    }
    Status operator()(const McpStop& verb) {
      print(fmt::format("⏹\uFE0F Stopping MCP server: {}", verb.package_id));
      JUVO_TRY(m.launcher_.stop_server(verb.package_id));
      print("✅ Server stopped");
      return {};
    }
    Status operator()(const McpStatus&) {
      print("📊 MCP server status:");
      const auto running = m.launcher_.list_running_servers();
      if (running.empty()) {
        print("No servers running");
        return {};
      }
      print("Running servers:");
      for (const std::string& id : running) {
        if (auto status = m.launcher_.get_server_status(id)) {
          print(fmt::format("  - {}: {}", id, status->debug_text()));
        }
      }
      return {};
    }
  };
  return std::visit(Verbs{*this}, command);
}

Status handle_mcp_command(const McpCommand& command) {
  PackageManager manager;
  JUVO_TRY(manager.initialize_manager());
  return manager.run_verb(command);
}

}  // namespace torvik::mcp_package
