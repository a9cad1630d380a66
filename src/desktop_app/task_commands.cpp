#include "desktop_app/task_commands.h"

#include <ctime>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "console/console_commands.h"
#include "console/task_executor.h"
#include "desktop_app/app_parts.h"
#include "desktop_app/app_state.h"
#include "desktop_app/command_bodies.h"
#include "desktop_app/renderers.h"
#include "display/registry.h"
#include "global_state/abort_flags.h"
#include "session/session_manager.h"
#include "utils/log.h"

namespace torvik::desktop_app {
namespace {

constexpr std::string_view kSessionRequired = "GUI 模式下必须提供 session_id";

// The sessions whose execute_question has not answered yet.
class RunningSessions {
 public:
  bool try_enter(const std::string& id) {
    std::lock_guard lock(mutex_);
    return ids_.insert(id).second;
  }
  void leave(const std::string& id) {
    std::lock_guard lock(mutex_);
    ids_.erase(id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> ids_;
};

RunningSessions& running_sessions() {
  static RunningSessions sessions;
  return sessions;
}

// Keeps a session marked as running until the call answers, on every path.
class RunningMark {
 public:
  explicit RunningMark(std::string id) : id_(std::move(id)) {}
  ~RunningMark() { running_sessions().leave(id_); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::string id_;
};

void release_session_state(const std::string& id) {
  display::unregister_session_renderer(id);
  global_state::remove_session_abort_flag(id);
}

}  // namespace

std::string_view exit_reason_name(const agents::AgentTaskResult& result) {
  static constexpr std::string_view kNames[] = {
      "Completed", "MaxIterationsReached", "AbortedByUser", "SecurityBlocked", "ToolLoopDetected",
      "LlmError",  "InternalError",        "Unknown"};
  const std::size_t code = result.outcome_code;
  return code < std::size(kNames) ? kNames[code] : kNames[7];
}

json::Json task_outcome_json(const agents::AgentTaskResult& result, std::string content) {
  json::Json out = json::Json::object();
  out["content"] = std::move(content);
  out["exit_reason"] = std::string(exit_reason_name(result));
  out["can_continue"] = result.outcome_flag;
  return out;
}

Result<json::Json> execute_question(std::string_view question, const std::optional<std::string>& session_id,
                                    const SessionRendererFactory& make_renderer,
                                    const AppWaiter& wait_for_app) {
  log::info(kLogTarget, "🤖 GUI 收到问题: {} (session: {})", question,
            config::debug_optional_text(session_id));
  if (!session_id) return fail(ErrorCode::InvalidArgument, std::string(kSessionRequired));
  const std::string& id = *session_id;
  // A second run of a running session would take over its renderer and drop
  // its stop flag; it is refused before either is touched.
  if (!running_sessions().try_enter(id)) return failf(ErrorCode::Refused, "会话已有任务在执行: {}", id);
  RunningMark running(id);

  display::register_session_renderer(id, make_renderer(id));
  global_state::reset_session_abort_flag(id);

  auto app = wait_for_app();
  if (!app) return fail(std::move(app).error());
  JUVO_ASSIGN_OR_RETURN(session::SessionManager * sessions, session_manager_of(**app));
  JUVO_TRY(tool_registry_of(**app));

  const console::TaskExecutor executor(*app);
  Result<json::Json> answer = [&]() -> Result<json::Json> {
    auto result = executor.run_task_with_agent(question, id);
    if (!result) return fail(std::move(result).error());
    std::string content = console::strip_you_lines(result->answer);
    session::ConversationHandle handle = sessions->get_or_create_session(id);
    JUVO_TRY(console::TaskExecutor::append_final_answer(handle, content));
    return task_outcome_json(*result, std::move(content));
  }();
  if (!answer) answer = fail(top_level_error(answer.error()));
  if (!answer) log::error(kLogTarget, "❌ GUI 问题执行失败: {}", answer.error().message());
  release_session_state(id);
  if (!answer) return answer;
  log::info(kLogTarget, "✅ GUI 问题执行成功");
  return answer;
}

Status clear_conversation(const AppWaiter& wait_for_app) {
  log::info(kLogTarget, "🗑️ GUI 清空对话历史");
  auto app = wait_for_app();
  if (!app) return fail(std::move(app).error());
  JUVO_TRY(session_manager_of(**app));
  if (auto cleared = console::clear_conversation_history(console::TaskExecutor(*app)); !cleared) {
    log::error(kLogTarget, "❌ 清空对话历史失败: {}", cleared.error().message());
    return cleared;
  }
  log::info(kLogTarget, "✅ 对话历史已清空");
  return {};
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

Result<json::Json> get_conversation_stats(const console::AgentApp& app,
                                          const std::optional<std::string>& session_id) {
  if (!session_id) return fail(ErrorCode::InvalidArgument, std::string(kSessionRequired));
  JUVO_ASSIGN_OR_RETURN(session::SessionManager * sessions, session_manager_of(app));
  session::ConversationHandle handle = sessions->get_or_create_session(*session_id);
  session::ConversationStats stats =
      session::get_session_stats(handle).value_or(session::ConversationStats{});
  session::ConversationCounters counters = handle.get_counters().value_or(session::ConversationCounters{});
  json::Json out = json::Json::object();
  out["message_count"] = counters.message_count;
  out["total_compressions"] = stats.total_compressions;
  out["last_compression"] =
      stats.last_compression ? json::Json(rfc3339_utc(*stats.last_compression)) : json::Json();
  out["total_tokens"] = counters.total_tokens;
  return out;
}

namespace commands {

CommandAnswer execute_question(CommandContext& ctx, const CommandArgs& args) {
  platform::WindowShell& shell = ctx.gui.shell;
  return desktop_app::execute_question(
      args.text("question"), args.session_id(),
      [&shell](const std::string& id) -> display::DisplayRendererHandle {
        return std::make_shared<GuiRenderer>(shell, id);
      },
      [&ctx]() -> Result<std::shared_ptr<const console::AgentApp>> { return ctx.app; });
}

CommandAnswer clear_conversation(CommandContext& ctx, const CommandArgs&) {
  JUVO_TRY(desktop_app::clear_conversation(
      [&ctx]() -> Result<std::shared_ptr<const console::AgentApp>> { return ctx.app; }));
  return nullptr;
}

CommandAnswer get_conversation_stats(CommandContext& ctx, const CommandArgs& args) {
  return desktop_app::get_conversation_stats(*ctx.app, args.session_id());
}

}  // namespace commands

}  // namespace torvik::desktop_app
