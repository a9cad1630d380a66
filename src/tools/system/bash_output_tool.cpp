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

// The lines of `shared` the request selects: the last `tail` of them, then
// those `filter` matches, oldest first. With `follow`, every line is taken
// out of the list (kept or not); otherwise only the selected ones are
// copied, so a call never copies lines it does not return.
std::vector<std::string> select_lines(SharedLines& shared, bool follow, std::optional<std::uint64_t> tail,
                                      const regex::Regex* filter) {
  auto selected = [&](const std::string& line) { return filter == nullptr || filter->partial_match(line); };
  std::vector<std::string> out;
  if (follow) {
    {
      std::unique_lock lock(shared.mutex);
      out.assign(std::make_move_iterator(shared.lines.begin()), std::make_move_iterator(shared.lines.end()));
      shared.lines.clear();
    }
    if (tail && out.size() > *tail) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*tail));
    std::erase_if(out, [&](const std::string& line) { return !selected(line); });
    return out;
  }
  std::shared_lock lock(shared.mutex);
  auto first = shared.lines.begin();
  if (tail && shared.lines.size() > *tail) first = shared.lines.end() - static_cast<std::ptrdiff_t>(*tail);
  for (auto it = first; it != shared.lines.end(); ++it) {
    if (selected(*it)) out.push_back(*it);
  }
  return out;
}

// `lines` as a JSON array, the texts moved in.
Json json_array_of(std::vector<std::string> lines) {
  Json array = Json::array();
  for (auto& line : lines) array.push_back(std::move(line));
  return array;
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
  std::size_t out_count = 0;
  std::size_t err_count = 0;
  std::string status_text;
  bool has_errors = false;
  bool is_failed = false;
  Json report;  // the "full" form, holding the returned lines
};

// Takes the lines the request asks for from `shell` and describes them.
SessionOutput collect_output(BackgroundShell& shell, const OutputRequest& request) {
  std::optional<regex::Regex> filter;
  if (request.filter) {
    if (auto re = regex::Regex::compile(*request.filter)) {
      filter = std::move(*re);
    } else {
      log::warn(kBashOutputLogTarget, "Invalid regex filter '{}': {}", *request.filter, re.error().message());
    }
  }
  const regex::Regex* re = filter ? &*filter : nullptr;
  std::vector<std::string> out = select_lines(*shell.stdout_lines, request.follow, request.tail, re);
  std::vector<std::string> err = select_lines(*shell.stderr_lines, request.follow, request.tail, re);

  SessionOutput o;
  o.out_count = out.size();
  o.err_count = err.size();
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
  std::size_t returned = o.out_count + o.err_count;
  o.has_errors = o.err_count > 0;
  o.is_failed = status == BackgroundShellStatus::Failed;

  Json& report = o.report;
  report = Json::object();
  report["session_id"] = request.id;
  report["command"] = shell.command;
  report["status"] = o.status_text;
  report["runtime_seconds"] = runtime.count();
  report["stdout"] = json_array_of(std::move(out));
  report["stderr"] = json_array_of(std::move(err));
  report["total_lines_produced"] = total;
  report["lines_returned"] = returned;
  report["has_more_output"] = returned > 0;
  report["filter_applied"] = request.filter.has_value();
  report["tail_applied"] = request.tail.has_value();
  report["has_errors"] = o.has_errors;
  report["is_failed"] = o.is_failed;
  if (o.is_failed || o.has_errors) {
    report["error_summary"] =
        fmt::format("Process {} with {} error lines", o.is_failed ? "failed" : "has errors", o.err_count);
  } else {
    report["error_summary"] = nullptr;
  }
  return o;
}

// The returned lines for "lines_only": standard output, then standard error
// marked "[STDERR] ", joined with line feeds.
std::string lines_only_text(const Json& report) {
  std::string text;
  bool first = true;
  auto add = [&](std::string_view marker, const std::string& line) {
    if (!first) text.push_back('\n');
    first = false;
    text.append(marker).append(line);
  };
  for (const auto& line : report["stdout"]) add("", line.get_ref<const std::string&>());
  for (const auto& line : report["stderr"]) add("[STDERR] ", line.get_ref<const std::string&>());
  return text;
}

// The answer in the requested format.
ToolResult output_result(const OutputRequest& request, SessionOutput o) {
  const std::string& id = request.id;
  std::size_t returned = o.out_count + o.err_count;
  ToolResult result;
  if (request.format == "lines_only") {
    result.content = lines_only_text(o.report);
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
        id, o.status_text, returned, o.err_count);
  } else if (o.has_errors) {
    result.display_content = fmt::format(
        "⚠️ Background session {} has errors (status: {})\nRetrieved {} lines (stderr: {} lines)", id,
        o.status_text, returned, o.err_count);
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

  std::size_t returned = output.out_count + output.err_count;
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
