#include "tools/system/bash_output_tool.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/system/background_shells.h"
#include "tools/system/log_targets.h"
#include "tools/system/text.h"
#include "utils/log.h"
#include "utils/regex.h"

namespace torvik::tools::system {
namespace {

using Json = json::Json;

std::optional<std::string> string_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> count_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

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
  if (string_param(params, "bash_id")) return {};
  return fail("Missing required parameter 'bash_id'");
}

Result<ToolResult> BashOutputTool::execute(const Json& params) const {
  auto id = string_param(params, "bash_id");
  if (!id) return fail("Missing bash_id");
  auto filter = string_param(params, "filter");
  auto tail = count_param(params, "tail");
  bool follow = params.is_object() && params.contains("follow") && params["follow"].is_boolean() &&
                params["follow"].get<bool>();
  std::string format = string_param(params, "format").value_or("full");
  log::debug(kBashOutputLogTarget,
             "BashOutput: retrieving output from session {} (filter: {}, tail: {}, follow: {})", *id,
             describe_optional(filter), describe_optional(tail), follow);

  auto& registry = background_shells();
  std::shared_lock registry_lock(registry.mutex);
  auto found = registry.shells.find(*id);
  if (found == registry.shells.end())
    return tool_result_error("Failed to get output: Session not found: " + *id);
  BackgroundShell& shell = *found->second;

  std::vector<std::string> out = take_lines(*shell.stdout_lines, follow);
  std::vector<std::string> err = take_lines(*shell.stderr_lines, follow);
  if (tail) {
    keep_tail(out, *tail);
    keep_tail(err, *tail);
  }
  if (filter) {
    if (auto re = regex::Regex::compile(*filter)) {
      keep_matching(out, *re);
      keep_matching(err, *re);
    } else {
      log::warn(kBashOutputLogTarget, "Invalid regex filter '{}': {}", *filter, re.error().message());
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
  std::string status_text(background_status_name(status));
  auto runtime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shell.start_time);
  std::size_t returned = out.size() + err.size();
  bool has_errors = !err.empty();
  bool is_failed = status == BackgroundShellStatus::Failed;

  Json report = Json::object();
  report["session_id"] = *id;
  report["command"] = shell.command;
  report["status"] = status_text;
  report["runtime_seconds"] = runtime.count();
  report["stdout"] = out;
  report["stderr"] = err;
  report["total_lines_produced"] = total;
  report["lines_returned"] = returned;
  report["has_more_output"] = returned > 0;
  report["filter_applied"] = filter.has_value();
  report["tail_applied"] = tail.has_value();
  report["has_errors"] = has_errors;
  report["is_failed"] = is_failed;
  if (is_failed || has_errors) {
    report["error_summary"] =
        fmt::format("Process {} with {} error lines", is_failed ? "failed" : "has errors", err.size());
  } else {
    report["error_summary"] = nullptr;
  }
  registry_lock.unlock();

  if (is_failed || has_errors) {
    log::warn(kBashOutputLogTarget, "⚠️ Background session {} has errors (status: {}, {} lines)", *id,
              status_text, returned);
  } else {
    log::info(kBashOutputLogTarget, "Retrieved {} lines from session {} (status: {})", returned, *id,
              status_text);
  }

  ToolResult result;
  if (format == "lines_only") {
    std::vector<std::string> lines = out;
    for (const auto& line : err) lines.push_back("[STDERR] " + line);
    result.content = join(lines, "\n");
  } else if (format == "summary") {
    Json summary = Json::object();
    for (const char* key : {"session_id", "status", "runtime_seconds", "total_lines_produced",
                            "lines_returned", "filter_applied", "tail_applied", "has_errors", "is_failed"}) {
      summary[key] = report[key];
    }
    result.content = summary.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    result.content = report.dump(2, ' ', false, Json::error_handler_t::replace);
  }
  if (is_failed) {
    result.display_content = fmt::format(
        "❌ Background session {} FAILED (status: {})\nRetrieved {} lines (stderr: {} lines)\nUse "
        "format='lines_only' to see full output",
        *id, status_text, returned, err.size());
  } else if (has_errors) {
    result.display_content = fmt::format(
        "⚠️ Background session {} has errors (status: {})\nRetrieved {} lines (stderr: {} lines)", *id,
        status_text, returned, err.size());
  } else {
    result.display_content =
        fmt::format("✅ Retrieved {} lines from session {} (status: {})", returned, *id, status_text);
  }
  result.success = true;
  result.metadata = std::move(report);
  return result;
}

KillBashTool::KillBashTool() {
  parameters_ =
      Json{{"type", "object"},
           {"properties",
            {{"shell_id", {{"type", "string"}, {"description", "The ID of the background shell to kill"}}}}},
           {"required", Json::array({"shell_id"})}};
}

std::optional<std::string> KillBashTool::confirmation_prompt(const Json& params) const {
  auto id = string_param(params, "shell_id");
  if (!id) return std::nullopt;
  return "Kill background shell " + *id;
}

Status KillBashTool::validate_params(const Json& params) const {
  if (string_param(params, "shell_id")) return {};
  return fail("Missing required parameter 'shell_id'");
}

Result<ToolResult> KillBashTool::execute(const Json& params) const {
  auto id = string_param(params, "shell_id");
  if (!id) return fail("Missing shell_id");
  log::debug(kBashOutputLogTarget, "KillBash: terminating session {}", *id);

  std::shared_ptr<BackgroundShell> shell;
  {
    auto& registry = background_shells();
    std::unique_lock lock(registry.mutex);
    auto found = registry.shells.find(*id);
    if (found == registry.shells.end())
      return tool_result_error("Failed to kill session: Session not found: " + *id);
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
        log::info(kBashOutputLogTarget, "Successfully killed process for session {}", *id);
      }
    }
  }
  {
    std::unique_lock lock(shell->status->mutex);
    shell->status->value = BackgroundShellStatus::Killed;
  }
  log::info(kBashOutputLogTarget, "Killed session {}", *id);
  return tool_result_success("Successfully killed shell session: " + *id);
}

std::shared_ptr<BashOutputTool> create_bash_output_tool() { return std::make_shared<BashOutputTool>(); }
std::shared_ptr<KillBashTool> create_kill_bash_tool() { return std::make_shared<KillBashTool>(); }

}  // namespace torvik::tools::system
