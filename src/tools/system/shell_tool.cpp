#include "tools/system/shell_tool.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "config/environment_refresh.h"
#include "display/registry.h"
#include "platform/environment.h"
#include "platform/shell.h"
#include "tools/params.h"
#include "tools/system/background_shells.h"
#include "tools/system/log_targets.h"
#include "tools/system/process_spawn.h"
#include "tools/system/shell_analysis.h"
#include "tools/system/shell_command.h"
#include "tools/system/task_group.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::tools::system {
namespace {

using Clock = std::chrono::steady_clock;
using Json = json::Json;

constexpr std::string_view kDescriptionIndent = "\n                ";
constexpr std::string_view kUserInterrupted = "命令被用户中断";
constexpr std::string_view kStoppingLine = "🛑 正在终止命令...";

std::string timeout_message(std::uint64_t secs) {
  return fmt::format(
      "Command timed out after {} seconds. Consider increasing timeout or using 'run_in_background: true'",
      secs);
}

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// The deadline `secs` from `start`; none when it lies beyond any real wait.
std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t secs) {
  constexpr std::uint64_t kForever = 100ULL * 365 * 24 * 3600;
  if (secs >= kForever) return std::nullopt;
  return start + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::int64_t millis_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Json parameter_schema() {
  auto prop = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  Json properties = Json::object();
  properties["command"] = prop("string", "Shell command to execute");
  properties["timeout"] = prop("number", "Command timeout in seconds (default: 120 seconds / 2 minutes)");
  properties["timeout"]["default"] = 120;
  properties["long_running"] = prop("boolean",
                                    "Mark command as long-running (e.g., installers). Increases default "
                                    "timeout and prefers background/streamed "
                                    "execution");
  properties["long_running"]["default"] = false;
  properties["run_in_background"] = prop("boolean", "Run command in background and return immediately");
  properties["run_in_background"]["default"] = false;
  properties["stream_output"] = prop("boolean", "Stream output in real-time (for interactive commands)");
  properties["stream_output"]["default"] = false;
  properties["merge_env"] =
      prop("boolean", "Merge system/user environment over current env (e.g., refresh PATH)");
  properties["merge_env"]["default"] = false;
  properties["cwd"] =
      prop("string", "Working directory for this execution; absolute or relative to tool working_dir");
  properties["use_cmd"] = prop("boolean", "Use CMD instead of PowerShell");
  properties["use_cmd"]["default"] = false;
  return Json{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"command"})}};
}

std::string shell_description() {
  std::string text;
  for (std::string_view line :
       {platform::shell_description_first_line(),
        std::string_view("DO NOT add 'powershell -Command ' or 'cmd /c ' prefix to the command."),
        std::string_view("If you encounter errors caused by escaping issues multiple times, please create a "
                         "temporary script file in the system's temporary directory to execute.")}) {
    text += kDescriptionIndent;
    text += line;
  }
  return text;
}

// Kills the child's tree, logging a failure as a warning with `prefix`.
void kill_tree_logged(platform::ChildProcess& child, std::string_view prefix) {
  if (auto killed = kill_process_tree(&child); !killed) {
    log::warn(kShellLogTarget, "{}{}", prefix, killed.error().message());
  }
}

// The user asked to stop: kill the tree and fail the call.
std::unexpected<Error> abort_command(platform::ChildProcess& child, std::string_view log_line) {
  log::info(kShellLogTarget, "{}", log_line);
  display::display_print_line(std::string(kStoppingLine));
  kill_tree_logged(child, "终止进程树时出错: ");
  return fail(ErrorCode::Aborted, std::string(kUserInterrupted));
}

std::unexpected<Error> time_out_command(platform::ChildProcess& child, std::string_view log_line,
                                        std::uint64_t secs) {
  log::warn(kShellLogTarget, "{}", log_line);
  kill_tree_logged(child, "Failed to kill process tree: ");
  return fail(ErrorCode::Timeout, timeout_message(secs));
}

// Everything one foreground run needs.
struct ForegroundRun {
  std::string given;     // the command as received
  std::string prepared;  // after the rewrites
  ShellSpawnSpec spec;
  std::uint64_t timeout_secs = kDefaultTimeoutSecs;
  bool truncate_output = true;
  std::function<bool()> should_abort;  // the call's stop token, asked every 50 ms
};

