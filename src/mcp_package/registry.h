#pragma once

// The catalogue of installable MCP server packages for one command: filled
// once from the package registry service (GET <base>/packages), or from a
// built-in list of three office packages when that fails for any reason, then
// listed, searched and looked up. Nothing is written to the service or kept
// on disk.

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_package/package.h"

namespace torvik::mcp_package {

// The built-in list: Excel, Word and PowerPoint packages, in that order. The
// Excel package's address is "file://" + the current directory (or "." when
// it cannot be read) + "/test-packages/excel-mcp-1.0.0.zip".
std::vector<MCPPackage> builtin_packages();

// Whether `package`'s name, description, one of its tags or one of its
// capabilities, lower-cased (full Unicode), contains `lowered_query`, which
// the caller has lower-cased the same way. The id is not searched.
bool match_package_query(const MCPPackage& package, std::string_view lowered_query);

// "404 Not Found": an HTTP status as its number and reason phrase, the form
// in which registry and download failures name it ("<unknown status code>"
// for a number without a phrase).
std::string status_text(int status);

// Thread-safe: the table is guarded by a reader-writer lock.
class PackageRegistry {
 public:
  // `base_url` is the service address the request path "/packages" is
  // appended to; `package_root` is created with its missing parents (a
  // failure is ignored).
  PackageRegistry(std::string base_url, const std::filesystem::path& package_root);

  // Fills the table from the service, or from the built-in list when the
  // request fails, times out (30 s for the whole exchange), answers a status
  // outside 200-299 or sends anything but an array of valid records. Logs
  // what happened; never fails.
  void refresh_package_list();

  // Copies of every entry, ordered by id.
  std::vector<MCPPackage> list_packages() const;
  // Copies of the entries that match `query` (lower-cased here), ordered by id.
  std::vector<MCPPackage> search_packages(std::string_view query) const;
  // The entry whose id equals `id` exactly.
  std::optional<MCPPackage> get_package(std::string_view id) const;

 private:
  Result<std::vector<MCPPackage>> fetch() const;

  std::string base_url_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, MCPPackage, std::less<>> packages_;
};

}  // namespace torvik::mcp_package
