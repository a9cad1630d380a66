#pragma once

// The window commands the pages may call: their names in matching order,
// their arguments with the JSON each accepts, whether they run inline (on the
// shell's thread) or on the worker pool, and whether they need the agent
// application. Arguments arrive as one JSON object with camelCase keys.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace torvik::desktop_app {

enum class ArgType {
  Text,      // string
  OptText,   // string, null or absent
  Bool,      // true / false
  OptBool,   // true, false, null or absent
  Int,       // integer within 32-bit signed
  Long,      // integer within 64-bit signed
  Count,     // integer within 64-bit unsigned
  TextList,  // array of strings
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// What a command needs of the agent application before its body runs.
enum class AppNeed {
  None,
  Wait,        // wait_for_app_ready; a failed or late build answers its text
  Refuse,      // "应用尚未初始化" while the application is not built
  WaitRefuse,  // both, in this order
};

enum class CommandId {
  ExecuteQuestion,
  SubmitUserConfirmation,
  GetAppInfo,
  ClearConversation,
  GetConversationStats,
  GetHistorySessions,
  GetScheduledSessions,
  SwitchSession,
  CreateNewSession,
  DeleteSession,
  GetCurrentMessages,
  ShowFloatingWindow,
  HideFloatingWindow,
  StopCurrentTask,
  ResetAbortFlag,
  CheckUpdate,
  GetGuiConfig,
  GetAvailableMonitors,
  SetTargetMonitorIndex,
  GetSandboxPolicies,
  CreateSandboxPolicy,
  DeleteSandboxPolicy,
  AddSandboxFsPath,
  RemoveSandboxFsPath,
  UpdateSandboxPolicyNetwork,
  GetSandboxPolicyTools,
  UpdateSandboxPolicyTools,
  GetAvailableSandboxTools,
  GetSkills,
  GetMemories,
  DeleteMemory,
  GetSessionSandboxPolicy,
  SetSessionSandboxPolicy,
  SetCloseBehavior,
  HandleCloseConfirm,
  NotifyFrontendReady,
  SendTaskNotification,
  GetNotificationEnabled,
  SetNotificationEnabled,
  GetSchedulerConfig,
  SetSchedulerConfig,
  GetCollaborationConfig,
  SetCollaborationConfig,
  GetAllScheduledTasks,
  UpsertScheduledTask,
  DeleteScheduledTask,
};

struct CommandRow {
  CommandId id;
  std::string_view name;
  std::vector<ArgSpec> args;
  bool async = false;
  AppNeed app = AppNeed::None;
  // `sessionId` is read as optional text but must be given.
  bool session_required = false;
};

// The 46 rows in matching order.
std::span<const CommandRow> command_table();

// The row named `name` (exact, case-sensitive comparison), or null.
const CommandRow* find_command(std::string_view name);

// The answer to a session-required command called without `sessionId`.
inline constexpr std::string_view kSessionRequiredText = "GUI 模式下必须提供 session_id";

// A command's arguments, read and checked against its row. The accessors
// take a key of the row with the matching type; asking for another key or
// type is a programming error (std::logic_error).
class CommandArgs {
 public:
  // An absent optional value (null or no key) is std::monostate.
  using Value =
      std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, std::vector<std::string>>;

  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::int32_t int32(std::string_view key) const;
  std::int64_t int64(std::string_view key) const;
  std::uint64_t count(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;

  // `sessionId`, given or not.
  std::optional<std::string> session_id() const { return opt_text("sessionId"); }

  // Building (read_command_args; tests of the bodies).
  CommandArgs& set(std::string_view key, Value value);

 private:
  const Value& at(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

// Reads the row's arguments from `args` in the row's order; the first
// missing key of a required argument fails with "command <name> is missing
// the argument <key>", the first value of the wrong type with "invalid
// argument <key> for command <name>: <what was expected and found>" (both
// InvalidArgument). A command without arguments accepts any value.
Result<CommandArgs> read_command_args(const CommandRow& row, const nlohmann::json& args);

}  // namespace torvik::desktop_app
