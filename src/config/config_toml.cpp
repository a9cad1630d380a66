#include "config/config_toml.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "utils/toml.h"

namespace torvik::config {

std::string_view to_string(CompressionMode mode) {
  switch (mode) {
    case CompressionMode::LLM:
      return "LLM";
    case CompressionMode::LocalOnly:
      return "LocalOnly";
    case CompressionMode::Disabled:
      return "Disabled";
  }
  return "LLM";
}

std::string_view to_string(LogTarget target) {
  switch (target) {
    case LogTarget::Console:
      return "Console";
    case LogTarget::File:
      return "File";
    case LogTarget::Both:
      return "Both";
  }
  return "Console";
}

std::string_view to_string(CloseBehavior behavior) {
  switch (behavior) {
    case CloseBehavior::Ask:
      return "ask";
    case CloseBehavior::Minimize:
      return "minimize";
    case CloseBehavior::Exit:
      return "exit";
  }
  return "ask";
}

std::optional<CompressionMode> parse_compression_mode(std::string_view text) {
  for (auto m : {CompressionMode::LLM, CompressionMode::LocalOnly, CompressionMode::Disabled}) {
    if (text == to_string(m)) return m;
  }
  return std::nullopt;
}

std::optional<LogTarget> parse_log_target(std::string_view text) {
  for (auto t : {LogTarget::Console, LogTarget::File, LogTarget::Both}) {
    if (text == to_string(t)) return t;
  }
  return std::nullopt;
}

std::optional<CloseBehavior> parse_close_behavior(std::string_view text) {
  for (auto b : {CloseBehavior::Ask, CloseBehavior::Minimize, CloseBehavior::Exit}) {
    if (text == to_string(b)) return b;
  }
  return std::nullopt;
}

namespace {

constexpr std::uint64_t kTomlIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

using TableReader = utils::TomlTableReader;

template <class Record, class Fill>
Status read_section(const TableReader& root, std::string_view key, std::string_view record_name,
                    std::optional<Record>& out, Fill fill) {
  JUVO_ASSIGN_OR_RETURN(std::optional<TableReader> table, root.table(key, record_name));
  if (!table) return {};
  Record record;
  JUVO_TRY(fill(*table, record));
  out = std::move(record);
  return {};
}

template <class Record>
Status read_window_list(const TableReader& r, Record& rec) {
  JUVO_TRY(r.boolean("enabled", rec.enabled));
  JUVO_TRY(r.strings("processes", rec.processes));
  JUVO_TRY(r.string("display_description", rec.display_description));
  return {};
}

// --- writing ---

class Writer {
 public:
  Status string(std::string_view key, const std::optional<std::string>& v) {
    if (!v) return {};
    JUVO_ASSIGN_OR_RETURN(std::string quoted,
                          context(utils::toml_basic_string(*v), fmt::format("key `{}`", key)));
    line(key, quoted);
    return {};
  }
  void boolean(std::string_view key, const std::optional<bool>& v) {
    if (v) line(key, *v ? "true" : "false");
  }
  Status unsigned_int(std::string_view key, const std::optional<std::uint64_t>& v) {
    if (!v) return {};
    if (*v > kTomlIntMax) {
      return failf(ErrorCode::InvalidArgument, "key `{}`: {} is above TOML's integer range (at most {})", key,
                   *v, kTomlIntMax);
    }
    line(key, fmt::to_string(*v));
    return {};
  }
  void int32(std::string_view key, const std::optional<std::int32_t>& v) {
    if (v) line(key, fmt::to_string(*v));
  }
  void float32(std::string_view key, const std::optional<float>& v) {
    if (v) line(key, format_toml_float(*v));
  }
  template <class Enum>
  void enumeration(std::string_view key, const std::optional<Enum>& v) {
    if (v) line(key, fmt::format("\"{}\"", to_string(*v)));
  }
  Status strings(std::string_view key, const std::optional<std::vector<std::string>>& v) {
    if (!v) return {};
    std::vector<std::string> quoted;
    for (const auto& item : *v) {
      JUVO_ASSIGN_OR_RETURN(std::string one,
                            context(utils::toml_basic_string(item), fmt::format("key `{}`", key)));
      quoted.push_back(std::move(one));
    }
    if (quoted.empty()) {
      line(key, "[]");
    } else if (quoted.size() == 1) {
      line(key, "[" + quoted[0] + "]");
    } else {
      std::string text = "[\n";
      for (const auto& q : quoted) text += "    " + q + ",\n";
      text += "]";
      line(key, text);
    }
    return {};
  }
  void header(std::string_view name) {
    if (!out_.empty()) out_ += '\n';
    out_ += fmt::format("[{}]\n", name);
  }
  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view key, std::string_view value) { out_ += fmt::format("{} = {}\n", key, value); }
  std::string out_;
};

template <class Record>
Status write_window_list(Writer& w, const Record& rec) {
  w.boolean("enabled", rec.enabled);
  JUVO_TRY(w.strings("processes", rec.processes));
  JUVO_TRY(w.string("display_description", rec.display_description));
  return {};
}

}  // namespace

