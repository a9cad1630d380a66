#include "scheduler/scheduled_task.h"

#include <limits>

#include "utils/json.h"

namespace torvik::scheduler {
namespace {

json::OrderedJson time_value(const std::optional<std::int64_t>& time) {
  return time ? json::OrderedJson(*time) : json::OrderedJson(nullptr);
}

Result<std::optional<std::int64_t>> read_time(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::int64_t>();
  if (!json::is_int_in_range(*it, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max())) {
    return failf(ErrorCode::InvalidArgument, "invalid type: {}, expected i64 for key `{}`",
                 json::describe_value(*it), key);
  }
  return std::optional<std::int64_t>(it->get<std::int64_t>());
}

Result<ScheduledTask> read_task(const json::Json& object) {
  if (!object.is_object()) {
    return failf(ErrorCode::InvalidArgument, "invalid type: {}, expected struct ScheduledTask",
                 json::describe_value(object));
  }
  ScheduledTask task;
  JUVO_ASSIGN_OR_RETURN(task.id, json::get_string(object, "id"));
  JUVO_ASSIGN_OR_RETURN(task.name, json::get_string(object, "name"));
  JUVO_ASSIGN_OR_RETURN(task.enabled, json::get_bool(object, "enabled"));
  JUVO_ASSIGN_OR_RETURN(task.cron, json::get_string(object, "cron"));
  JUVO_ASSIGN_OR_RETURN(task.prompt, json::get_string(object, "prompt"));
  JUVO_ASSIGN_OR_RETURN(task.last_run_at, read_time(object, "last_run_at"));
  JUVO_ASSIGN_OR_RETURN(task.next_run_at, read_time(object, "next_run_at"));
  return task;
}

}  // namespace

json::OrderedJson task_to_json(const ScheduledTask& task) {
  json::OrderedJson object = json::OrderedJson::object();
  object["id"] = task.id;
  object["name"] = task.name;
  object["enabled"] = task.enabled;
  object["cron"] = task.cron;
  object["prompt"] = task.prompt;
  object["last_run_at"] = time_value(task.last_run_at);
  object["next_run_at"] = time_value(task.next_run_at);
  return object;
}

std::string tasks_to_json(const std::vector<ScheduledTask>& tasks) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& task : tasks) list.push_back(task_to_json(task));
  return list.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

Result<std::vector<ScheduledTask>> tasks_from_json(std::string_view text) {
  JUVO_ASSIGN_OR_RETURN(json::Json document, json::parse_strict(text));
  if (!document.is_array()) {
    return failf(ErrorCode::InvalidArgument, "invalid type: {}, expected a sequence",
                 json::describe_value(document));
  }
  std::vector<ScheduledTask> tasks;
  tasks.reserve(document.size());
  for (const auto& item : document) {
    JUVO_ASSIGN_OR_RETURN(auto task, read_task(item));
    tasks.push_back(std::move(task));
  }
  return tasks;
}

}  // namespace torvik::scheduler
