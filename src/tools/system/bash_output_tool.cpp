#include "tools/system/bash_output_tool.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/params.h"
#include "tools/system/background_shells.h"
#include "tools/system/log_targets.h"
#include "utils/log.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace torvik::tools::system {
namespace {

using Json = json::Json;

std::vector<std::string> take_lines(SharedLines& shared, bool follow) {
  if (follow) {
    std::unique_lock lock(shared.mutex);
    std::vector<std::string> taken(std::make_move_iterator(shared.lines.begin()),
                                   std::make_move_iterator(shared.lines.end()));
    shared.lines.clear();
    return taken;
  }
  std::shared_lock lock(shared.mutex);
  return {shared.lines.begin(), shared.lines.end()};
}

void keep_tail(std::vector<std::string>& lines, std::uint64_t tail) {
  if (lines.size() > tail) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(tail));
}

void keep_matching(std::vector<std::string>& lines, const regex::Regex& re) {
  std::erase_if(lines, [&](const std::string& line) { return !re.partial_match(line); });
}

std::string describe_optional(const std::optional<std::string>& v) {
  return v ? "Some(\"" + *v + "\")" : "None";
}
std::string describe_optional(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The parameters of one bash_output call.
struct OutputRequest {
  std::string id;
  std::optional<std::string> filter;
  std::optional<std::uint64_t> tail;
  bool follow = false;
  std::string format;
};

Result<OutputRequest> read_output_request(const Json& params) {
  OutputRequest request;
  JUVO_ASSIGN_OR_RETURN(request.id, params::required_string(params, "bash_id", "Missing bash_id"));
  request.filter = params::optional_string(params, "filter");
  request.tail = params::optional_uint(params, "tail");
  request.follow = params::optional_bool(params, "follow").value_or(false);
  request.format = params::optional_string(params, "format").value_or("full");
  return request;
}

// What one call took from a session, with the session's state.
struct SessionOutput {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::string status_text;
  bool has_errors = false;
  bool is_failed = false;
  Json report;  // the "full" form
};

// Takes the lines the request asks for from `shell` and describes them.
SessionOutput collect_output(BackgroundShell& shell, const OutputRequest& request) {
  SessionOutput o;
  o.out = take_lines(*shell.stdout_lines, request.follow);
  o.err = take_lines(*shell.stderr_lines, request.follow);
  if (request.tail) {
    keep_tail(o.out, *request.tail);
    keep_tail(o.err, *request.tail);
  }
  if (request.filter) {
    if (auto re = regex::Regex::compile(*request.filter)) {
      keep_matching(o.out, *re);
      keep_matching(o.err, *re);
    } else {
      log::warn(kBashOutputLogTarget, "Invalid regex filter '{}': {}", *request.filter, re.error().message());
    }
  }

  BackgroundShellStatus status;
  {
    std::shared_lock lock(shell.status->mutex);
    status = shell.status->value;
  }
  std::uint64_t total;
  {
    std::shared_lock lock(shell.total_lines->mutex);
    total = shell.total_lines->value;
  }
  o.status_text = std::string(background_status_name(status));
  auto runtime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shell.start_time);
  std::size_t returned = o.out.size() + o.err.size();
  o.has_errors = !o.err.empty();
  o.is_failed = status == BackgroundShellStatus::Failed;

  Json& report = o.report;
  report = Json::object();
  report["session_id"] = request.id;
  report["command"] = shell.command;
  report["status"] = o.status_text;
  report["runtime_seconds"] = runtime.count();
  report["stdout"] = o.out;
  report["stderr"] = o.err;
  report["total_lines_produced"] = total;
  report["lines_returned"] = returned;
  report["has_more_output"] = returned > 0;
  report["filter_applied"] = request.filter.has_value();
  report["tail_applied"] = request.tail.has_value();
  report["has_errors"] = o.has_errors;
  report["is_failed"] = o.is_failed;
  if (o.is_failed || o.has_errors) {
    report["error_summary"] =
        fmt::format("Process {} with {} error lines", o.is_failed ? "failed" : "has errors", o.err.size());
  } else {
    report["error_summary"] = nullptr;
  }
  return o;
}

// The answer in the requested format.
ToolResult output_result(const OutputRequest& request, SessionOutput o) {
  const std::string& id = request.id;
  std::size_t returned = o.out.size() + o.err.size();
  ToolResult result;
  if (request.format == "lines_only") {
    std::vector<std::string> lines = o.out;
    for (const auto& line : o.err) lines.push_back("[STDERR] " + line);
    result.content = text::join(lines, "\n");
  } else if (request.format == "summary") {
    Json summary = Json::object();
    for (const char* key : {"session_id", "status", "runtime_seconds", "total_lines_produced",
                            "lines_returned", "filter_applied", "tail_applied", "has_errors", "is_failed"}) {
      summary[key] = o.report[key];
    }
    result.content = summary.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    result.content = o.report.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  if (o.is_failed) {
    result.display_content = fmt::format(
        "❌ Background session {} FAILED (status: {})\nRetrieved {} lines (stderr: {} lines)\nUse "
        "format='lines_only' to see full output",
        id, o.status_text, returned, o.err.size());
  } else if (o.has_errors) {
    result.display_content = fmt::format(
        "⚠️ Background session {} has errors (status: {})\nRetrieved {} lines (stderr: {} lines)", id,
        o.status_text, returned, o.err.size());
  } else {
    result.display_content =
        fmt::format("✅ Retrieved {} lines from session {} (status: {})", returned, id, o.status_text);
  }
  result.success = true;
  result.metadata = std::move(o.report);
  return result;
}

}  // namespace

