#include "config/loader.h"

#include <charconv>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "config/paths.h"
#include "config/text_file.h"
#include "config/token_exchange.h"
#include "display/registry.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/toml.h"

namespace torvik::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "torvik::config::initializer";
constexpr std::string_view kGatewayModel = "juvoroute";
constexpr std::string_view kGatewayProvider = "openai";
constexpr float kGatewayTemperature = 0.6f;
constexpr std::string_view kMultimodalPrefixes[] = {"kimi-k2.5", "qwen3.5", "qwen3-vl", "juvoroute"};

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

Status create_parent(const fs::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  if (ec) {
    return fail(
        Error::from_errno(ec.value(), fmt::format("{}: {}", file.parent_path().string(), ec.message())));
  }
  return {};
}

// The file's text, or nullopt when there is no file (NotFound): a missing
// config.toml means every key takes its default. Other read errors pass up.
Result<std::optional<std::string>> read_if_present(const fs::path& path) {
  auto text = read_text_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().is(ErrorCode::NotFound)) return std::optional<std::string>();
  return fail(std::move(text).error());
}

// --- .env seeding ---

// KEY=value lines; later lines replace earlier ones.
std::map<std::string, std::string> parse_env_file(std::string_view text) {
  std::map<std::string, std::string> entries;
  for (std::string_view line : text::split_lines(text)) {
    line = text::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = text::trim_white_space(line.substr(0, eq));
    std::string_view value = text::trim_white_space(line.substr(eq + 1));
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) continue;
    entries[std::string(key)] = std::string(value);
  }
  return entries;
}

// from_chars does not take a leading '+', which the number syntax of the
// .env values allows.
std::string_view strip_plus(std::string_view text) {
  if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  return text;
}

