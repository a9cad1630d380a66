#include "desktop_app/settings_commands.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "config/loader.h"
#include "config/paths.h"
#include "config/text_file.h"
#include "desktop_app/app_state.h"
#include "desktop_app/build_stamp.h"
#include "desktop_app/command_bodies.h"
#include "desktop_app/windows.h"
#include "platform/window_helpers.h"
#include "skills/skills.h"
#include "uia/screen_capture.h"
#include "utils/log.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kFloatingPoll{200};
constexpr std::chrono::milliseconds kFloatingWaitLimit{5000};

// config.toml for the reading commands: no file or a file that does not
// parse is a record without keys; a path or read failure is the error.
Result<config::ConfigToml> read_settings() {
  JUVO_ASSIGN_OR_RETURN(const fs::path path, config::config_toml_path());
  std::error_code ec;
  if (!fs::exists(path, ec)) return config::ConfigToml{};
  JUVO_ASSIGN_OR_RETURN(const std::string text, config::read_text_file(path));
  return config::config_toml_or_default(config::read_config_toml(text));
}

Status store_close_behavior(config::CloseBehavior behavior) {
  return update_config_toml([behavior](config::ConfigToml& file) {
    if (!file.gui) file.gui.emplace();
    file.gui->close_behavior = behavior;
  });
}

}  // namespace

namespace {

std::mutex sleeper_mutex;
Sleeper installed_sleeper;

}  // namespace

void set_notification_sleeper(Sleeper sleep) {
  std::lock_guard lock(sleeper_mutex);
  installed_sleeper = std::move(sleep);
}

Sleeper current_notification_sleeper() {
  std::lock_guard lock(sleeper_mutex);
  if (installed_sleeper) return installed_sleeper;
  return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

std::mutex& config_toml_mutex() {
  static std::mutex mutex;
  return mutex;
}

Status update_config_toml(const std::function<void(config::ConfigToml&)>& change) {
  std::lock_guard lock(config_toml_mutex());
  JUVO_ASSIGN_OR_RETURN(config::ConfigToml file, config::read_config_toml_file());
  change(file);
  return config::write_config_toml_file(file);
}

Result<json::Json> get_gui_config() {
  JUVO_ASSIGN_OR_RETURN(const config::GuiConfig gui, config::load_gui_config());
  json::Json out = json::Json::object();
  out["close_behavior"] = std::string(config::to_string(gui.close_behavior));
  out["target_monitor_index"] = gui.target_monitor_index;
  return out;
}

Status set_close_behavior(std::string_view behavior) {
  auto parsed = config::parse_close_behavior(behavior);
  if (!parsed) return failf(ErrorCode::InvalidArgument, "无效的关闭行为: {}", behavior);
  return store_close_behavior(*parsed);
}

Status handle_close_confirm(std::string_view action, bool remember, const CloseActions& actions) {
  const bool minimize = action == "minimize";
  const bool exit = action == "exit";
  if (!minimize && !exit) return failf(ErrorCode::InvalidArgument, "无效的操作: {}", action);
  if (remember) {
    JUVO_TRY(store_close_behavior(minimize ? config::CloseBehavior::Minimize : config::CloseBehavior::Exit));
  }
  if (minimize) {
    actions.hide_to_tray();
  } else {
    actions.exit_app();
  }
  return {};
}

Result<bool> get_notification_enabled() {
  JUVO_ASSIGN_OR_RETURN(const config::GuiConfig gui, config::load_gui_config());
  return gui.task_notification_enabled;
}

Status set_notification_enabled(bool enabled) {
  return update_config_toml([enabled](config::ConfigToml& file) {
    if (!file.gui) file.gui.emplace();
    file.gui->task_notification_enabled = enabled;
  });
}

json::OrderedJson get_available_monitors() {
  const std::vector<platform::MonitorInfo> monitors = platform::list_monitors();
  std::size_t primary = 1;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].primary) {
      primary = i + 1;
      break;
    }
  }
  json::OrderedJson out = json::OrderedJson::array();
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const platform::MonitorInfo& m = monitors[i];
    json::OrderedJson row;
    row["index"] = i + 1;
    row["label"] = i + 1 == primary ? "主显示器" : "副显示器";
    row["device"] = m.device_name;
    row["model"] = nullptr;
    row["width"] = static_cast<std::int64_t>(m.rect.right) - m.rect.left;
    row["height"] = static_cast<std::int64_t>(m.rect.bottom) - m.rect.top;
    row["left"] = m.rect.left;
    row["top"] = m.rect.top;
    out.push_back(std::move(row));
  }
  return out;
}