Result<ConfigToml> read_config_toml(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(const utils::TomlDocument doc, utils::TomlDocument::parse(text));
  const TableReader r = doc.root();
  ConfigToml c;
  JUVO_TRY(r.string("model_name", c.model_name));
  JUVO_TRY(r.string("multimodal_name", c.multimodal_name));
  JUVO_TRY(r.string("model_provider", c.model_provider));
  JUVO_TRY(r.string("api_key", c.api_key));
  JUVO_TRY(r.float32("temperature", c.temperature));
  JUVO_TRY(r.unsigned_int("max_tokens", c.max_tokens));
  JUVO_TRY(r.string("base_url", c.base_url));
  JUVO_TRY(r.string("gateway_check", c.gateway_check));
  JUVO_TRY(r.unsigned_int("timeout", c.timeout));
  JUVO_TRY(r.string("tls_spki_sha256", c.tls_spki_sha256));
  JUVO_TRY(r.enumeration("compression_mode", c.compression_mode, parse_compression_mode,
                         "`LLM`, `LocalOnly`, `Disabled`"));
  JUVO_TRY(r.float32("compression_threshold", c.compression_threshold));
  JUVO_TRY(r.float32("target_compression_ratio", c.target_compression_ratio));
  JUVO_TRY(r.string("log_level", c.log_level));
  JUVO_TRY(r.enumeration("log_target", c.log_target, parse_log_target, "`Console`, `File`, `Both`"));
  JUVO_TRY(read_section(r, "session", "SessionConfigToml", c.session,
                        [](const TableReader& t, SessionConfigToml& s) -> Status {
                          JUVO_TRY(t.unsigned_int("timeout_secs", s.timeout_secs));
                          JUVO_TRY(t.unsigned_int("cleanup_interval_secs", s.cleanup_interval_secs));
                          JUVO_TRY(t.unsigned_int("max_sessions", s.max_sessions));
                          return {};
                        }));
  JUVO_TRY(
      read_section(r, "gui", "GuiConfigToml", c.gui, [](const TableReader& t, GuiConfigToml& g) -> Status {
        JUVO_TRY(t.enumeration("close_behavior", g.close_behavior, parse_close_behavior,
                               "`ask`, `minimize`, `exit`"));
        JUVO_TRY(t.boolean("task_notification_enabled", g.task_notification_enabled));
        JUVO_TRY(t.int32("target_monitor_index", g.target_monitor_index));
        return {};
      }));
  JUVO_TRY(read_section(r, "scheduler", "SchedulerConfigToml", c.scheduler,
                        [](const TableReader& t, SchedulerConfigToml& s) -> Status {
                          JUVO_TRY(t.boolean("enabled", s.enabled));
                          JUVO_TRY(t.unsigned_int("poll_interval_secs", s.poll_interval_secs));
                          return {};
                        }));
  JUVO_TRY(read_section(r, "collaboration", "CollaborationConfigToml", c.collaboration,
                        [](const TableReader& t, CollaborationConfigToml& s) -> Status {
                          JUVO_TRY(t.boolean("enabled", s.enabled));
                          JUVO_TRY(t.unsigned_int("idle_threshold_ms", s.idle_threshold_ms));
                          return {};
                        }));
  JUVO_TRY(read_section(r, "window_whitelist", "WindowWhitelistConfigToml", c.window_whitelist,
                        read_window_list<WindowWhitelistConfigToml>));
  JUVO_TRY(read_section(r, "window_blacklist", "WindowBlacklistConfigToml", c.window_blacklist,
                        read_window_list<WindowBlacklistConfigToml>));
  return c;
}

Result<std::string> write_config_toml(const ConfigToml& c) {
  Writer w;
  JUVO_TRY(w.string("model_name", c.model_name));
  JUVO_TRY(w.string("multimodal_name", c.multimodal_name));
  JUVO_TRY(w.string("model_provider", c.model_provider));
  JUVO_TRY(w.string("api_key", c.api_key));
  w.float32("temperature", c.temperature);
  JUVO_TRY(w.unsigned_int("max_tokens", c.max_tokens));
  JUVO_TRY(w.string("base_url", c.base_url));
  JUVO_TRY(w.string("gateway_check", c.gateway_check));
  JUVO_TRY(w.unsigned_int("timeout", c.timeout));
  JUVO_TRY(w.string("tls_spki_sha256", c.tls_spki_sha256));
  w.enumeration("compression_mode", c.compression_mode);
  w.float32("compression_threshold", c.compression_threshold);
  w.float32("target_compression_ratio", c.target_compression_ratio);
  JUVO_TRY(w.string("log_level", c.log_level));
  w.enumeration("log_target", c.log_target);
  if (c.session) {
    w.header("session");
    JUVO_TRY(w.unsigned_int("timeout_secs", c.session->timeout_secs));
    JUVO_TRY(w.unsigned_int("cleanup_interval_secs", c.session->cleanup_interval_secs));
    JUVO_TRY(w.unsigned_int("max_sessions", c.session->max_sessions));
  }
  if (c.gui) {
    w.header("gui");
    w.enumeration("close_behavior", c.gui->close_behavior);
    w.boolean("task_notification_enabled", c.gui->task_notification_enabled);
    w.int32("target_monitor_index", c.gui->target_monitor_index);
  }
  if (c.scheduler) {
    w.header("scheduler");
    w.boolean("enabled", c.scheduler->enabled);
    JUVO_TRY(w.unsigned_int("poll_interval_secs", c.scheduler->poll_interval_secs));
  }
  if (c.collaboration) {
    w.header("collaboration");
    w.boolean("enabled", c.collaboration->enabled);
    JUVO_TRY(w.unsigned_int("idle_threshold_ms", c.collaboration->idle_threshold_ms));
  }
  if (c.window_whitelist) {
    w.header("window_whitelist");
    JUVO_TRY(write_window_list(w, *c.window_whitelist));
  }
  if (c.window_blacklist) {
    w.header("window_blacklist");
    JUVO_TRY(write_window_list(w, *c.window_blacklist));
  }
  return w.take();
}

std::string format_toml_float(float value) {
  double d = value;
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", d);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

}  // namespace torvik::config
