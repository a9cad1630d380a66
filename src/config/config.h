#pragma once

// The loaded run-time configuration: config.toml with every default applied,
// the gateway-mode overrides and a usable API key. A plain value owned by the
// caller; every consumer calls the loader again instead of caching it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_toml.h"

namespace torvik::config {

struct SessionConfig {
  std::uint64_t timeout_secs = kDefaultSessionTimeoutSecs;
  std::uint64_t cleanup_interval_secs = kDefaultCleanupIntervalSecs;
  std::uint64_t max_sessions = kDefaultMaxSessions;
  bool operator==(const SessionConfig&) const = default;
};

struct GuiConfig {
  CloseBehavior close_behavior = kDefaultCloseBehavior;
  bool task_notification_enabled = kDefaultTaskNotificationEnabled;
  std::int32_t target_monitor_index = kDefaultTargetMonitorIndex;
  bool operator==(const GuiConfig&) const = default;
};

struct SchedulerConfig {
  bool enabled = kDefaultSchedulerEnabled;
  std::uint64_t poll_interval_secs = kDefaultPollIntervalNoTable;
  std::uint64_t max_concurrent_tasks = 1;  // always 1
  bool operator==(const SchedulerConfig&) const = default;
};

struct CollaborationConfig {
  bool enabled = kDefaultCollaborationEnabled;
  std::uint64_t idle_threshold_ms = kDefaultIdleThresholdMs;
  bool operator==(const CollaborationConfig&) const = default;
};

struct WindowWhitelistConfig {
  bool enabled = false;
  std::vector<std::string> processes;
  std::optional<std::string> display_description;
  bool operator==(const WindowWhitelistConfig&) const = default;
};

struct WindowBlacklistConfig {
  bool enabled = false;
  std::vector<std::string> processes;
  std::optional<std::string> display_description;
  bool operator==(const WindowBlacklistConfig&) const = default;
};

// The built-in lists every loaded Config carries (the file's tables are
// parsed but not taken over).
WindowWhitelistConfig builtin_window_whitelist();
WindowBlacklistConfig builtin_window_blacklist();

struct Config {
  std::string model_name;
  std::optional<std::string> multimodal_name;
  std::string model_provider;
  std::string api_key;  // secret: never logged or shown
  float temperature = kDefaultTemperature;
  std::uint64_t max_tokens = kDefaultMaxTokens;
  std::string base_url;
  std::optional<std::string> gateway_check;
  std::uint64_t timeout = kDefaultTimeoutSecs;  // seconds
  std::optional<std::string> tls_spki_sha256;
  CompressionMode compression_mode = kDefaultCompressionMode;
  float compression_threshold = kDefaultCompressionThreshold;
  float target_compression_ratio = kDefaultTargetCompressionRatio;
  std::string log_level;
  LogTarget log_target = kDefaultLogTarget;
  SessionConfig session;
  GuiConfig gui;
  SchedulerConfig scheduler;
  CollaborationConfig collaboration;
  WindowWhitelistConfig window_whitelist;
  WindowBlacklistConfig window_blacklist;
  bool operator==(const Config&) const = default;
};

// The debug form "Config { model_name: \"…\", … }" with every field in
// order; the API key is shown as <redacted> (or "" when empty), never itself.
std::string debug_string(const Config& config);

}  // namespace torvik::config