BashOutputTool::BashOutputTool() {
  Json properties = Json::object();
  properties["bash_id"] = {{"type", "string"},
                           {"description", "The ID of the background shell to retrieve output from"}};
  properties["filter"] = {
      {"type", "string"},
      {"description",
       "Optional regex to filter output lines (e.g., 'ERROR|WARN' to show errors and warnings)"}};
  properties["tail"] = {{"type", "number"},
                        {"description", "Only return the last N lines of output (like tail -n)"}};
  properties["follow"] = {
      {"type", "boolean"},
      {"default", false},
      {"description", "If true, return only new output since last read (default: false)"}};
  properties["format"] = {
      {"type", "string"},
      {"enum", Json::array({"full", "lines_only", "summary"})},
      {"default", "full"},
      {"description",
       "Output format: full (with metadata), lines_only (just output lines), summary (statistics only)"}};
  parameters_ =
      Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({"bash_id"})}};
}

Status BashOutputTool::validate_params(const Json& params) const {
  JUVO_TRY(params::required_string(params, "bash_id"));
  return {};
}

Result<ToolResult> BashOutputTool::execute(const Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(OutputRequest request, read_output_request(params));
  const std::string& id = request.id;
  log::debug(kBashOutputLogTarget,
             "BashOutput: retrieving output from session {} (filter: {}, tail: {}, follow: {})", id,
             describe_optional(request.filter), describe_optional(request.tail), request.follow);

  auto& registry = background_shells();
  std::shared_lock registry_lock(registry.mutex);
  auto found = registry.shells.find(id);
  if (found == registry.shells.end())
    return tool_result_error("Failed to get output: Session not found: " + id);
  SessionOutput output = collect_output(*found->second, request);
  registry_lock.unlock();

  std::size_t returned = output.out.size() + output.err.size();
  if (output.is_failed || output.has_errors) {
    log::warn(kBashOutputLogTarget, "⚠️ Background session {} has errors (status: {}, {} lines)", id,
              output.status_text, returned);
  } else {
    log::info(kBashOutputLogTarget, "Retrieved {} lines from session {} (status: {})", returned, id,
              output.status_text);
  }
  return output_result(request, std::move(output));
}

KillBashTool::KillBashTool() {
  parameters_ =
      Json{{"type", "object"},
           {"properties",
            {{"shell_id", {{"type", "string"}, {"description", "The ID of the background shell to kill"}}}}},
           {"required", Json::array({"shell_id"})}};
}

std::optional<std::string> KillBashTool::confirmation_prompt(const Json& params) const {
  auto id = params::optional_string(params, "shell_id");
  if (!id) return std::nullopt;
  return "Kill background shell " + *id;
}

Status KillBashTool::validate_params(const Json& params) const {
  JUVO_TRY(params::required_string(params, "shell_id"));
  return {};
}

Result<ToolResult> KillBashTool::execute(const Json& params, const ToolCallContext& context) const {
  JUVO_TRY(check_stop(context.stop));
  JUVO_ASSIGN_OR_RETURN(const std::string id,
                        params::required_string(params, "shell_id", "Missing shell_id"));
  log::debug(kBashOutputLogTarget, "KillBash: terminating session {}", id);

  std::shared_ptr<BackgroundShell> shell;
  {
    auto& registry = background_shells();
    std::unique_lock lock(registry.mutex);
    auto found = registry.shells.find(id);
    if (found == registry.shells.end())
      return tool_result_error("Failed to kill session: Session not found: " + id);
    shell = std::move(found->second);
    registry.shells.erase(found);
  }
  {
    std::lock_guard lock(shell->child->mutex);
    if (auto& child = shell->child->child) {
      log::debug(kBashOutputLogTarget, "Killing background process with PID: {}", child->pid());
      // The whole process group goes, so nothing the command started lingers.
      Status killed = child->kill_tree();
      if (killed) {
        auto waited = child->wait();
        if (!waited) killed = std::unexpected(waited.error());
      }
      if (!killed) {
        log::warn(kBashOutputLogTarget, "Failed to kill process (may have already exited): {}",
                  killed.error().message());
      } else {
        log::info(kBashOutputLogTarget, "Successfully killed process for session {}", id);
      }
    }
  }
  {
    std::unique_lock lock(shell->status->mutex);
    shell->status->value = BackgroundShellStatus::Killed;
  }
  log::info(kBashOutputLogTarget, "Killed session {}", id);
  return tool_result_success("Successfully killed shell session: " + id);
}

std::shared_ptr<BashOutputTool> create_bash_output_tool() { return std::make_shared<BashOutputTool>(); }
std::shared_ptr<KillBashTool> create_kill_bash_tool() { return std::make_shared<KillBashTool>(); }

}  // namespace torvik::tools::system
