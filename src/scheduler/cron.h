#pragma once

// Cron expressions of six or seven fields and the search for the next time
// they match. The fields are second, minute, hour, day of month, month, day of
// week (1 = Sunday ... 7 = Saturday) and an optional year (1970-2100). Every
// field takes "*", a value, a range "a-b", a comma list of those, and a step
// "/n" after "*", a value (running to the field's maximum) or a range. Months
// and weekdays also take their English names and abbreviations in any letter
// case. A time matches when every field matches it: a restricted day of month
// and a restricted day of week narrow each other. All times are UTC.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace torvik::scheduler {

// The earliest and latest years a schedule can match.
inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

class CronSchedule {
 public:
  // Parses the expression. Errors (InvalidArgument) name the field and the
  // fault: "day of week field: value 0 is out of range 1-7".
  static Result<CronSchedule> parse(std::string_view expression);

  // The first whole second at or after `unix_secs` that matches, as Unix
  // seconds; nullopt when no time up to the end of kCronLastYear matches.
  // The search skips every year, month, day, hour and minute that cannot
  // match, so a schedule that never matches again ends after a few thousand
  // steps at most.
  std::optional<std::int64_t> next_at_or_after(std::int64_t unix_secs) const;

  // Whether the whole second `unix_secs` matches.
  bool matches(std::int64_t unix_secs) const;

 private:
  CronSchedule() = default;

  // Bit i set: value i is allowed (months, days and weekdays from bit 1).
  std::uint64_t seconds_ = 0;
  std::uint64_t minutes_ = 0;
  std::uint64_t hours_ = 0;
  std::uint64_t days_of_month_ = 0;
  std::uint64_t months_ = 0;
  std::uint64_t days_of_week_ = 0;  // bit 1 = Sunday ... bit 7 = Saturday
  // Year y allowed when bit (y - kCronFirstYear) is set.
  std::array<std::uint64_t, 3> years_{};
};

}  // namespace torvik::scheduler
