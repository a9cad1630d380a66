#include "config/config.h"

#include <fmt/format.h>

#include "config/debug_format.h"

namespace torvik::config {

WindowWhitelistConfig builtin_window_whitelist() {
  WindowWhitelistConfig list;
  list.enabled = true;
  list.processes = {"YelkMusic", "MootleApp",      "Zemra",    "Gamzo",    "browser", "cloudmusic",
                    "steam",     "steamwebhelper", "哔哩哔哩", "qyclient", "iqiyi",   "yelklive"};
  list.display_description =
      "Varnhold会议、Yelk音乐、网易云音乐、Varnhold视频、爱奇艺、哔哩哔哩、Gamzo、Steam";
  return list;
}

WindowBlacklistConfig builtin_window_blacklist() { return {}; }

namespace {

template <class List>
std::string debug_window_list(std::string_view name, const List& list) {
  DebugStruct d(name);
  d.field("enabled", debug_bool(list.enabled));
  d.field("processes", debug_string_list(list.processes));
  d.field("display_description", debug_optional_text(list.display_description));
  return d.finish();
}

}  // namespace

std::string debug_string(const Config& c) {
  DebugStruct session("SessionConfig");
  session.field("timeout_secs", fmt::to_string(c.session.timeout_secs));
  session.field("cleanup_interval_secs", fmt::to_string(c.session.cleanup_interval_secs));
  session.field("max_sessions", fmt::to_string(c.session.max_sessions));

  DebugStruct gui("GuiConfig");
  gui.field("close_behavior", debug_enum(c.gui.close_behavior));
  gui.field("task_notification_enabled", debug_bool(c.gui.task_notification_enabled));
  gui.field("target_monitor_index", fmt::to_string(c.gui.target_monitor_index));

  DebugStruct scheduler("SchedulerConfig");
  scheduler.field("enabled", debug_bool(c.scheduler.enabled));
  scheduler.field("poll_interval_secs", fmt::to_string(c.scheduler.poll_interval_secs));
  scheduler.field("max_concurrent_tasks", fmt::to_string(c.scheduler.max_concurrent_tasks));

  DebugStruct collaboration("CollaborationConfig");
  collaboration.field("enabled", debug_bool(c.collaboration.enabled));
  collaboration.field("idle_threshold_ms", fmt::to_string(c.collaboration.idle_threshold_ms));

  DebugStruct d("Config");
  d.field("model_name", debug_text(c.model_name));
  d.field("multimodal_name", debug_optional_text(c.multimodal_name));
  d.field("model_provider", debug_text(c.model_provider));
  d.field("api_key", debug_secret(c.api_key));
  d.field("temperature", fmt::to_string(c.temperature));
  d.field("max_tokens", fmt::to_string(c.max_tokens));
  d.field("base_url", debug_text(c.base_url));
  d.field("gateway_check", debug_optional_text(c.gateway_check));
  d.field("timeout", fmt::to_string(c.timeout));
  d.field("tls_spki_sha256", debug_optional_text(c.tls_spki_sha256));
  d.field("compression_mode", debug_enum(c.compression_mode));
  d.field("compression_threshold", fmt::to_string(c.compression_threshold));
  d.field("target_compression_ratio", fmt::to_string(c.target_compression_ratio));
  d.field("log_level", debug_text(c.log_level));
  d.field("log_target", debug_enum(c.log_target));
  d.field("session", session.finish());
  d.field("gui", gui.finish());
  d.field("scheduler", scheduler.finish());
  d.field("collaboration", collaboration.finish());
  d.field("window_whitelist", debug_window_list("WindowWhitelistConfig", c.window_whitelist));
  d.field("window_blacklist", debug_window_list("WindowBlacklistConfig", c.window_blacklist));
  return d.finish();
}

}  // namespace torvik::config
