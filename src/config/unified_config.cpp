#include "config/unified_config.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/text_file.h"
#include "display/registry.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/toml.h"

namespace torvik::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "torvik::core::unified_config_manager";

using json::Json;

Result<const Json*> section(const Json& root, std::string_view key) {
  auto it = root.find(key);
  if (it == root.end()) return failf(ErrorCode::InvalidArgument, "missing field `{}`", key);
  if (!it->is_object()) return failf(ErrorCode::InvalidArgument, "field `{}` must be an object", key);
  return &*it;
}

Result<float> get_float(const Json& obj, std::string_view key) {
  JUVO_ASSIGN_OR_RETURN(const double v, json::get_number(obj, key));
  return static_cast<float>(v);
}

Result<std::vector<std::string>> get_string_list(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  if (!it->is_array())
    return failf(ErrorCode::InvalidArgument, "field \"{}\" must be an array of strings", key);
  std::vector<std::string> out;
  for (const Json& item : *it) {
    if (!item.is_string())
      return failf(ErrorCode::InvalidArgument, "field \"{}\" must be an array of strings", key);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::map<std::string, nlohmann::json>> get_json_map(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf(ErrorCode::InvalidArgument, "missing field \"{}\"", key);
  if (!it->is_object()) return failf(ErrorCode::InvalidArgument, "field \"{}\" must be an object", key);
  std::map<std::string, nlohmann::json> out;
  for (auto& [k, v] : it->items()) out.emplace(k, v);
  return out;
}

Result<RealLLMConfig> decode_llm(const Json& o) {
  RealLLMConfig c;
  JUVO_ASSIGN_OR_RETURN(c.provider, json::get_string(o, "provider"));
  JUVO_ASSIGN_OR_RETURN(c.api_key, json::get_string(o, "api_key"));
  JUVO_ASSIGN_OR_RETURN(c.base_url, json::get_string(o, "base_url"));
  JUVO_ASSIGN_OR_RETURN(c.model, json::get_string(o, "model"));
  JUVO_ASSIGN_OR_RETURN(c.temperature, get_float(o, "temperature"));
  JUVO_ASSIGN_OR_RETURN(c.max_tokens,
                        json::get_uint(o, "max_tokens", std::numeric_limits<std::uint32_t>::max()));
  std::uint64_t timeout_secs = 0;
  JUVO_ASSIGN_OR_RETURN(
      timeout_secs,
      json::get_uint(o, "timeout",
                     static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000)));
  c.timeout = std::chrono::seconds(timeout_secs);
  JUVO_ASSIGN_OR_RETURN(c.multimodal_model, json::get_optional_string(o, "multimodal_model"));
  JUVO_ASSIGN_OR_RETURN(c.spki_sha256, json::get_optional_string(o, "spki_sha256"));
  return c;
}

Result<ToolsConfig> decode_tools(const Json& o) {
  ToolsConfig c;
  JUVO_ASSIGN_OR_RETURN(c.execution_timeout, json::get_uint(o, "execution_timeout"));
  JUVO_ASSIGN_OR_RETURN(c.enable_parallel_execution, json::get_bool(o, "enable_parallel_execution"));
  JUVO_ASSIGN_OR_RETURN(c.max_parallel_tools, json::get_uint(o, "max_parallel_tools"));
  JUVO_ASSIGN_OR_RETURN(c.blacklisted_tools, get_string_list(o, "blacklisted_tools"));
  JUVO_ASSIGN_OR_RETURN(c.tool_configs, get_json_map(o, "tool_configs"));
  return c;
}

Result<AgentConfig> decode_agents(const Json& o) {
  AgentConfig c;
  JUVO_ASSIGN_OR_RETURN(c.default_pattern, json::get_string(o, "default_pattern"));
  JUVO_ASSIGN_OR_RETURN(c.max_iterations,
                        json::get_uint(o, "max_iterations", std::numeric_limits<std::uint32_t>::max()));
  JUVO_ASSIGN_OR_RETURN(c.enable_context_compression, json::get_bool(o, "enable_context_compression"));
  JUVO_ASSIGN_OR_RETURN(c.compression_mode, json::get_string(o, "compression_mode"));
  JUVO_ASSIGN_OR_RETURN(c.max_context_length, json::get_uint(o, "max_context_length"));
  JUVO_ASSIGN_OR_RETURN(c.agent_timeout, json::get_uint(o, "agent_timeout"));
  return c;
}

Result<SystemConfig> decode_system(const Json& o) {
  SystemConfig c;
  JUVO_ASSIGN_OR_RETURN(c.working_dir, json::get_string(o, "working_dir"));
  JUVO_ASSIGN_OR_RETURN(c.log_level, json::get_string(o, "log_level"));
  JUVO_ASSIGN_OR_RETURN(c.debug_mode, json::get_bool(o, "debug_mode"));
  JUVO_ASSIGN_OR_RETURN(c.temp_dir, json::get_string(o, "temp_dir"));
  JUVO_ASSIGN_OR_RETURN(c.backup_dir, json::get_string(o, "backup_dir"));
  return c;
}

// Sections are checked in key order, so a file missing several names the
// first missing one.
Result<UnifiedConfig> decode(const Json& root) {
  if (!root.is_object()) return fail(ErrorCode::InvalidArgument, "the configuration must be a JSON object");
  UnifiedConfig c;
  const Json* s = nullptr;
  JUVO_ASSIGN_OR_RETURN(s, section(root, "llm"));
  JUVO_ASSIGN_OR_RETURN(c.llm, context(decode_llm(*s), "llm"));
  JUVO_ASSIGN_OR_RETURN(s, section(root, "tools"));
  JUVO_ASSIGN_OR_RETURN(c.tools, context(decode_tools(*s), "tools"));
  JUVO_ASSIGN_OR_RETURN(s, section(root, "agents"));
  JUVO_ASSIGN_OR_RETURN(c.agents, context(decode_agents(*s), "agents"));
  JUVO_ASSIGN_OR_RETURN(s, section(root, "system"));
  JUVO_ASSIGN_OR_RETURN(c.system, context(decode_system(*s), "system"));
  return c;
}

// A file that does not parse or decode is a bad value: InvalidArgument. The
// shared JSON readers' errors without a kind of their own get that one; the
// message and the context lines ("agents") stay.
Error as_invalid_argument(Error e) {
  if (!e.is(ErrorCode::Other)) return e;
  return std::move(e).with_code(ErrorCode::InvalidArgument);
}

Result<UnifiedConfig> decode_document(Result<Json> root) {
  if (!root) return fail(as_invalid_argument(std::move(root).error()));
  auto c = decode(*root);
  if (!c) return fail(as_invalid_argument(std::move(c).error()));
  return c;
}

}  // namespace