std::string success_fallback_text(std::string_view given) {
  std::string lowered = text::to_lower(given);
  if (lowered.find("compress-archive") != std::string::npos) {
    return "压缩操作执行成功 - PowerShell Compress-Archive 命令已完成文件压缩";
  }
  if (lowered.find("mkdir") != std::string::npos) return "目录创建操作执行成功";
  if (lowered.find("copy") != std::string::npos || lowered.find("move") != std::string::npos)
    return "文件操作执行成功";
  return "命令执行成功（无输出内容）";
}

// About how many bytes `value` takes pretty-printed, so that the result's
// buffer can be sized once: strings count their length, everything else a
// little.
std::size_t pretty_size_estimate(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 8;
  std::size_t size = 32;
  if (value.is_structured()) {
    for (const auto& [key, item] : value.items()) size += key.size() + 16 + pretty_size_estimate(item);
  }
  return size;
}

// The result: `message` followed by the facts, and `message` alone for the
// display. The output a command wrote may be large: the facts are written
// straight into the content, sized beforehand, so that no copy beyond the
// result's own texts and the facts is held.
ToolResult with_facts(std::string message, const Json& facts, bool success) {
  ToolResult result;
  std::string& content = result.content;
  const std::size_t estimate = pretty_size_estimate(facts);
  content.reserve(message.size() + 2 + kFactsHeader.size() + estimate + estimate / 16);
  content.append(message).append("\n\n").append(kFactsHeader);
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(content), ' ',
                                            Json::error_handler_t::replace);
  writer.dump(facts, true, false, 2);
  result.display_content = std::move(message);
  result.success = success;
  return result;
}

Result<ToolResult> run_captured(const ForegroundRun& run) {
  log::info(kShellLogTarget, "▶ 正在执行命令: {}", run.prepared);
  auto start = Clock::now();
  auto child = spawn_with_timeout(run.spec);
  if (!child) return std::unexpected(child.error());
  (void)child->take_stdin();  // the command gets the end of its input at once
  auto deadline = deadline_after(start, run.timeout_secs);

  struct Captured {
    std::string out, err;
    std::optional<Error> read_error;
    std::mutex mutex;
  };
  auto captured = std::make_shared<Captured>();
  TaskGroup readers;
  for (auto stream : {OutputStream::Stdout, OutputStream::Stderr}) {
    auto pipe = stream == OutputStream::Stdout ? child->take_stdout() : child->take_stderr();
    if (!pipe) continue;
    readers.spawn([captured, stream,
                   pipe = std::make_shared<platform::PipeReader>(std::move(*pipe))](std::stop_token stop) {
      std::string data;
      auto read = pipe->read_to_end(data, stop);
      std::lock_guard lock(captured->mutex);
      (stream == OutputStream::Stdout ? captured->out : captured->err) = std::move(data);
      if (!read && !stop.stop_requested()) captured->read_error = read.error();
    });
  }

  auto failed = [&](const Error& error) -> std::unexpected<Error> {
    log::warn(kShellLogTarget, "Shell command execution failed: {}", error.message());
    kill_tree_logged(*child, "Failed to kill process tree: ");
    return fail(error_with_prefix("Command execution failed: ", error));
  };
  auto timed_out = [&] {
    return time_out_command(*child, fmt::format("Shell command timed out after {} seconds", run.timeout_secs),
                            run.timeout_secs);
  };
  auto aborted = [&] { return abort_command(*child, "用户中断了shell命令执行（非流式模式）"); };

  switch (readers.wait(deadline, run.should_abort)) {
    case GroupWait::Aborted:
      return aborted();
    case GroupWait::TimedOut:
      return timed_out();
    case GroupWait::Done:
      break;
  }
  if (captured->read_error) return failed(*captured->read_error);
  auto waited = child->wait(deadline, run.should_abort);
  if (!waited) return failed(waited.error());
  if (waited->kind == platform::WaitResult::Kind::Aborted) return aborted();
  if (waited->kind == platform::WaitResult::Kind::TimedOut) return timed_out();

  int exit_code = waited->status.code_or_minus_one();
  std::string out =
      filter_winget_output(decode_command_output(std::move(captured->out), OutputStream::Stdout), run.given);
  std::string err = decode_command_output(std::move(captured->err), OutputStream::Stderr);
  Json facts = Json::object();
  facts["command"] = run.given;
  facts["exit_code"] = exit_code;
  facts["validated_paths"] = collect_validated_paths(run.prepared);
  facts["duration_ms"] = millis_since(start);
  facts["operation_category"] = classify_operation_category(run.given);

  if (exit_code == 0) {
    log::info(kShellLogTarget, "Shell command executed successfully");
    std::string text = text::is_blank(out) ? success_fallback_text(run.given) : std::move(out);
    if (run.truncate_output) display::display_print_line(display_cut(text));
    std::string err_tail = last_lines(err, 10);
    facts["stderr_tail"] = text::is_blank(err_tail) ? std::string("empty.") : "last 10 lines:\n" + err_tail;
    facts["_judgment_guide"] = Json{{"exit_code", "0 表示成功"},
                                    {"stderr_tail", "命令错误输出尾部；\"empty.\" 表示无错误"},
                                    {"validated_paths", "命令中涉及的绝对路径验证结果"}};
    return with_facts(std::move(text), facts, true);
  }

  log::warn(kShellLogTarget, "Shell command failed: {}", err);
  std::string message = fmt::format("❌ 命令执行失败（退出码: {}）\n{}", exit_code, err);
  if (run.truncate_output) display::display_print_line(display_cut(message));
  facts["stdout_tail"] =
      text::is_blank(out) ? std::string("empty.") : "last 10 lines:\n" + last_lines(out, 10);
  facts["enhanced_error"] = build_error_hints(run.given, err);
  facts["_judgment_guide"] = Json{{"exit_code", "非0 表示命令执行失败"},
                                  {"enhanced_error", "包含错误类型分析和解决建议"},
                                  {"stdout_tail", "命令标准输出尾部；\"empty.\" 表示无输出"},
                                  {"validated_paths", "命令中涉及的绝对路径验证结果"}};
  return with_facts(std::move(message), facts, false);
}

