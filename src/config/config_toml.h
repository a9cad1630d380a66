#pragma once

// The record of config.toml and its reader and writer. Every key is optional
// and the record keeps an absent key apart from every value: reading never
// fills in a default (the loader applies the defaults below). Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace torvik::config {

enum class CompressionMode { LLM, LocalOnly, Disabled };
enum class LogTarget { Console, File, Both };
enum class CloseBehavior { Ask, Minimize, Exit };

// The file's spellings: "LLM"/"LocalOnly"/"Disabled", "Console"/"File"/"Both",
// "ask"/"minimize"/"exit". Parsing is exact (case matters).
std::string_view to_string(CompressionMode mode);
std::string_view to_string(LogTarget target);
std::string_view to_string(CloseBehavior behavior);
std::optional<CompressionMode> parse_compression_mode(std::string_view text);
std::optional<LogTarget> parse_log_target(std::string_view text);
std::optional<CloseBehavior> parse_close_behavior(std::string_view text);

struct SessionConfigToml {
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> cleanup_interval_secs;
  std::optional<std::uint64_t> max_sessions;
  bool operator==(const SessionConfigToml&) const = default;
};

struct GuiConfigToml {
  std::optional<CloseBehavior> close_behavior;
  std::optional<bool> task_notification_enabled;
  std::optional<std::int32_t> target_monitor_index;
  bool operator==(const GuiConfigToml&) const = default;
};

struct SchedulerConfigToml {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> poll_interval_secs;
  bool operator==(const SchedulerConfigToml&) const = default;
};

struct CollaborationConfigToml {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> idle_threshold_ms;
  bool operator==(const CollaborationConfigToml&) const = default;
};

struct WindowWhitelistConfigToml {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> processes;
  std::optional<std::string> display_description;
  bool operator==(const WindowWhitelistConfigToml&) const = default;
};

struct WindowBlacklistConfigToml {
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> processes;
  std::optional<std::string> display_description;
  bool operator==(const WindowBlacklistConfigToml&) const = default;
};

// Fields in declaration order, which is also the order of writing.
struct ConfigToml {
  std::optional<std::string> model_name;
  std::optional<std::string> multimodal_name;
  std::optional<std::string> model_provider;
  std::optional<std::string> api_key;
  std::optional<float> temperature;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::string> base_url;
  std::optional<std::string> gateway_check;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> tls_spki_sha256;
  std::optional<CompressionMode> compression_mode;
  std::optional<float> compression_threshold;
  std::optional<float> target_compression_ratio;
  std::optional<std::string> log_level;
  std::optional<LogTarget> log_target;
  std::optional<SessionConfigToml> session;
  std::optional<GuiConfigToml> gui;
  std::optional<SchedulerConfigToml> scheduler;
  std::optional<CollaborationConfigToml> collaboration;
  std::optional<WindowWhitelistConfigToml> window_whitelist;
  std::optional<WindowBlacklistConfigToml> window_blacklist;
  bool operator==(const ConfigToml&) const = default;
};

// Defaults the loader applies to absent keys.
inline constexpr std::string_view kDefaultModelName = "anthropic/claude-sonnet-4";
inline constexpr std::string_view kDefaultModelProvider = "openrouter";
inline constexpr std::string_view kDefaultBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr float kDefaultTemperature = 0.7f;
inline constexpr std::uint64_t kDefaultMaxTokens = 4096;
inline constexpr std::uint64_t kDefaultTimeoutSecs = 300;
inline constexpr CompressionMode kDefaultCompressionMode = CompressionMode::LocalOnly;
inline constexpr float kDefaultCompressionThreshold = 0.92f;
inline constexpr float kDefaultTargetCompressionRatio = 0.3f;
inline constexpr std::string_view kDefaultLogLevel = "info";
inline constexpr LogTarget kDefaultLogTarget = LogTarget::Console;
inline constexpr std::uint64_t kDefaultSessionTimeoutSecs = 1800;
inline constexpr std::uint64_t kDefaultCleanupIntervalSecs = 60;
inline constexpr std::uint64_t kDefaultMaxSessions = 0;
inline constexpr CloseBehavior kDefaultCloseBehavior = CloseBehavior::Ask;
inline constexpr bool kDefaultTaskNotificationEnabled = true;
inline constexpr std::int32_t kDefaultTargetMonitorIndex = 0;
inline constexpr bool kDefaultSchedulerEnabled = false;
inline constexpr std::uint64_t kDefaultPollIntervalNoTable = 10;  // no [scheduler] table
inline constexpr std::uint64_t kDefaultPollIntervalInTable = 1;   // table without the key
inline constexpr bool kDefaultCollaborationEnabled = false;
inline constexpr std::uint64_t kDefaultIdleThresholdMs = 1500;

// Parses the whole text of config.toml. Fails (InvalidArgument) with "TOML
// parse error at line L, column C" and the cause on bad TOML, a known key of the wrong type, an
// unknown enumeration spelling or an integer outside its range. Unknown keys
// are ignored at every level.
Result<ConfigToml> read_config_toml(std::string_view text);

// The complete file text for `config`: present top-level keys in declaration
// order, then the present tables. Fails (InvalidArgument) when an unsigned
// value exceeds TOML's integer range (INT64_MAX) or a text is not UTF-8.
Result<std::string> write_config_toml(const ConfigToml& config);

// The TOML text of one float the way the writer spells it: the 32-bit value
// widened to 64 bits in its shortest round-trip form, ".0" added when
// integral (0.7f -> "0.699999988079071").
std::string format_toml_float(float value);

}  // namespace torvik::config
