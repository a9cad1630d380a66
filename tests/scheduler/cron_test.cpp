#include "scheduler/cron.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scheduler/task_schedule.h"
#include "scheduler_test_util.h"
#include "support/log_capture.h"

namespace torvik::scheduler {
namespace {

using testing::utc;
using testing::utc_secs;

ScheduledTask task_with(std::string cron) {
  ScheduledTask task;
  task.id = "t1";
  task.name = "日报";
  task.cron = std::move(cron);
  task.prompt = "p";
  return task;
}

// The next run time update_next_run gives at `now`, or "none".
std::string next_after(const std::string& cron, const std::string& now) {
  ManualClock clock(utc(now));
  ScheduledTask task = task_with(cron);
  update_next_run(task, clock);
  if (!task.next_run_at) return "none";
  const std::int64_t t = *task.next_run_at;
  const std::chrono::sys_seconds at{std::chrono::seconds(t)};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(at - day);
  char out[64];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return out;
}

TEST(CronSchedule, NextRunTimes) {
  struct Case {
    std::string cron;
    std::string now;
    std::string next;
  };
  const Case cases[] = {
      // Strictly after the current second, whatever its fraction.
      {"0 9 * * *", "2026-12-14T08:59:59.900", "2026-12-14T09:00:00"},
      {"0 9 * * *", "2026-12-14T09:00:00.300", "2026-12-15T09:00:00"},
      {"0 9 * * *", "2026-12-14T09:00:00.000", "2026-12-15T09:00:00"},
      {"*/15 * * * *", "2026-12-14T10:07:12", "2026-12-14T10:15:00"},
      {"*/15 * * * *", "2026-12-31T23:50:00", "2027-01-01T00:00:00"},
      // Day of week: 1 = Sunday, 2 = Monday ... 7 = Saturday.
      {"0 9 * * 2", "2026-12-12T10:00:00", "2026-12-14T09:00:00"},
      {"0 9 * * 1", "2026-12-12T10:00:00", "2026-12-13T09:00:00"},
      {"0 9 * * 7", "2026-12-13T10:00:00", "2026-12-19T09:00:00"},
      {"0 9 * * MON-FRI", "2026-12-18T10:00:00", "2026-12-21T09:00:00"},
      {"0 9 * * mon,wed", "2026-12-14T10:00:00", "2026-12-16T09:00:00"},
      {"0 9 * * Tues,THURS", "2026-12-14T10:00:00", "2026-12-15T09:00:00"},
      {"0 9 * * thursday", "2026-12-14T10:00:00", "2026-12-17T09:00:00"},
      {"0 9 * * sun-sat/6", "2026-12-14T10:00:00", "2026-12-19T09:00:00"},
      // Day of month and day of week narrow each other.
      {"0 9 1 * 2", "2026-12-14T10:00:00", "2027-02-01T09:00:00"},
      {"0 9 29 2 2", "2026-12-14T10:00:00", "2044-02-29T09:00:00"},
      // Month names and numbers.
      {"0 0 1 jul *", "2026-12-14T10:00:00", "2027-07-01T00:00:00"},
      {"0 0 1 JANUARY,Mar *", "2027-01-02T00:00:00", "2027-03-01T00:00:00"},
      {"30 6 15 11-12 *", "2026-12-15T06:30:00", "2027-11-15T06:30:00"},
      // Steps after a value run to the field's maximum; after a range, to its end.
      {"5/20 * * * *", "2026-12-14T10:26:00", "2026-12-14T10:45:00"},
      {"5/20 * * * *", "2026-12-14T10:46:00", "2026-12-14T11:05:00"},
      {"10-30/10 8 * * *", "2026-12-14T08:31:00", "2026-12-15T08:10:00"},
      {"0,30 1,2 * * *", "2026-12-14T01:31:00", "2026-12-14T02:00:00"},
      {"59 23 31 12 *", "2026-12-14T10:00:00", "2026-12-31T23:59:00"},
      // A sixth stored field is the year.
      {"0 9 * * * 2099", "2026-12-14T10:00:00", "2099-01-01T09:00:00"},
      {"0 9 * * * 2026-2027", "2027-12-31T10:00:00", "none"},
      {"0 9 * * * 2020", "2026-12-14T10:00:00", "none"},
      {"0 0 31 2 *", "2026-12-14T10:00:00", "none"},
      {"0 0 30 2 *", "2026-12-14T10:00:00", "none"},
      {"0 9 * * *", "2100-12-31T10:00:00", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_after(c.cron, c.now), c.next) << c.cron << " at " << c.now;
}

TEST(CronSchedule, InvalidExpressionsNameTheFieldAndLeaveNoNextTime) {
  struct Case {
    std::string cron;
    std::string fault;
  };
  const Case cases[] = {
      {"@daily", "expected 6 or 7 fields"},
      {"@hourly", "expected 6 or 7 fields"},
      {"0 9 * *", "expected 6 or 7 fields"},
      {"", "expected 6 or 7 fields"},
      {"0 9 * * * 2026 1", "expected 6 or 7 fields"},
      {"60 * * * *", "minutes field: value 60 is out of range 0-59"},
      {"0 24 * * *", "hours field: value 24 is out of range 0-23"},
      {"0 9 0 * *", "day of month field: value 0 is out of range 1-31"},
      {"0 9 * 13 *", "month field: value 13 is out of range 1-12"},
      {"0 9 * * 0", "day of week field: value 0 is out of range 1-7"},
      {"0 9 * * 8", "day of week field: value 8 is out of range 1-7"},
      {"0 9 * * * 1969", "year field: value 1969 is out of range 1970-2100"},
      {"0 9 * * * 2101", "year field: value 2101 is out of range 1970-2100"},
      {"*/0 * * * *", "minutes field: step 0 is not allowed"},
      {"30-10 * * * *", "minutes field: range 30-10 starts above its end"},
      {"0 9 * * FRI-MON", "day of week field: range 6-2 starts above its end"},
      {"0 9 * * funday", "day of week field: invalid value 'funday'"},
      {"0 9 * jan-foo *", "month field: invalid value 'foo'"},
      {"0 9 * * mon,", "day of week field: empty list item"},
      {"0 9 ? * *", "day of month field: invalid value '?'"},
      {"*/x * * * *", "minutes field: invalid step 'x'"},
      {"0 9 L * *", "day of month field: invalid value 'L'"},
      {"0 jan * * *", "hours field: invalid value 'jan'"},
  };
  for (const auto& c : cases) {
    torvik::testing::LogCapture log("torvik::core::scheduler::task");
    EXPECT_EQ(next_after(c.cron, "2026-12-14T10:00:00"), "none") << c.cron;
    const auto warnings = log.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u) << c.cron;
    EXPECT_TRUE(warnings[0].starts_with("任务 t1 (日报) 的 cron 表达式无效: " + c.cron + " - "))
        << warnings[0];
    EXPECT_NE(warnings[0].find(c.fault), std::string::npos) << c.cron << ": " << warnings[0];
  }
}

TEST(CronSchedule, SecondsAndMatching) {
  auto schedule = CronSchedule::parse("*/20 0 12 * * *");
  ASSERT_TRUE(schedule) << schedule.error().to_string();
  EXPECT_EQ(schedule->next_at_or_after(utc_secs("2026-12-14T12:00:01")), utc_secs("2026-12-14T12:00:20"));
  EXPECT_EQ(schedule->next_at_or_after(utc_secs("2026-12-14T12:00:20")), utc_secs("2026-12-14T12:00:20"));
  EXPECT_TRUE(schedule->matches(utc_secs("2026-12-14T12:00:40")));
  EXPECT_FALSE(schedule->matches(utc_secs("2026-12-14T12:00:41")));
  // Before 1970 the search starts at the first second of 1970.
  EXPECT_EQ(schedule->next_at_or_after(-1000), utc_secs("1970-01-01T12:00:00"));
}

TEST(FindDueTask, EnabledTasksAtOrPastTheirTimeWithAValidExpression) {
  ManualClock clock(utc("2026-12-14T09:00:00.500"));
  const std::int64_t now = utc_secs("2026-12-14T09:00:00");
  auto make = [](std::string id, bool enabled, std::string cron, std::optional<std::int64_t> next) {
    ScheduledTask task = task_with(std::move(cron));
    task.id = std::move(id);
    task.enabled = enabled;
    task.next_run_at = next;
    return task;
  };
  const std::vector<ScheduledTask> tasks = {
      make("disabled-past", false, "0 9 * * *", now - 100), make("due-now", true, "0 9 * * *", now),
      make("future", true, "0 9 * * *", now + 1),           make("no-time", true, "0 9 * * *", std::nullopt),
      make("bad-cron-past", true, "0 9 * * 0", now - 5),    make("late", true, "*/5 * * * *", now - 3600),
  };
  torvik::testing::LogCapture log("torvik::core::scheduler::task");
  std::vector<std::string> due;
  auto it = tasks.cbegin();
  while (auto task = find_due_task(it, tasks.cend(), clock)) due.push_back(task->id);
  EXPECT_EQ(due, (std::vector<std::string>{"due-now", "late"}));
  EXPECT_EQ(it, tasks.cend());
  EXPECT_EQ(log.count(log::Level::Warn, "任务 bad-cron-past"), 1u);
}

}  // namespace
}  // namespace torvik::scheduler