Result<ToolResult> run_streamed(const ForegroundRun& run) {
  auto start = Clock::now();
  log::info(kShellLogTarget, "▶ 正在执行命令: {}", run.prepared);
  auto child = spawn_with_timeout(run.spec);
  if (!child) return std::unexpected(child.error());
  (void)child->take_stdin();
  auto out_pipe = child->take_stdout();
  if (!out_pipe) return fail(ErrorCode::Io, "Failed to capture stdout");
  auto err_pipe = child->take_stderr();
  if (!err_pipe) return fail(ErrorCode::Io, "Failed to capture stderr");
  auto deadline = deadline_after(start, run.timeout_secs);
  bool echo = platform::env::get("TORVIK_EFFECTIVE_LOG_TARGET").value_or("console") != "console";

  auto out_lines = std::make_shared<CollectedText>();
  auto err_lines = std::make_shared<CollectedText>();
  TaskGroup pumps;
  pumps.spawn([pipe = std::make_shared<platform::PipeReader>(std::move(*out_pipe)), out_lines, echo](
                  std::stop_token stop) { pump_streamed_stdout(std::move(*pipe), out_lines, echo, stop); });
  pumps.spawn([pipe = std::make_shared<platform::PipeReader>(std::move(*err_pipe)), err_lines, echo](
                  std::stop_token stop) { pump_streamed_stderr(std::move(*pipe), err_lines, echo, stop); });

  auto timed_out = [&] {
    return time_out_command(*child, fmt::format("Command timed out after {} seconds", run.timeout_secs),
                            run.timeout_secs);
  };
  auto aborted = [&] { return abort_command(*child, "用户中断了shell命令执行（流式模式）"); };

  auto waited = child->wait(deadline, run.should_abort);
  if (!waited) {
    log::warn(kShellLogTarget, "Failed to wait for command: {}", waited.error().message());
    kill_tree_logged(*child, "Failed to kill process tree: ");
    return fail(error_with_prefix("Command failed: ", waited.error()));
  }
  if (waited->kind == platform::WaitResult::Kind::Aborted) return aborted();
  if (waited->kind == platform::WaitResult::Kind::TimedOut) return timed_out();
  // A descendant that keeps the pipes open would hold the pumps for ever;
  // the call's time-out and the stop request bound this wait as well.
  switch (pumps.wait(deadline, run.should_abort)) {
    case GroupWait::Aborted:
      return aborted();
    case GroupWait::TimedOut:
      return timed_out();
    case GroupWait::Done:
      break;
  }

  int exit_code = waited->status.code_or_minus_one();
  std::string out, err;
  {
    std::lock_guard lock(out_lines->mutex);
    out = filter_winget_output(std::move(out_lines->text), run.prepared);
  }
  {
    std::lock_guard lock(err_lines->mutex);
    err = std::move(err_lines->text);
  }
  if (out.empty() && err.empty()) out = "completed.";
  if (err.empty()) err = "no error.";

  Json facts = Json::object();
  facts["command"] = run.prepared;
  facts["stdout"] = std::move(out);
  facts["stderr"] = std::move(err);
  facts["exit_code"] = exit_code;
  facts["streamed"] = true;
  facts["validated_paths"] = collect_validated_paths(run.prepared);
  facts["duration_ms"] = millis_since(start);
  facts["operation_category"] = classify_operation_category(run.prepared);
  if (exit_code == 0) {
    facts["_judgment_guide"] = Json{{"exit_code", "0 表示成功"},
                                    {"stdout", "命令标准输出；\"completed.\" 表示无输出内容"},
                                    {"stderr", "命令错误输出；\"no error.\" 表示无错误"},
                                    {"validated_paths", "命令中涉及的绝对路径验证结果"}};
    return with_facts("✅ 命令执行成功（流式输出）", facts, true);
  }
  facts["_judgment_guide"] = Json{{"exit_code", "非0 表示命令执行失败"},
                                  {"stderr", "命令错误输出，包含具体错误信息"},
                                  {"validated_paths", "命令中涉及的绝对路径验证结果"}};
  return with_facts(fmt::format("❌ 命令执行失败（退出码: {}）", exit_code), facts, false);
}

