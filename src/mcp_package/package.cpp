#include "mcp_package/package.h"

#include <utility>

#include <fmt/format.h>

namespace torvik::mcp_package {

namespace {

using json::Json;

Result<const Json*> field(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  return &*it;
}

Status expect_object(const Json& value, std::string_view what) {
  if (!value.is_object()) return failf(ErrorCode::InvalidArgument, "{}: expected an object", what);
  return {};
}

Result<std::vector<std::string>> get_strings(const Json& obj, std::string_view key) {
  JUVO_ASSIGN_OR_RETURN(const Json* v, field(obj, key));
  if (!v->is_array())
    return failf(ErrorCode::InvalidArgument, "field \"{}\": expected an array of strings", key);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return failf(ErrorCode::InvalidArgument, "field \"{}\": expected an array of strings", key);
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::uint16_t> get_port(const Json& obj, std::string_view key) {
  JUVO_ASSIGN_OR_RETURN(auto port, json::get_uint(obj, key, UINT16_MAX));
  return static_cast<std::uint16_t>(port);
}

Result<std::uint32_t> get_u32(const Json& obj, std::string_view key) {
  JUVO_ASSIGN_OR_RETURN(auto n, json::get_uint(obj, key, UINT32_MAX));
  return static_cast<std::uint32_t>(n);
}

std::unexpected<Error> unknown_variant(std::string_view name, std::string_view expected) {
  return failf(ErrorCode::InvalidArgument, "unknown variant `{}`, expected {}", name, expected);
}

// An object with exactly one key, the variant name; its value is returned.
Result<std::pair<std::string, const Json*>> single_key(const Json& value, std::string_view what,
                                                       std::string_view expected) {
  if (!value.is_object() || value.size() != 1) {
    return failf(ErrorCode::InvalidArgument, "field \"{}\": expected an object with one key, one of {}", what,
                 expected);
  }
  auto it = value.begin();
  return std::pair<std::string, const Json*>(it.key(), &it.value());
}

Result<RuntimeType> read_runtime(const Json& value) {
  static constexpr std::string_view kExpected = "`Python`, `NodeJS`, `Binary` or `Docker`";
  JUVO_ASSIGN_OR_RETURN(auto variant, single_key(value, "runtime", kExpected));
  const auto& [name, body] = variant;
  if (name == "Python" || name == "NodeJS") {
    JUVO_TRY(expect_object(*body, name));
    JUVO_ASSIGN_OR_RETURN(auto version, json::get_string(*body, "version"));
    JUVO_ASSIGN_OR_RETURN(auto packages, get_strings(*body, "packages"));
    if (name == "Python") return RuntimeType(PythonRuntime{std::move(version), std::move(packages)});
    return RuntimeType(NodeJsRuntime{std::move(version), std::move(packages)});
  }
  if (name == "Binary") {
    JUVO_TRY(expect_object(*body, name));
    JUVO_ASSIGN_OR_RETURN(auto arch, json::get_string(*body, "arch"));
    return RuntimeType(BinaryRuntime{std::move(arch)});
  }
  if (name == "Docker") {
    JUVO_TRY(expect_object(*body, name));
    JUVO_ASSIGN_OR_RETURN(auto image, json::get_string(*body, "image"));
    return RuntimeType(DockerRuntime{std::move(image)});
  }
  return unknown_variant(name, kExpected);
}

Result<Platform> read_platform(const Json& value) {
  static constexpr std::string_view kExpected = "`Windows`, `Linux`, `MacOS` or `All`";
  if (!value.is_string())
    return failf(ErrorCode::InvalidArgument, "field \"platforms\": expected one of {}", kExpected);
  const auto& name = value.get_ref<const std::string&>();
  if (name == "Windows") return Platform::Windows;
  if (name == "Linux") return Platform::Linux;
  if (name == "MacOS") return Platform::MacOS;
  if (name == "All") return Platform::All;
  return unknown_variant(name, kExpected);
}

Result<TransportType> read_transport(const Json& value) {
  static constexpr std::string_view kExpected = "`Stdio`, `Http` or `WebSocket`";
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (name == "Stdio") return TransportType{};
    if (name == "Http" || name == "WebSocket") {
      return failf(ErrorCode::InvalidArgument, "variant `{}` needs its field \"port\"", name);
    }
    return unknown_variant(name, kExpected);
  }
  JUVO_ASSIGN_OR_RETURN(auto variant, single_key(value, "transport", kExpected));
  const auto& [name, body] = variant;
  TransportType out;
  if (name == "Http") {
    out.kind = TransportType::Kind::Http;
  } else if (name == "WebSocket") {
    out.kind = TransportType::Kind::WebSocket;
  } else if (name == "Stdio") {
    // The variant without fields is written as a plain string only.
    return failf(ErrorCode::InvalidArgument, "variant `Stdio` is written as the string \"Stdio\"");
  } else {
    return unknown_variant(name, kExpected);
  }
  JUVO_TRY(expect_object(*body, name));
  JUVO_ASSIGN_OR_RETURN(out.port, get_port(*body, "port"));
  return out;
}

Result<Dependency> read_dependency(const Json& value) {
  JUVO_TRY(expect_object(value, "dependencies"));
  Dependency out;
  JUVO_ASSIGN_OR_RETURN(out.name, json::get_string(value, "name"));
  JUVO_ASSIGN_OR_RETURN(out.version, json::get_string(value, "version"));
  JUVO_ASSIGN_OR_RETURN(out.optional, json::get_bool(value, "optional"));
  return out;
}

Result<SystemRequirements> read_requirements(const Json& value) {
  JUVO_TRY(expect_object(value, "requirements"));
  SystemRequirements out;
  JUVO_ASSIGN_OR_RETURN(out.min_memory_mb, get_u32(value, "min_memory_mb"));
  JUVO_ASSIGN_OR_RETURN(out.min_disk_mb, get_u32(value, "min_disk_mb"));
  JUVO_ASSIGN_OR_RETURN(out.required_commands, get_strings(value, "required_commands"));
  return out;
}

Result<LaunchConfig> read_launch_config(const Json& value) {
  JUVO_TRY(expect_object(value, "launch_config"));
  LaunchConfig out;
  JUVO_ASSIGN_OR_RETURN(out.command_template, json::get_string(value, "command_template"));
  JUVO_ASSIGN_OR_RETURN(const Json* env, field(value, "env_vars"));
  if (!env->is_object()) {
    return fail(ErrorCode::InvalidArgument, "field \"env_vars\": expected an object of strings");
  }
  for (auto it = env->begin(); it != env->end(); ++it) {
    if (!it.value().is_string()) {
      return failf(ErrorCode::InvalidArgument, "field \"env_vars\": the value of \"{}\" is not a string",
                   it.key());
    }
    out.env_vars.emplace(it.key(), it.value().get<std::string>());
  }
  JUVO_ASSIGN_OR_RETURN(out.working_dir, json::get_optional_string(value, "working_dir"));
  JUVO_ASSIGN_OR_RETURN(out.args, get_strings(value, "args"));
  if (auto it = value.find("port"); it != value.end() && !it->is_null()) {
    JUVO_ASSIGN_OR_RETURN(out.port, get_port(value, "port"));
  }
  JUVO_ASSIGN_OR_RETURN(const Json* transport, field(value, "transport"));
  JUVO_ASSIGN_OR_RETURN(out.transport, read_transport(*transport));
  return out;
}

template <class T, class Read>
Result<std::vector<T>> read_array(const Json& obj, std::string_view key, Read read) {
  JUVO_ASSIGN_OR_RETURN(const Json* v, field(obj, key));
  if (!v->is_array()) return failf(ErrorCode::InvalidArgument, "field \"{}\": expected an array", key);
  std::vector<T> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    JUVO_ASSIGN_OR_RETURN(auto element, read(item));
    out.push_back(std::move(element));
  }
  return out;
}

}  // namespace