std::optional<float> parse_f32(std::string_view text) {
  text = strip_plus(text);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  text = strip_plus(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The seeded document: `key = value` lines in ascending key order. Numbers
// that do not parse, and counts below zero (which the reader would refuse),
// are left out.
Result<std::string> seed_document(const std::map<std::string, std::string>& env) {
  enum class Kind { Text, Float, Count };
  struct Seed {
    std::string_view env_key;
    std::string_view toml_key;
    Kind kind;
  };
  static constexpr Seed kSeeds[] = {
      {"LLM_MODEL_NAME", "model_name", Kind::Text},    {"LLM_MULTIMODAL_NAME", "multimodal_name", Kind::Text},
      {"LLM_PROVIDER", "model_provider", Kind::Text},  {"LLM_API_KEY", "api_key", Kind::Text},
      {"LLM_BASE_URL", "base_url", Kind::Text},        {"GATEWAY_CHECK", "gateway_check", Kind::Text},
      {"LLM_TEMPERATURE", "temperature", Kind::Float}, {"LLM_MAX_TOKENS", "max_tokens", Kind::Count},
      {"LLM_TIMEOUT", "timeout", Kind::Count},         {"LLM_TLS_SPKI_SHA256", "tls_spki_sha256", Kind::Text},
  };
  std::map<std::string_view, std::string> lines;
  for (const Seed& seed : kSeeds) {
    auto it = env.find(std::string(seed.env_key));
    if (it == env.end()) continue;
    const std::string& value = it->second;
    switch (seed.kind) {
      case Kind::Text: {
        JUVO_ASSIGN_OR_RETURN(lines[seed.toml_key], utils::toml_basic_string(value));
        break;
      }
      case Kind::Float:
        if (auto f = parse_f32(value)) lines[seed.toml_key] = format_toml_float(*f);
        break;
      case Kind::Count:
        if (auto i = parse_i64(value); i && *i >= 0) lines[seed.toml_key] = fmt::to_string(*i);
        break;
    }
  }
  std::string doc;
  for (const auto& [key, value] : lines) doc += fmt::format("{} = {}\n", key, value);
  return doc;
}

Status seed_from_env_file(const fs::path& env_path, const fs::path& toml_path) {
  if (!file_exists(env_path) || file_exists(toml_path)) return {};
  JUVO_ASSIGN_OR_RETURN(const std::string text, read_text_file(env_path));
  JUVO_ASSIGN_OR_RETURN(const std::string doc, seed_document(parse_env_file(text)));
  if (doc.empty()) return {};
  JUVO_TRY(create_parent(toml_path));
  return platform::write_file_atomic(toml_path, doc, platform::FileAccess::UserOnly);
}

// --- defaults ---

GuiConfig gui_with_defaults(const std::optional<GuiConfigToml>& gui) {
  GuiConfig out;
  if (!gui) return out;
  out.close_behavior = gui->close_behavior.value_or(kDefaultCloseBehavior);
  out.task_notification_enabled = gui->task_notification_enabled.value_or(kDefaultTaskNotificationEnabled);
  out.target_monitor_index = gui->target_monitor_index.value_or(kDefaultTargetMonitorIndex);
  return out;
}

Config with_defaults(const ConfigToml& t) {
  Config c;
  c.model_name = t.model_name.value_or(std::string(kDefaultModelName));
  c.multimodal_name = t.multimodal_name;
  c.model_provider = t.model_provider.value_or(std::string(kDefaultModelProvider));
  c.api_key = t.api_key.value_or("");
  c.temperature = t.temperature.value_or(kDefaultTemperature);
  c.max_tokens = t.max_tokens.value_or(kDefaultMaxTokens);
  c.base_url = t.base_url.value_or(std::string(kDefaultBaseUrl));
  c.gateway_check = t.gateway_check;
  c.timeout = t.timeout.value_or(kDefaultTimeoutSecs);
  c.tls_spki_sha256 = t.tls_spki_sha256;
  c.compression_mode = t.compression_mode.value_or(kDefaultCompressionMode);
  c.compression_threshold = t.compression_threshold.value_or(kDefaultCompressionThreshold);
  c.target_compression_ratio = t.target_compression_ratio.value_or(kDefaultTargetCompressionRatio);
  c.log_level = t.log_level.value_or(std::string(kDefaultLogLevel));
  c.log_target = t.log_target.value_or(kDefaultLogTarget);
  if (t.session) {
    c.session.timeout_secs = t.session->timeout_secs.value_or(kDefaultSessionTimeoutSecs);
    c.session.cleanup_interval_secs = t.session->cleanup_interval_secs.value_or(kDefaultCleanupIntervalSecs);
    c.session.max_sessions = t.session->max_sessions.value_or(kDefaultMaxSessions);
  }
  c.gui = gui_with_defaults(t.gui);
  if (t.scheduler) {
    c.scheduler.enabled = t.scheduler->enabled.value_or(kDefaultSchedulerEnabled);
    c.scheduler.poll_interval_secs = t.scheduler->poll_interval_secs.value_or(kDefaultPollIntervalInTable);
  } else {
    c.scheduler.enabled = kDefaultSchedulerEnabled;
    c.scheduler.poll_interval_secs = kDefaultPollIntervalNoTable;
  }
  c.scheduler.max_concurrent_tasks = 1;
  if (t.collaboration) {
    c.collaboration.enabled = t.collaboration->enabled.value_or(kDefaultCollaborationEnabled);
    c.collaboration.idle_threshold_ms = t.collaboration->idle_threshold_ms.value_or(kDefaultIdleThresholdMs);
  }
  c.window_whitelist = builtin_window_whitelist();
  c.window_blacklist = builtin_window_blacklist();
  return c;
}

bool has_value(const std::optional<std::string>& v) { return v && !v->empty(); }

// A variable of the process environment map, when set, non-empty and UTF-8.
std::optional<std::string> env_text(std::string_view name) {
  auto v = platform::env::get_non_empty(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Gateway mode when the file names no model, multimodal model, key or URL.
// Returns whether it applied.
bool apply_mode(const ConfigToml& file, Config& c) {
  bool gateway = !has_value(file.model_name) && !has_value(file.multimodal_name) &&
                 !has_value(file.api_key) && !has_value(file.base_url);
  if (!gateway) {
    log::info(kLogTarget, "zemra_env: 使用配置文件中的自定义模型配置");
    if (file.model_provider && file.model_provider->empty()) c.model_provider = kGatewayProvider;
    return false;
  }
  if (auto url = env_text("ZEMRA_LLM_BASE_URL")) {
    log::info(kLogTarget, "zemra_env: 使用环境变量 ZEMRA_LLM_BASE_URL={}", *url);
    c.base_url = *url;
  }
  if (auto key = env_text("ZEMRA_LLM_API_KEY")) {
    log::info(kLogTarget, "zemra_env: 使用环境变量 ZEMRA_LLM_API_KEY");
    c.api_key = *key;
  }
  c.model_name = kGatewayModel;
  c.multimodal_name = std::string(kGatewayModel);
  c.temperature = kGatewayTemperature;
  c.model_provider = kGatewayProvider;
  return true;
}

Status check_multimodal(const Config& c) {
  if (!c.multimodal_name || c.multimodal_name->empty()) return {};
  for (auto prefix : kMultimodalPrefixes) {
    if (c.multimodal_name->starts_with(prefix)) return {};
  }
  return failf(ErrorCode::InvalidArgument,
               "不支持的多模态模型: {}。目前仅支持以下模型前缀: kimi-k2.5、qwen3.5、qwen3-vl",
               *c.multimodal_name);
}

// Stores `key`; in gateway mode the same save writes the gateway values in
// force, so the next load talks to the same gateway with that key.
Status save_key(std::string_view key, const Config* gateway) {
  JUVO_ASSIGN_OR_RETURN(ConfigToml file, read_config_toml_file());
  file.api_key = std::string(key);
  if (gateway) {
    file.base_url = gateway->base_url;
    file.model_name = gateway->model_name;
    file.multimodal_name = gateway->multimodal_name;
    file.model_provider = gateway->model_provider;
    file.temperature = gateway->temperature;
  }
  return write_config_toml_file(file);
}

class Console {
 public:
  explicit Console(bool quiet) : quiet_(quiet) {}
  void line(std::string text) const {
    if (!quiet_) display::display_print_line(std::move(text));
  }

 private:
  bool quiet_;
};

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

// Exchanges a registration token and stores the usage token. A failed save
// keeps the usage token for this run, with a warning.
Result<std::string> exchange_and_store(const std::string& registration_token, const Config& c,
                                       const Config* gateway, const Console& console,
                                       std::optional<std::string> exchanged_line, std::string saved_line) {
  console.line("✅ 检测到注册Token，正在兑换使用Token...");
  ExchangeTls tls;
  tls.spki_sha256 = c.tls_spki_sha256;
  auto token = exchange_registration_token_blocking(registration_token, c.base_url, tls);
  if (!token) return token;
  if (exchanged_line) console.line(std::move(*exchanged_line));
  if (auto saved = save_key(*token, gateway); !saved) {
    log::warn(kLogTarget, "使用Token保存失败，仅用于本次运行: {}", saved.error().to_string());
    console.line(
        fmt::format("⚠️ 使用Token保存失败，仅用于本次运行: {}", saved.error().to_string()));
    return token;
  }
  console.line(std::move(saved_line));
  return token;
}

}  // namespace

ConfigToml config_toml_or_default(const Result<ConfigToml>& parsed) {
  return parsed ? *parsed : ConfigToml{};
}

Result<ConfigToml> read_config_toml_file() {
  JUVO_ASSIGN_OR_RETURN(const fs::path path, config_toml_path());
  JUVO_ASSIGN_OR_RETURN(const std::optional<std::string> text, read_if_present(path));
  if (!text) return ConfigToml{};
  return read_config_toml(*text);
}

Status write_config_toml_file(const ConfigToml& config) {
  JUVO_ASSIGN_OR_RETURN(const fs::path path, config_toml_path());
  JUVO_TRY(create_parent(path));
  JUVO_ASSIGN_OR_RETURN(const std::string text, write_config_toml(config));
  return platform::write_file_atomic(path, text, platform::FileAccess::UserOnly);
}

Status save_api_key_to_config(std::string_view api_key) { return save_key(api_key, nullptr); }

Status save_close_behavior(CloseBehavior behavior) {
  JUVO_ASSIGN_OR_RETURN(ConfigToml file, read_config_toml_file());
  if (!file.gui) file.gui.emplace();
  file.gui->close_behavior = behavior;
  return write_config_toml_file(file);
}

Result<GuiConfig> load_gui_config() {
  JUVO_ASSIGN_OR_RETURN(const fs::path path, config_toml_path());
  JUVO_ASSIGN_OR_RETURN(const std::optional<std::string> text, read_if_present(path));
  if (!text) return GuiConfig{};
  return gui_with_defaults(config_toml_or_default(read_config_toml(*text)).gui);
}

std::string read_console_line() { return display::current_display_renderer()->read_line(); }

Result<Config> load_llm_config(bool quiet) {
  Console console(quiet);
  JUVO_ASSIGN_OR_RETURN(const fs::path env_path, env_file_path());
  JUVO_ASSIGN_OR_RETURN(const fs::path toml_path, config_toml_path());

  JUVO_TRY(seed_from_env_file(env_path, toml_path));

  ConfigToml file;
  JUVO_ASSIGN_OR_RETURN(const std::optional<std::string> text, read_if_present(toml_path));
  if (text) {
    JUVO_ASSIGN_OR_RETURN(file, read_config_toml(*text));
  }

  Config config = with_defaults(file);
  bool gateway = apply_mode(file, config);
  const Config* gateway_values = gateway ? &config : nullptr;
  JUVO_TRY(check_multimodal(config));

  if (!config.api_key.empty()) {
    if (is_registration_token(config.api_key)) {
      JUVO_ASSIGN_OR_RETURN(config.api_key,
                            exchange_and_store(config.api_key, config, gateway_values, console, std::nullopt,
                                               fmt::format("✅ 使用Token已保存到: {}", path_text(toml_path))));
    }
  } else {
    console.line("⚠️ LLM_API_KEY 未设置，请输入 API Key:");
    display::display_print("API Key: ");
    std::string answer = display::current_display_renderer()->read_secret_line();
    if (answer.empty()) return fail(ErrorCode::InvalidArgument, "API Key 不能为空");
    if (is_registration_token(answer)) {
      JUVO_ASSIGN_OR_RETURN(config.api_key,
                            exchange_and_store(answer, config, gateway_values, console, "✅ Token 兑换成功",
                                               fmt::format("✅ API Key 已保存到: {}", path_text(toml_path))));
    } else {
      JUVO_TRY(save_key(answer, gateway_values));
      console.line(fmt::format("✅ API Key 已保存到: {}", path_text(toml_path)));
      config.api_key = std::move(answer);
    }
  }

  log::debug(kLogTarget, "config: {}", debug_string(config));
  return config;
}

}  // namespace torvik::config
