#include "agents/agent_definitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include "config/paths.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/yaml.h"

namespace torvik::agents {
namespace {

constexpr std::string_view kCustomAgentLogTarget = "torvik::core::agents::custom_agent";
constexpr std::string_view kDefaultAgentFile = "default-agent.md";

using yaml::Node;

Status type_error(std::string_view key, std::string_view expected) {
  return failf(ErrorCode::InvalidArgument, "字段 `{}` 必须是{}", key, expected);
}

Result<std::string> read_text(const Node& node, std::string_view key) {
  if (node.kind != Node::Kind::Scalar) return std::unexpected(type_error(key, "文本").error());
  return node.scalar;
}

Result<bool> read_bool(const Node& node, std::string_view key) {
  if (auto value = yaml::as_bool(node)) return *value;
  return std::unexpected(type_error(key, "布尔值").error());
}

Result<std::vector<std::string>> read_texts(const Node& node, std::string_view key) {
  if (node.kind != Node::Kind::Sequence) return std::unexpected(type_error(key, "文本列表").error());
  std::vector<std::string> out;
  for (const auto& item : node.items) {
    if (item.kind != Node::Kind::Scalar) return std::unexpected(type_error(key, "文本列表").error());
    out.push_back(item.scalar);
  }
  return out;
}

Result<CustomAgentConfig> read_front_matter(const std::string& text) {
  JUVO_ASSIGN_OR_RETURN(const Node root, yaml::load(text));
  if (root.kind != Node::Kind::Mapping)
    return fail(ErrorCode::InvalidArgument, "front matter 必须是 YAML 映射");
  JUVO_ASSIGN_OR_RETURN(const auto entries, yaml::mapping_entries(root));
  CustomAgentConfig config;
  bool has_name = false;
  bool has_description = false;
  for (const auto& [key, value] : entries) {
    if (key == "name") {
      has_name = true;
      JUVO_ASSIGN_OR_RETURN(config.name, read_text(value, key));
    } else if (key == "description") {
      has_description = true;
      JUVO_ASSIGN_OR_RETURN(config.description, read_text(value, key));
    } else if (key == "enabled") {
      JUVO_ASSIGN_OR_RETURN(config.enabled, read_bool(value, key));
    } else if (key == "tools") {
      if (value.kind == Node::Kind::Null) {
        config.tools.reset();
      } else {
        JUVO_ASSIGN_OR_RETURN(config.tools, read_texts(value, key));
      }
    } else if (key == "max_iterations") {
      const auto n = yaml::as_unsigned(value);
      if (!n || *n > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(type_error(key, "0 到 4294967295 的整数").error());
      }
      config.max_iterations = static_cast<std::uint32_t>(*n);
    } else if (key == "confidence_threshold") {
      const auto x = yaml::as_number(value);
      if (!x) return std::unexpected(type_error(key, "数字").error());
      config.confidence_threshold = static_cast<float>(*x);
    } else if (key == "suitable_for") {
      JUVO_ASSIGN_OR_RETURN(config.suitable_for, read_texts(value, key));
    } else if (key == "pattern_mapping") {
      if (value.kind != Node::Kind::Mapping)
        return std::unexpected(type_error(key, "文本到文本的映射").error());
      JUVO_ASSIGN_OR_RETURN(const auto items, yaml::mapping_entries(value));
      for (const auto& [k, v] : items) JUVO_TRY(read_text(v, "pattern_mapping." + k));
    } else if (key == "stream_enabled") {
      JUVO_ASSIGN_OR_RETURN(config.stream_enabled, read_bool(value, key));
    } else if (key == "use_native_function_calling") {
      JUVO_ASSIGN_OR_RETURN(config.use_native_function_calling, read_bool(value, key));
    }
  }
  if (!has_name) return fail(ErrorCode::InvalidArgument, "缺少字段 `name`");
  if (!has_description) return fail(ErrorCode::InvalidArgument, "缺少字段 `description`");
  return config;
}

// Reads every "*.md" regular file of `folder`, in listing order.
Result<std::vector<CustomAgentConfig>> load_user_files(const std::filesystem::path& folder) {
  std::vector<CustomAgentConfig> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(Error::from_errno(ec.value(), ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::from_errno(ec.value(), ec.message()));
    const auto& path = it->path();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || path.extension() != ".md") continue;
    auto parsed = [&]() -> Result<CustomAgentConfig> {
      std::ifstream in(path, std::ios::binary);
      if (!in) return fail(ErrorCode::Io, "无法读取文件");
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text::is_valid_utf8(bytes)) return fail(ErrorCode::InvalidArgument, "文件不是有效的 UTF-8 文本");
      return parse_agent_markdown(bytes);
    }();
    if (!parsed) {
      log::warn(kCustomAgentLogTarget, "解析文件失败 {}: {}", path.string(), parsed.error().to_string());
      continue;
    }
    log::info(kCustomAgentLogTarget, "加载自定义Agent: {} 从 {}", parsed->name, path.string());
    out.push_back(std::move(*parsed));
  }
  if (ec) return std::unexpected(Error::from_errno(ec.value(), ec.message()));
  return out;
}

}  // namespace

Result<CustomAgentConfig> parse_agent_markdown(std::string_view text) {
  auto parts = yaml::split_front_matter(text);
  if (!parts) return fail(ErrorCode::InvalidArgument, "文件格式错误：缺少YAML Front Matter");
  auto config = read_front_matter(parts->front_matter);
  if (!config) return failf(ErrorCode::InvalidArgument, "YAML解析失败: {}", config.error().message());
  config->system_prompt = std::move(parts->body);
  return config;
}

std::string_view builtin_default_agent_markdown() {
  for (const auto& file : embedded_agent_files()) {
    if (file.path == kDefaultAgentFile) return file.bytes;
  }
  return {};
}

std::vector<CustomAgentConfig> load_agent_definitions(const std::optional<std::filesystem::path>& folder) {
  log::info(kCustomAgentLogTarget, "首次加载自定义Agent配置");
  std::vector<CustomAgentConfig> list;
  if (auto builtin = parse_agent_markdown(builtin_default_agent_markdown())) {
    log::info(kCustomAgentLogTarget, "加载内置默认Agent: {}", builtin->name);
    list.push_back(std::move(*builtin));
  } else {
    log::warn(kCustomAgentLogTarget, "解析内置默认Agent失败: {}", builtin.error().to_string());
  }
  if (!folder) return list;
  std::error_code ec;
  if (!std::filesystem::exists(*folder, ec)) {
    log::info(kCustomAgentLogTarget, "自定义Agent配置文件夹不存在: {}，仅使用内置默认Agent",
              folder->string());
    return list;
  }
  auto user = load_user_files(*folder);
  if (!user) {
    log::warn(kCustomAgentLogTarget, "从用户配置文件夹加载Agent失败: {}", user.error().to_string());
    return list;
  }
  for (auto& definition : *user) {
    auto same =
        std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == definition.name; });
    if (same != list.end()) {
      log::info(kCustomAgentLogTarget, "用户配置Agent '{}' 覆盖默认Agent", definition.name);
      *same = std::move(definition);
    } else {
      list.push_back(std::move(definition));
    }
  }
  return list;
}

std::vector<CustomAgentConfig> load_agent_definitions() {
  auto base = config::base_dir();
  if (!base) return load_agent_definitions(std::nullopt);
  return load_agent_definitions(*base / "custom_agents");
}

}  // namespace torvik::agents