Result<MCPPackage> package_from_json(const Json& value) {
  JUVO_TRY(expect_object(value, "package"));
  MCPPackage out;
  JUVO_ASSIGN_OR_RETURN(out.id, json::get_string(value, "id"));
  JUVO_ASSIGN_OR_RETURN(out.name, json::get_string(value, "name"));
  JUVO_ASSIGN_OR_RETURN(out.description, json::get_string(value, "description"));
  JUVO_ASSIGN_OR_RETURN(out.version, json::get_string(value, "version"));
  JUVO_ASSIGN_OR_RETURN(out.author, json::get_string(value, "author"));
  JUVO_ASSIGN_OR_RETURN(const Json* runtime, field(value, "runtime"));
  JUVO_ASSIGN_OR_RETURN(out.runtime, read_runtime(*runtime));
  JUVO_ASSIGN_OR_RETURN(out.download_url, json::get_string(value, "download_url"));
  JUVO_ASSIGN_OR_RETURN(out.size, json::get_uint(value, "size"));
  JUVO_ASSIGN_OR_RETURN(out.sha256, json::get_string(value, "sha256"));
  JUVO_ASSIGN_OR_RETURN(out.dependencies, read_array<Dependency>(value, "dependencies", read_dependency));
  JUVO_ASSIGN_OR_RETURN(out.platforms, read_array<Platform>(value, "platforms", read_platform));
  JUVO_ASSIGN_OR_RETURN(out.tags, get_strings(value, "tags"));
  JUVO_ASSIGN_OR_RETURN(out.capabilities, get_strings(value, "capabilities"));
  JUVO_ASSIGN_OR_RETURN(out.installed_size, json::get_uint(value, "installed_size"));
  JUVO_ASSIGN_OR_RETURN(const Json* requirements, field(value, "requirements"));
  JUVO_ASSIGN_OR_RETURN(out.requirements, read_requirements(*requirements));
  JUVO_ASSIGN_OR_RETURN(const Json* launch, field(value, "launch_config"));
  JUVO_ASSIGN_OR_RETURN(out.launch_config, read_launch_config(*launch));
  return out;
}

Result<MCPPackage> parse_package(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
  return package_from_json(value);
}

Result<std::vector<MCPPackage>> parse_package_list(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(auto value, json::parse_strict(text));
  if (!value.is_array()) return fail(ErrorCode::InvalidArgument, "expected an array of packages");
  std::vector<MCPPackage> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    JUVO_ASSIGN_OR_RETURN(auto package, package_from_json(item));
    out.push_back(std::move(package));
  }
  return out;
}

bool is_plain_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Status check_package_id(std::string_view id) {
  if (!is_plain_folder_name(id)) return failf(ErrorCode::InvalidArgument, "Invalid package id: {}", id);
  return {};
}

Status check_package_version(std::string_view version) {
  if (version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return failf(ErrorCode::InvalidArgument, "Invalid package version: {}", version);
  }
  return {};
}

}  // namespace torvik::mcp_package