Result<ToolResult> start_background(const std::string& given) {
  std::string id = utils::random_uuid_v4();
  auto record = std::make_shared<BackgroundShell>(id, given);
  platform::SpawnOptions options = background_spawn_options(platform::background_shell_kind(), given);
  log::debug(kShellLogTarget, "Creating background session {} with command: {}", id, given);

  auto spawned = platform::ChildProcess::spawn(options);
  if (!spawned) {
    const auto& e = spawned.error();
    log::error(kShellLogTarget, "Failed to spawn background command '{}': {}", given, e.message);
    return fail(Error::from_errno(
        e.code,
        fmt::format("Failed to start background command: Failed to spawn background command: {}\nCommand: "
                    "{}\nError details: {}",
                    e.message, given, platform::os_error_kind_name(e.code))));
  }
  auto child = std::make_shared<platform::ChildProcess>(std::move(*spawned));
  record->pid = child->pid();
  log::info(kShellLogTarget, "Background process spawned successfully with PID: {} for command: {}",
            child->pid(), given);
  (void)child->take_stdin();

  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();
  {
    // The pumps and the monitor; the last of them to end reaps the child.
    std::lock_guard lock(record->child->mutex);
    record->child->unfinished_tasks = 1 + (out_pipe ? 1 : 0) + (err_pipe ? 1 : 0);
  }
  if (out_pipe) {
    record->add_task(std::jthread([id, pipe = std::make_shared<platform::PipeReader>(std::move(*out_pipe)),
                                   lines = record->stdout_lines, count = record->total_lines,
                                   slot = record->child](std::stop_token stop) {
      run_background_stdout_pump(id, std::move(*pipe), lines, count, slot, stop);
    }));
  } else {
    log::warn(kShellLogTarget, "Failed to capture stdout for background session {}", id);
  }
  if (err_pipe) {
    record->add_task(std::jthread([id, pipe = std::make_shared<platform::PipeReader>(std::move(*err_pipe)),
                                   lines = record->stderr_lines, slot = record->child](std::stop_token stop) {
      run_background_stderr_pump(id, std::move(*pipe), lines, slot, stop);
    }));
  } else {
    log::warn(kShellLogTarget, "Failed to capture stderr for background session {}", id);
  }
  {
    std::lock_guard lock(record->child->mutex);
    record->child->child = std::move(child);
  }
  record->add_task(std::jthread([id, given, slot = record->child, status = record->status,
                                 lines = record->stderr_lines](std::stop_token stop) {
    run_background_monitor(id, given, slot, status, lines, stop);
  }));
  {
    auto& registry = background_shells();
    std::unique_lock lock(registry.mutex);
    registry.shells.insert_or_assign(id, record);
  }
  log::info(kShellLogTarget, "Started background shell session: {}", id);

  Json facts = Json{{"message", "Command started in background"},
                    {"session_id", id},
                    {"command", given},
                    {"hint", "Use bash_output tool to retrieve output or follow logs"}};
  ToolResult result;
  result.content = pretty(facts);
  result.display_content = "Started background session: " + id;
  result.success = true;
  result.metadata = std::move(facts);
  return result;
}

