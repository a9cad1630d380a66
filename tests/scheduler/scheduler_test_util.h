#pragma once

// Times for the scheduler tests: "2026-12-14T09:00:00.300" in UTC.

#include <chrono>
#include <cstdio>
#include <string>

#include "scheduler/clock.h"

namespace torvik::scheduler::testing {

inline WallTime utc(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  using namespace std::chrono;
  const sys_days day{
      year_month_day(year(y), month(static_cast<unsigned>(mo)), std::chrono::day(static_cast<unsigned>(d)))};
  return WallTime(duration_cast<system_clock::duration>(day.time_since_epoch() + hours(h) + minutes(mi) +
                                                        seconds(s) + milliseconds(ms)));
}

inline std::int64_t utc_secs(const std::string& text) { return unix_seconds(utc(text)); }

}  // namespace torvik::scheduler::testing
