#include "scheduler/cron.h"

#include <bit>
#include <chrono>
#include <span>
#include <vector>

#include "utils/text.h"

namespace torvik::scheduler {
namespace {

struct Name {
  std::string_view text;
  int value;
};

constexpr Name kMonthNames[] = {
    {"jan", 1},      {"january", 1}, {"feb", 2},       {"february", 2}, {"mar", 3},       {"march", 3},
    {"apr", 4},      {"april", 4},   {"may", 5},       {"jun", 6},      {"june", 6},      {"jul", 7},
    {"july", 7},     {"aug", 8},     {"august", 8},    {"sep", 9},      {"september", 9}, {"oct", 10},
    {"october", 10}, {"nov", 11},    {"november", 11}, {"dec", 12},     {"december", 12},
};

constexpr Name kWeekdayNames[] = {
    {"sun", 1},     {"sunday", 1}, {"mon", 2},       {"monday", 2},   {"tue", 3},   {"tues", 3},
    {"tuesday", 3}, {"wed", 4},    {"wednesday", 4}, {"thu", 5},      {"thurs", 5}, {"thursday", 5},
    {"fri", 6},     {"friday", 6}, {"sat", 7},       {"saturday", 7},
};

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  std::span<const Name> names;
};

constexpr FieldSpec kFields[] = {
    {"seconds", 0, 59, {}},
    {"minutes", 0, 59, {}},
    {"hours", 0, 23, {}},
    {"day of month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day of week", 1, 7, kWeekdayNames},
    {"year", kCronFirstYear, kCronLastYear, {}},
};

std::unexpected<Error> field_error(const FieldSpec& field, std::string_view fault) {
  return failf(ErrorCode::InvalidArgument, "{} field: {}", field.name, fault);
}

// A value of the field: decimal digits or one of its names.
Result<int> parse_value(const FieldSpec& field, std::string_view text) {
  if (text.empty()) return field_error(field, "missing value");
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    if (text.size() > 6)
      return field_error(field, fmt::format("value {} is out of range {}-{}", text, field.min, field.max));
    const int value = std::stoi(std::string(text));
    if (value < field.min || value > field.max) {
      return field_error(field, fmt::format("value {} is out of range {}-{}", value, field.min, field.max));
    }
    return value;
  }
  const std::string lowered = text::to_lower(text);
  for (const auto& name : field.names) {
    if (name.text == lowered) return name.value;
  }
  return field_error(field, fmt::format("invalid value '{}'", text));
}

// One comma-separated item: "*", "a", "a-b", each optionally with "/n".
Result<std::vector<int>> parse_item(const FieldSpec& field, std::string_view item) {
  if (item.empty()) return field_error(field, "empty list item");
  std::string_view base = item;
  int step = 1;
  bool stepped = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view step_text = item.substr(slash + 1);
    if (step_text.empty() || step_text.size() > 6 ||
        step_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return field_error(field, fmt::format("invalid step '{}'", step_text));
    }
    step = std::stoi(std::string(step_text));
    if (step == 0) return field_error(field, "step 0 is not allowed");
    stepped = true;
  }
  int first = field.min;
  int last = field.max;
  if (base != "*") {
    if (auto dash = base.find('-'); dash != std::string_view::npos) {
      JUVO_ASSIGN_OR_RETURN(first, parse_value(field, base.substr(0, dash)));
      JUVO_ASSIGN_OR_RETURN(last, parse_value(field, base.substr(dash + 1)));
      if (first > last)
        return field_error(field, fmt::format("range {}-{} starts above its end", first, last));
    } else {
      JUVO_ASSIGN_OR_RETURN(first, parse_value(field, base));
      last = stepped ? field.max : first;
    }
  }
  std::vector<int> values;
  for (int v = first; v <= last; v += step) values.push_back(v);
  return values;
}

Result<std::vector<int>> parse_field(const FieldSpec& field, std::string_view text) {
  std::vector<int> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    JUVO_ASSIGN_OR_RETURN(auto part, parse_item(field, item));
    values.insert(values.end(), part.begin(), part.end());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

std::uint64_t to_mask(const std::vector<int>& values) {
  std::uint64_t mask = 0;
  for (int v : values) mask |= std::uint64_t{1} << v;
  return mask;
}

// The lowest set bit of `mask` at or above `from`, or -1.
int next_bit(std::uint64_t mask, int from) {
  if (from >= 64) return -1;
  const std::uint64_t rest = mask & (~std::uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

bool has_bit(std::uint64_t mask, int bit) { return bit >= 0 && bit < 64 && ((mask >> bit) & 1) != 0; }

struct CivilTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
  int weekday;  // 1 = Sunday ... 7 = Saturday
};

CivilTime civil(std::int64_t unix_secs) {
  using namespace std::chrono;
  std::int64_t days = unix_secs / 86400;
  std::int64_t second_of_day = unix_secs % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const sys_days date{std::chrono::days(days)};
  const year_month_day ymd(date);
  return {static_cast<int>(ymd.year()),
          static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())),
          static_cast<int>(second_of_day / 3600),
          static_cast<int>(second_of_day / 60 % 60),
          static_cast<int>(second_of_day % 60),
          static_cast<int>(weekday(date).c_encoding()) + 1};
}