void report_merge_env() {
  auto refreshed = config::refresh_environment_from_registry();
  if (refreshed.empty()) {
    log::warn(kShellLogTarget, "merge_env 启用失败，回退到继承当前环境");
    return;
  }
  // Names only: values may hold secrets.
  std::vector<std::string_view> names;
  for (const auto& [name, value] : refreshed) names.push_back(name);
  log::debug(kShellLogTarget, "merge_env: {}", text::join(names, ", "));
  log::warn(kShellLogTarget, "merge_env 在新架构下暂不支持，将使用继承的环境变量");
}

}  // namespace

ShellTool::ShellTool(std::filesystem::path working_dir)
    : description_(shell_description()),
      working_dir_(std::move(working_dir)),
      parameters_(parameter_schema()) {}

std::shared_ptr<ShellTool> create_shell_tool(std::filesystem::path working_dir) {
  return std::make_shared<ShellTool>(std::move(working_dir));
}

Status ShellTool::validate_params(const json::Json& params) const {
  JUVO_TRY(params::required_string(params, "command", "Missing required field: command"));
  return {};
}

Result<ToolResult> ShellTool::execute(const json::Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop, kUserInterrupted));
  ShellParams p = read_shell_params(params);
  if (!p.command) return fail(ErrorCode::InvalidArgument, "Missing required 'command' parameter");
  const std::string& given = *p.command;

  std::filesystem::path exec_dir = execution_directory(working_dir_, p.cwd);
  std::error_code ec;
  auto process_cwd = std::filesystem::current_path(ec);
  log::debug(kShellLogTarget, "ShellTool execute: self.working_dir={}, exec_cwd={}, process_cwd={}",
             working_dir_.string(), exec_dir.string(), ec ? "Error: " + ec.message() : process_cwd.string());

  std::uint64_t timeout = effective_timeout_secs(p, given);

  if (p.run_in_background) {
    log::debug(kShellLogTarget, "Starting background shell command: {}", given);
    return start_background(given);
  }

  log::debug(kShellLogTarget, "Executing shell command: {}", given);
  platform::ShellKind kind = platform::shell_kind(p.use_cmd);
  PreparedCommand prepared = prepare_command(given, kind);
  if (prepared.refusal) return std::move(*prepared.refusal);

  ForegroundRun run;
  run.given = given;
  run.prepared = prepared.text;
  run.spec = shell_spawn_spec(kind, prepared.text);
  run.spec.cwd = exec_dir;
  run.timeout_secs = timeout;
  run.truncate_output = p.truncate_output;
  if (context.stop.stop_possible()) {
    run.should_abort = [stop = context.stop] { return stop.stop_requested(); };
  }

  if (p.merge_env) report_merge_env();
  log::debug(kShellLogTarget, "Shell command config: shell={}, arg={}, cmd={}", run.spec.program,
             run.spec.first_arg, run.spec.command_arg);

  if (p.stream_output || p.long_running) return run_streamed(run);
  return run_captured(run);
}

}  // namespace torvik::tools::system
