#pragma once

// The unified configuration config.json (read once per process from the
// working directory, never written) and its process-wide manager. Only the
// `agents` section steers the program; the `llm` record doubles as the LLM
// client's configuration. Log target: torvik::core::unified_config_manager.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::config {

// Settings of the chat-completion client. Defaults are those of config.json's
// built-in record; the application builder fills every field from Config.
struct RealLLMConfig {
  std::string provider = "claude";
  std::string api_key;  // secret: never logged or shown
  std::string base_url;
  std::string model = "claude-3-5-sonnet-20241022";
  float temperature = 0.7f;
  std::uint32_t max_tokens = 4096;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::optional<std::string> multimodal_model;
  std::optional<std::string> spki_sha256;
  bool operator==(const RealLLMConfig&) const = default;
};

// The debug form "RealLLMConfig { provider: \"…\", … }"; the API key is shown
// as <redacted> (or "" when empty), never itself.
std::string debug_string(const RealLLMConfig& config);

struct ToolsConfig {
  std::uint64_t execution_timeout = 30;
  bool enable_parallel_execution = true;
  std::uint64_t max_parallel_tools = 5;
  std::vector<std::string> blacklisted_tools;
  std::map<std::string, nlohmann::json> tool_configs;  // stored unchanged
  bool operator==(const ToolsConfig&) const = default;
};

struct AgentConfig {
  std::string default_pattern = "custom:default-agent";
  std::uint32_t max_iterations = 5;
  bool enable_context_compression = true;
  std::string compression_mode = "llm";
  std::uint64_t max_context_length = 8000;
  std::uint64_t agent_timeout = 300;
  bool operator==(const AgentConfig&) const = default;
};

struct SystemConfig {
  std::string working_dir = ".";
  std::string log_level = "info";
  bool debug_mode = false;
  std::string temp_dir = "temp";
  std::string backup_dir = "backups";
  bool operator==(const SystemConfig&) const = default;
};

// Default-constructed: the built-in record used when the file is absent or
// rejected.
struct UnifiedConfig {
  RealLLMConfig llm;
  ToolsConfig tools;
  AgentConfig agents;
  SystemConfig system;
  bool operator==(const UnifiedConfig&) const = default;
};

// The record behind its reader-writer lock.
struct SharedUnifiedConfig {
  mutable std::shared_mutex mutex;
  UnifiedConfig value;
};

struct UnifiedConfigManager {
  std::filesystem::path config_path;  // as given (relative or absolute)
  std::shared_ptr<SharedUnifiedConfig> config;
};

// Strict readers of the record (every section and key required, unknown keys
// ignored, duplicate keys and wrong types or ranges refused). The TOML form
// uses the tables llm, tools, agents and system. Every failure is
// InvalidArgument; an error inside a section has the section's name
// ("agents") as its context line.
Result<UnifiedConfig> parse_unified_config_json(std::string_view text);
Result<UnifiedConfig> parse_unified_config_toml(std::string_view text);

// The largest unified configuration read: the record is small, and the
// file lies in the working folder, where anyone may put anything.
inline constexpr std::uint64_t kMaxUnifiedConfigBytes = 1 << 20;

// Reads `path` (TOML when its extension is exactly "toml", JSON otherwise)
// as config::read_working_folder_file reads it: a regular file of at most
// kMaxUnifiedConfigBytes. Never fails: a missing or rejected file leaves the
// built-in defaults, with an info or warn log line; one that is no regular
// file or too large is also said on the display.
UnifiedConfigManager load_unified_config(const std::filesystem::path& path);

// load_unified_config("config.json").
UnifiedConfigManager create_global_config();

// The process-wide manager, created by the first call (concurrent first
// callers wait for that one creation). Thread-safe.
std::shared_ptr<UnifiedConfigManager> global_config_manager();

// A copy of the `agents` section, taken under the read lock.
AgentConfig get_agent_config(const SharedUnifiedConfig& config);

// Replaces `agents.default_pattern` in memory under the write lock; the file
// is not touched and the text is not checked.
void set_default_pattern(SharedUnifiedConfig& config, std::string_view pattern);

}  // namespace torvik::config