std::string debug_string(const RealLLMConfig& c) {
  DebugStruct d("RealLLMConfig");
  d.field("provider", debug_text(c.provider));
  d.field("api_key", debug_secret(c.api_key));
  d.field("base_url", debug_text(c.base_url));
  d.field("model", debug_text(c.model));
  d.field("temperature", fmt::to_string(c.temperature));
  d.field("max_tokens", fmt::to_string(c.max_tokens));
  d.field("timeout", fmt::format("{}ns", c.timeout.count()));
  d.field("multimodal_model", debug_optional_text(c.multimodal_model));
  d.field("spki_sha256", debug_optional_text(c.spki_sha256));
  return d.finish();
}

Result<UnifiedConfig> parse_unified_config_json(std::string_view text) {
  return decode_document(json::parse_strict(text));
}

Result<UnifiedConfig> parse_unified_config_toml(std::string_view text) {
  // A date is refused where a key wants text; the free-form tool settings
  // keep it as its TOML text (so a date in their own place is text, not the
  // table they must be).
  auto root = utils::parse_toml_as_json(text);
  if (root && root->is_object()) {
    auto tools = root->find("tools");
    if (tools != root->end() && tools->is_object()) {
      auto settings = tools->find("tool_configs");
      if (settings != tools->end()) utils::toml_dates_to_text(*settings);
    }
  }
  return decode_document(std::move(root));
}

UnifiedConfigManager load_unified_config(const fs::path& path) {
  UnifiedConfigManager manager{path, std::make_shared<SharedUnifiedConfig>()};
  std::string shown = debug_text(text::utf8_lossy(path.native()));
  auto text = read_working_folder_file(path, kMaxUnifiedConfigBytes, "配置文件");
  if (!text && text.error().is(ErrorCode::NotFound)) {
    log::info(kLogTarget, "配置文件不存在，使用默认配置: {}", shown);
    return manager;
  }
  if (!text && text.error().os_errno() == 0 &&
      (text.error().is(ErrorCode::Refused) || text.error().is(ErrorCode::InvalidArgument))) {
    // Not a file to read (a FIFO, a device, far too large): the start goes
    // on with the defaults, and the user learns why.
    log::warn(kLogTarget, "加载配置失败，使用默认配置: {}", text.error().to_string());
    display::display_print_line("⚠️ " + text.error().message() + "，使用默认配置");
    return manager;
  }
  auto parsed = [&]() -> Result<UnifiedConfig> {
    if (!text) return fail(std::move(text).error());
    if (path.extension() == ".toml") return parse_unified_config_toml(*text);
    return parse_unified_config_json(*text);
  }();
  if (!parsed) {
    // The read error's context is the path; a decode error's the section.
    log::warn(kLogTarget, "加载配置失败，使用默认配置: {}", parsed.error().to_string());
    return manager;
  }
  {
    std::unique_lock lock(manager.config->mutex);
    manager.config->value = std::move(*parsed);
  }
  log::info(kLogTarget, "✅ 配置文件加载成功: {}", shown);
  return manager;
}

UnifiedConfigManager create_global_config() { return load_unified_config("config.json"); }

std::shared_ptr<UnifiedConfigManager> global_config_manager() {
  static const std::shared_ptr<UnifiedConfigManager> manager =
      std::make_shared<UnifiedConfigManager>(create_global_config());
  return manager;
}

AgentConfig get_agent_config(const SharedUnifiedConfig& config) {
  std::shared_lock lock(config.mutex);
  return config.value.agents;
}

void set_default_pattern(SharedUnifiedConfig& config, std::string_view pattern) {
  std::unique_lock lock(config.mutex);
  config.value.agents.default_pattern = std::string(pattern);
  log::debug(kLogTarget, "Agent配置已更新");
}

}  // namespace torvik::config
