#include "desktop_app/command_table.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace torvik::desktop_app {

namespace {

using enum ArgType;
using enum AppNeed;

std::vector<CommandRow> make_table() {
  using C = CommandId;
  // clang-format off
  return {
      {C::ExecuteQuestion, "execute_question", {{"question", Text}, {"sessionId", OptText}}, true, Wait, true},
      {C::SubmitUserConfirmation, "submit_user_confirmation", {{"id", Text}, {"input", Text}}, false, None, false},
      {C::GetAppInfo, "get_app_info", {}, true, None, false},
      {C::ClearConversation, "clear_conversation", {}, true, Wait, false},
      {C::GetConversationStats, "get_conversation_stats", {{"sessionId", OptText}}, true, Refuse, true},
      {C::GetHistorySessions, "get_history_sessions", {}, true, None, false},
      {C::GetScheduledSessions, "get_scheduled_sessions", {}, true, None, false},
      {C::SwitchSession, "switch_session", {{"sessionId", Text}}, true, Refuse, false},
      {C::CreateNewSession, "create_new_session", {}, true, Refuse, false},
      {C::DeleteSession, "delete_session", {{"sessionId", Text}}, true, Refuse, false},
      {C::GetCurrentMessages, "get_current_messages", {{"sessionId", OptText}}, true, Refuse, true},
      {C::ShowFloatingWindow, "show_floating_window", {}, true, None, false},
      {C::HideFloatingWindow, "hide_floating_window", {}, true, None, false},
      {C::StopCurrentTask, "stop_current_task", {{"sessionId", OptText}}, false, None, false},
      {C::ResetAbortFlag, "reset_abort_flag", {{"sessionId", OptText}}, false, None, false},
      {C::CheckUpdate, "check_update", {}, true, None, false},
      {C::GetGuiConfig, "get_gui_config", {}, false, None, false},
      {C::GetAvailableMonitors, "get_available_monitors", {}, false, None, false},
      {C::SetTargetMonitorIndex, "set_target_monitor_index", {{"index", Int}}, false, None, false},
      {C::GetSandboxPolicies, "get_sandbox_policies", {}, false, None, false},
      {C::CreateSandboxPolicy, "create_sandbox_policy", {{"name", Text}, {"networkEnabled", Bool}}, false, None, false},
      {C::DeleteSandboxPolicy, "delete_sandbox_policy", {{"name", Text}}, false, None, false},
      {C::AddSandboxFsPath, "add_sandbox_fs_path",
       {{"policy", Text}, {"path", Text}, {"access", Text}, {"inherit", OptBool}}, false, None, false},
      {C::RemoveSandboxFsPath, "remove_sandbox_fs_path", {{"policy", Text}, {"path", Text}}, false, None, false},
      {C::UpdateSandboxPolicyNetwork, "update_sandbox_policy_network",
       {{"policyName", Text}, {"networkEnabled", Bool}}, true, None, false},
      {C::GetSandboxPolicyTools, "get_sandbox_policy_tools", {{"policy", Text}}, false, None, false},
      {C::UpdateSandboxPolicyTools, "update_sandbox_policy_tools", {{"policy", Text}, {"tools", TextList}}, false, None, false},
      {C::GetAvailableSandboxTools, "get_available_sandbox_tools", {}, false, None, false},
      {C::GetSkills, "get_skills", {}, false, None, false},
      {C::GetMemories, "get_memories", {{"includeGlobal", OptBool}}, true, WaitRefuse, false},
      {C::DeleteMemory, "delete_memory", {{"memoryId", Long}}, true, WaitRefuse, false},
      {C::GetSessionSandboxPolicy, "get_session_sandbox_policy", {{"sessionId", OptText}}, false, None, false},
      {C::SetSessionSandboxPolicy, "set_session_sandbox_policy", {{"sessionId", Text}, {"policyName", OptText}}, false, None, false},
      {C::SetCloseBehavior, "set_close_behavior", {{"behavior", Text}}, false, None, false},
      {C::HandleCloseConfirm, "handle_close_confirm", {{"action", Text}, {"remember", Bool}}, false, None, false},
      {C::NotifyFrontendReady, "notify_frontend_ready", {}, false, None, false},
      {C::SendTaskNotification, "send_task_notification", {{"title", Text}, {"body", Text}, {"success", Bool}}, true, None, false},
      {C::GetNotificationEnabled, "get_notification_enabled", {}, false, None, false},
      {C::SetNotificationEnabled, "set_notification_enabled", {{"enabled", Bool}}, false, None, false},
      {C::GetSchedulerConfig, "get_scheduler_config", {}, false, None, false},
      {C::SetSchedulerConfig, "set_scheduler_config", {{"enabled", Bool}, {"pollIntervalSecs", Count}}, true, None, false},
      {C::GetCollaborationConfig, "get_collaboration_config", {}, false, None, false},
      {C::SetCollaborationConfig, "set_collaboration_config", {{"enabled", Bool}, {"idleThresholdMs", Count}}, false, None, false},
      {C::GetAllScheduledTasks, "get_all_scheduled_tasks", {}, true, None, false},
      {C::UpsertScheduledTask, "upsert_scheduled_task",
       {{"id", OptText}, {"name", Text}, {"prompt", Text}, {"cron", Text}, {"enabled", OptBool},
        {"shownName", OptText}, {"shownPrompt", OptText}, {"shownCron", OptText}, {"shownEnabled", OptBool}},
       true, None, false},
      {C::DeleteScheduledTask, "delete_scheduled_task", {{"id", Text}}, true, None, false},
  };
  // clang-format on
}

bool is_optional(ArgType type) { return type == OptText || type == OptBool; }

std::string_view expected_text(ArgType type) {
  switch (type) {
    case Text:
      return "a string";
    case OptText:
      return "a string or null";
    case Bool:
      return "a boolean";
    case OptBool:
      return "a boolean or null";
    case Int:
      return "an integer from -2147483648 to 2147483647";
    case Long:
      return "an integer from -9223372036854775808 to 9223372036854775807";
    case Count:
      return "an integer from 0 to 18446744073709551615";
    case TextList:
      return "an array of strings";
  }
  return "a value";
}

// What a JSON value is, for the invalid-argument text.
std::string found_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean {}", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer {}", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point {}", value.dump());
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "another value";
  }
}

