#pragma once

// The record of one installable MCP server package as the package registry
// publishes it, and its strict JSON reading. Records are plain values: read
// once, then copied or shared read-only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::mcp_package {

// What the server runs on and which runtime packages it needs.
struct PythonRuntime {
  std::string version;                // e.g. "3.8+"; not acted on
  std::vector<std::string> packages;  // pip requirement lines
};
struct NodeJsRuntime {
  std::string version;
  std::vector<std::string> packages;  // npm package names
};
struct BinaryRuntime {
  std::string arch;
};
struct DockerRuntime {
  std::string image;
};
using RuntimeType = std::variant<PythonRuntime, NodeJsRuntime, BinaryRuntime, DockerRuntime>;

enum class Platform { Windows, Linux, MacOS, All };

struct Dependency {
  std::string name;
  std::string version;
  bool optional = false;
};

struct SystemRequirements {
  std::uint32_t min_memory_mb = 0;
  std::uint32_t min_disk_mb = 0;
  std::vector<std::string> required_commands;
};

// How a client talks to the started server.
struct TransportType {
  enum class Kind { Stdio, Http, WebSocket };
  Kind kind = Kind::Stdio;
  std::uint16_t port = 0;  // for Http and WebSocket

  bool operator==(const TransportType&) const = default;
};

struct LaunchConfig {
  std::string command_template;                 // written verbatim into the start scripts
  std::map<std::string, std::string> env_vars;  // ordered by key
  std::optional<std::string> working_dir;
  std::vector<std::string> args;
  std::optional<std::uint16_t> port;
  TransportType transport;
};

struct MCPPackage {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string author;
  RuntimeType runtime;
  std::string download_url;
  std::uint64_t size = 0;
  std::string sha256;
  std::vector<Dependency> dependencies;
  std::vector<Platform> platforms;
  std::vector<std::string> tags;
  std::vector<std::string> capabilities;
  std::uint64_t installed_size = 0;
  SystemRequirements requirements;
  LaunchConfig launch_config;
};

// Reads one package from a JSON value. Keys may come in any order, unknown
// keys are skipped, every field but `working_dir` and `port` of the launch
// configuration is required and may not be null, integers must fit their
// field, and variant names match exactly. Fails (InvalidArgument) with a
// message naming the field or variant.
Result<MCPPackage> package_from_json(const json::Json& value);

// Reads one package, or an array of packages, from JSON text (a key given
// twice in one object fails the read, as does any record that breaks the
// rules above, or anything but white space after the value).
Result<MCPPackage> parse_package(std::string_view text);
Result<std::vector<MCPPackage>> parse_package_list(std::string_view text);

// Whether `id` can name one folder: not empty, not "." or "..", and without
// "/", "\", ":" or NUL.
bool is_plain_folder_name(std::string_view id);

// Refuses an id that is no plain folder name ("Invalid package id: <id>")
// and a version holding "/", "\" or NUL ("Invalid package version:
// <version>"), both InvalidArgument, so that neither can make a path
// outside the package folders.
Status check_package_id(std::string_view id);
Status check_package_version(std::string_view version);

}  // namespace torvik::mcp_package