std::int64_t days_from_civil(int y, int m, int d) {
  using namespace std::chrono;
  const sys_days date{
      year_month_day(year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d)))};
  return date.time_since_epoch().count();
}

int days_in_month(int y, int m) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last(year(y), month_day_last(month(static_cast<unsigned>(m)))).day()));
}

int weekday_of(int y, int m, int d) {
  using namespace std::chrono;
  return static_cast<int>(weekday(sys_days(std::chrono::days(days_from_civil(y, m, d)))).c_encoding()) + 1;
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view expression) {
  const std::vector<std::string_view> parts = text::split_words(expression);
  if (parts.size() < 6 || parts.size() > 7) {
    return failf(ErrorCode::InvalidArgument,
                 "expected 6 or 7 fields (seconds to day of week, optional year), found {}", parts.size());
  }
  CronSchedule schedule;
  std::uint64_t* masks[] = {&schedule.seconds_,       &schedule.minutes_, &schedule.hours_,
                            &schedule.days_of_month_, &schedule.months_,  &schedule.days_of_week_};
  for (std::size_t f = 0; f < 6; ++f) {
    JUVO_ASSIGN_OR_RETURN(auto values, parse_field(kFields[f], parts[f]));
    *masks[f] = to_mask(values);
  }
  if (parts.size() == 7) {
    JUVO_ASSIGN_OR_RETURN(auto years, parse_field(kFields[6], parts[6]));
    for (int y : years) {
      const int bit = y - kCronFirstYear;
      schedule.years_[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64);
    }
  } else {
    for (int y = kCronFirstYear; y <= kCronLastYear; ++y) {
      const int bit = y - kCronFirstYear;
      schedule.years_[static_cast<std::size_t>(bit / 64)] |= std::uint64_t{1} << (bit % 64);
    }
  }
  return schedule;
}

std::optional<std::int64_t> CronSchedule::next_at_or_after(std::int64_t unix_secs) const {
  if (unix_secs < 0) unix_secs = 0;
  const CivilTime start = civil(unix_secs);
  auto year_allowed = [this](int y) {
    const int bit = y - kCronFirstYear;
    return ((years_[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) != 0;
  };
  for (int y = start.year; y <= kCronLastYear; ++y) {
    if (!year_allowed(y)) continue;
    const bool first_year = y == start.year;
    for (int mo = next_bit(months_, first_year ? start.month : 1); mo != -1 && mo <= 12;
         mo = next_bit(months_, mo + 1)) {
      const bool first_month = first_year && mo == start.month;
      const int last_day = days_in_month(y, mo);
      for (int d = next_bit(days_of_month_, first_month ? start.day : 1); d != -1 && d <= last_day;
           d = next_bit(days_of_month_, d + 1)) {
        if (!has_bit(days_of_week_, weekday_of(y, mo, d))) continue;
        const bool first_day = first_month && d == start.day;
        for (int h = next_bit(hours_, first_day ? start.hour : 0); h != -1 && h < 24;
             h = next_bit(hours_, h + 1)) {
          const bool first_hour = first_day && h == start.hour;
          for (int mi = next_bit(minutes_, first_hour ? start.minute : 0); mi != -1 && mi < 60;
               mi = next_bit(minutes_, mi + 1)) {
            const bool first_minute = first_hour && mi == start.minute;
            const int s = next_bit(seconds_, first_minute ? start.second : 0);
            if (s != -1 && s < 60) return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
          }
        }
      }
    }
  }
  return std::nullopt;
}

bool CronSchedule::matches(std::int64_t unix_secs) const {
  if (unix_secs < 0) return false;
  const CivilTime t = civil(unix_secs);
  if (t.year > kCronLastYear) return false;
  const int bit = t.year - kCronFirstYear;
  return ((years_[static_cast<std::size_t>(bit / 64)] >> (bit % 64)) & 1) != 0 && has_bit(months_, t.month) &&
         has_bit(days_of_month_, t.day) && has_bit(days_of_week_, t.weekday) && has_bit(hours_, t.hour) &&
         has_bit(minutes_, t.minute) && has_bit(seconds_, t.second);
}

}  // namespace torvik::scheduler