// The value of `json` as `type`, or nullopt when it is not one.
std::optional<CommandArgs::Value> convert(const nlohmann::json& json, ArgType type) {
  switch (type) {
    case OptText:
      if (json.is_null()) return CommandArgs::Value{};
      [[fallthrough]];
    case Text:
      if (json.is_string()) return CommandArgs::Value{json.get<std::string>()};
      return std::nullopt;
    case OptBool:
      if (json.is_null()) return CommandArgs::Value{};
      [[fallthrough]];
    case Bool:
      if (json.is_boolean()) return CommandArgs::Value{json.get<bool>()};
      return std::nullopt;
    case Int:
    case Long: {
      std::int64_t v = 0;
      if (json.is_number_unsigned()) {
        auto u = json.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        v = static_cast<std::int64_t>(u);
      } else if (json.is_number_integer()) {
        v = json.get<std::int64_t>();
      } else {
        return std::nullopt;
      }
      if (type == Int &&
          (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
      }
      return CommandArgs::Value{v};
    }
    case Count:
      if (json.is_number_unsigned()) return CommandArgs::Value{json.get<std::uint64_t>()};
      if (json.is_number_integer() && json.get<std::int64_t>() >= 0) {
        return CommandArgs::Value{static_cast<std::uint64_t>(json.get<std::int64_t>())};
      }
      return std::nullopt;
    case TextList: {
      if (!json.is_array()) return std::nullopt;
      std::vector<std::string> list;
      list.reserve(json.size());
      for (const auto& item : json) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
      }
      return CommandArgs::Value{std::move(list)};
    }
  }
  return std::nullopt;
}

[[noreturn]] void misuse(std::string_view key) {
  throw std::logic_error(fmt::format("command argument {} read with another type or not declared", key));
}

}  // namespace

std::span<const CommandRow> command_table() {
  static const std::vector<CommandRow> table = make_table();
  return table;
}

const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

Result<CommandArgs> read_command_args(const CommandRow& row, const nlohmann::json& args) {
  CommandArgs out;
  if (row.args.empty()) return out;
  for (const ArgSpec& spec : row.args) {
    const nlohmann::json* json = nullptr;
    if (args.is_object()) {
      if (auto it = args.find(spec.key); it != args.end()) json = &*it;
    }
    if (json == nullptr) {
      if (is_optional(spec.type)) {
        out.set(spec.key, CommandArgs::Value{});
        continue;
      }
      return failf(ErrorCode::InvalidArgument, "command {} is missing the argument {}", row.name, spec.key);
    }
    auto value = convert(*json, spec.type);
    if (!value) {
      return failf(ErrorCode::InvalidArgument, "invalid argument {} for command {}: expected {}, found {}",
                   spec.key, row.name, expected_text(spec.type), found_text(*json));
    }
    out.set(spec.key, std::move(*value));
  }
  return out;
}

CommandArgs& CommandArgs::set(std::string_view key, Value value) {
  values_.insert_or_assign(std::string(key), std::move(value));
  return *this;
}

const CommandArgs::Value& CommandArgs::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) misuse(key);
  return it->second;
}

const std::string& CommandArgs::text(std::string_view key) const {
  const auto* v = std::get_if<std::string>(&at(key));
  if (!v) misuse(key);
  return *v;
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const Value& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  const auto* s = std::get_if<std::string>(&v);
  if (!s) misuse(key);
  return *s;
}

bool CommandArgs::boolean(std::string_view key) const {
  const auto* v = std::get_if<bool>(&at(key));
  if (!v) misuse(key);
  return *v;
}

std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
  const Value& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  const auto* b = std::get_if<bool>(&v);
  if (!b) misuse(key);
  return *b;
}

std::int32_t CommandArgs::int32(std::string_view key) const {
  const auto* v = std::get_if<std::int64_t>(&at(key));
  if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    misuse(key);
  }
  return static_cast<std::int32_t>(*v);
}

std::int64_t CommandArgs::int64(std::string_view key) const {
  const auto* v = std::get_if<std::int64_t>(&at(key));
  if (!v) misuse(key);
  return *v;
}

std::uint64_t CommandArgs::count(std::string_view key) const {
  const auto* v = std::get_if<std::uint64_t>(&at(key));
  if (!v) misuse(key);
  return *v;
}

const std::vector<std::string>& CommandArgs::text_list(std::string_view key) const {
  const auto* v = std::get_if<std::vector<std::string>>(&at(key));
  if (!v) misuse(key);
  return *v;
}

}  // namespace torvik::desktop_app