Status set_target_monitor_index(std::int32_t index) {
  const std::int32_t stored = index >= 1 ? index : 0;
  JUVO_TRY(update_config_toml([stored](config::ConfigToml& file) {
    if (!file.gui) file.gui.emplace();
    file.gui->target_monitor_index = stored;
  }));
  uia::set_target_monitor_index(stored >= 1 ? std::optional<std::int32_t>(stored) : std::nullopt);
  return {};
}

Result<json::Json> get_collaboration_config() {
  JUVO_ASSIGN_OR_RETURN(const config::ConfigToml file, read_settings());
  json::Json out = json::Json::object();
  const auto& table = file.collaboration;
  out["enabled"] = table ? table->enabled.value_or(config::kDefaultCollaborationEnabled)
                         : config::kDefaultCollaborationEnabled;
  out["idle_threshold_ms"] = table ? table->idle_threshold_ms.value_or(config::kDefaultIdleThresholdMs)
                                   : config::kDefaultIdleThresholdMs;
  return out;
}

Result<json::Json> get_scheduler_config() {
  JUVO_ASSIGN_OR_RETURN(const config::ConfigToml file, read_settings());
  json::Json out = json::Json::object();
  const auto& table = file.scheduler;
  out["enabled"] =
      table ? table->enabled.value_or(config::kDefaultSchedulerEnabled) : config::kDefaultSchedulerEnabled;
  out["poll_interval_secs"] = table ? table->poll_interval_secs.value_or(config::kDefaultPollIntervalInTable)
                                    : config::kDefaultPollIntervalNoTable;
  return out;
}

Status set_collaboration_config(bool enabled, std::uint64_t idle_threshold_ms) {
  return update_config_toml([&](config::ConfigToml& file) {
    if (!file.collaboration) file.collaboration.emplace();
    file.collaboration->enabled = enabled;
    file.collaboration->idle_threshold_ms = idle_threshold_ms;
  });
}

json::OrderedJson get_skills() {
  const skills::SkillRegistry& registry = skills::load_skills();
  json::OrderedJson out = json::OrderedJson::array();
  for (const skills::SkillInfo& info : registry.infos()) {
    std::string source = "user";
    std::string path;
    if (auto entry = registry.find(info.name)) {
      path = skills::skill_info_from_entry(*entry).path;
      std::error_code ec;
      if (fs::is_regular_file(entry->path.parent_path() / skills::kBuiltinMarker, ec)) source = "builtin";
    }
    json::OrderedJson row;
    row["name"] = info.name;
    row["description"] = info.description;
    row["source"] = std::move(source);
    row["path"] = std::move(path);
    out.push_back(std::move(row));
  }
  return out;
}

std::string app_version() { return fmt::format("{}-{}", kBuildCommit, kBuildDate); }

json::OrderedJson get_app_info() {
  json::OrderedJson features;
  features["gui"] = true;
  features["audio"] = true;
  features["whisper"] = false;
  json::OrderedJson out;
  out["name"] = "YelkMgr LLM CLI";
  out["version"] = app_version();
  out["features"] = std::move(features);
  return out;
}

Status check_update() {
  return fail(ErrorCode::Unavailable, "更新检查未启用，请使用 --features check_update 启用");
}

