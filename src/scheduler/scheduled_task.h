#pragma once

// One scheduled task and the JSON form it has in scheduled_tasks.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"

namespace torvik::scheduler {

struct ScheduledTask {
  std::string id;
  std::string name;  // display name, used in log lines
  bool enabled = true;
  std::string cron;    // five fields: minute, hour, day of month, month, day of week (UTC)
  std::string prompt;  // the task text given to the agent
  std::optional<std::int64_t> last_run_at;  // Unix seconds at which the last run finished
  std::optional<std::int64_t> next_run_at;  // Unix seconds at which the task is next due
  // In memory only: the task was due while no run permit was free.
  bool waiting = false;

  bool operator==(const ScheduledTask&) const = default;
};

// One task as a JSON object: the keys in field order, null for an absent
// time, no `waiting`.
json::OrderedJson task_to_json(const ScheduledTask& task);

// The file's text: a JSON array of the tasks in list order, two-space
// indentation, keys in field order, null for an absent time, non-ASCII text
// as UTF-8, "[]" for an empty list, no final newline. `waiting` is not
// written.
std::string tasks_to_json(const std::vector<ScheduledTask>& tasks);

// Reads the file's text strictly: a JSON array of task objects, each with
// the string keys id, name, cron and prompt and the bool enabled; the times
// may be absent or null; other keys are skipped. A missing key, a wrong type
// or a key given twice fails the whole text (InvalidArgument).
Result<std::vector<ScheduledTask>> tasks_from_json(std::string_view text);

}  // namespace torvik::scheduler