Status send_task_notification(platform::WindowShell& shell, std::string_view title, std::string_view body,
                              bool success, const Sleeper& sleep) {
  if (auto gui = config::load_gui_config(); gui && !gui->task_notification_enabled) {
    log::info(kLogTarget, "🔕 任务完成通知已禁用，跳过发送");
    return {};
  }
  auto front = platform::get_foreground_window_info();
  if (front && front->title == kFloatingWindowTitle) {
    log::info(kLogTarget, "🔄 检测到浮窗在前台，等待其退出...");
    std::chrono::milliseconds waited{0};
    while (waited < kFloatingWaitLimit) {
      sleep(kFloatingPoll);
      waited += kFloatingPoll;
      auto now = platform::get_foreground_window_info();
      if (!now) break;
      if (now->title != kFloatingWindowTitle) {
        log::info(kLogTarget, "✅ 浮窗已退出，等待了 {}ms", waited.count());
        break;
      }
    }
    if (waited >= kFloatingWaitLimit) log::info(kLogTarget, "⚠️ 等待浮窗退出超时");
  }
  if (auto info = platform::get_foreground_window_info()) {
    log::info(kLogTarget, "active_title: {}, is_minimized: {}", info->title, info->minimized);
    if (info->title == kMainWindowTitle && !info->minimized) {
      log::info(kLogTarget, "🔕 JUVO 主窗口已激活且未最小化, 跳过发送通知");
      return {};
    }
  }
  const std::string summary = fmt::format("{}{}", success ? "✅ " : "❌ ", title);
  if (auto shown = shell.notify(summary, body); !shown) {
    log::error(kLogTarget, "❌ 发送通知失败: {}", shown.error().message());
    return failf(shown.error().code(), "发送通知失败: {}", shown.error().message());
  }
  log::info(kLogTarget, "📢 已发送任务完成通知: {}", summary);
  return {};
}

namespace commands {

CommandAnswer get_app_info(CommandContext&, const CommandArgs&) { return desktop_app::get_app_info(); }

CommandAnswer check_update(CommandContext&, const CommandArgs&) {
  JUVO_TRY(desktop_app::check_update());
  return nullptr;
}

CommandAnswer get_gui_config(CommandContext&, const CommandArgs&) { return desktop_app::get_gui_config(); }

CommandAnswer get_available_monitors(CommandContext&, const CommandArgs&) {
  return desktop_app::get_available_monitors();
}

CommandAnswer set_target_monitor_index(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::set_target_monitor_index(args.int32("index")));
  return nullptr;
}

CommandAnswer get_skills(CommandContext&, const CommandArgs&) { return desktop_app::get_skills(); }

CommandAnswer set_close_behavior(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::set_close_behavior(args.text("behavior")));
  return nullptr;
}

CommandAnswer handle_close_confirm(CommandContext& ctx, const CommandArgs& args) {
  GuiApp& gui = ctx.gui;
  const CloseActions actions{[&gui] { hide_to_tray(gui.shell); }, [&gui] { exit_gui_app(gui); }};
  JUVO_TRY(desktop_app::handle_close_confirm(args.text("action"), args.boolean("remember"), actions));
  return nullptr;
}

CommandAnswer send_task_notification(CommandContext& ctx, const CommandArgs& args) {
  JUVO_TRY(desktop_app::send_task_notification(ctx.gui.shell, args.text("title"), args.text("body"),
                                               args.boolean("success"), current_notification_sleeper()));
  return nullptr;
}

CommandAnswer get_notification_enabled(CommandContext&, const CommandArgs&) {
  JUVO_ASSIGN_OR_RETURN(const bool enabled, desktop_app::get_notification_enabled());
  return enabled;
}

CommandAnswer set_notification_enabled(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::set_notification_enabled(args.boolean("enabled")));
  return nullptr;
}

CommandAnswer get_scheduler_config(CommandContext&, const CommandArgs&) {
  return desktop_app::get_scheduler_config();
}

CommandAnswer get_collaboration_config(CommandContext&, const CommandArgs&) {
  return desktop_app::get_collaboration_config();
}

CommandAnswer set_collaboration_config(CommandContext&, const CommandArgs& args) {
  JUVO_TRY(desktop_app::set_collaboration_config(args.boolean("enabled"), args.count("idleThresholdMs")));
  return nullptr;
}

}  // namespace commands

}  // namespace torvik::desktop_app
