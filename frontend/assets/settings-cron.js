// Schedules of scheduled tasks: stored as five-field cron texts in universal
// time, edited as local clock times. This module converts between the two and
// touches no DOM; every function takes the zone's offset from universal time
// in minutes (east positive), so that callers and tests choose the zone.
//
// A schedule is shifted by the whole offset, minutes included: the minute
// carries into the hour and the hour into the weekday. The hourly form has no
// hour, so only the offset's minutes apply to it (in a +5:30 zone an hourly
// task at local minute 10 is stored at minute 40).

// Weekday numbers as the scheduler reads them (1 = Sunday ... 7 = Saturday),
// in the order the editor offers them.
export const WEEKDAYS = Object.freeze([
  { value: "2", option: "每周一", short: "周一" },
  { value: "3", option: "每周二", short: "周二" },
  { value: "4", option: "每周三", short: "周三" },
  { value: "5", option: "每周四", short: "周四" },
  { value: "6", option: "每周五", short: "周五" },
  { value: "7", option: "每周六", short: "周六" },
  { value: "1", option: "每周日", short: "周日" },
]);

export const DEFAULT_CRON = "0 9 * * *";
const EMPTY_CUSTOM_CRON = "0 * * * *";
const MINUTES_PER_DAY = 24 * 60;

// The current zone's offset from universal time in minutes, east positive.
export function localOffsetMinutes(date = new Date()) {
  return -date.getTimezoneOffset();
}

export function pad2(value) {
  return String(value).padStart(2, "0");
}

function mod(value, divisor) {
  return ((value % divisor) + divisor) % divisor;
}

function moveWeekday(weekday, days) {
  if (weekday === "*") return "*";
  return String(mod(Number(weekday) - 1 + days, 7) + 1);
}

// Shifts (minute, hour, weekday), each a text of digits or "*", by `shift`
// minutes. Minute and hour come back with two digits; the weekday stays "*"
// or becomes the moved number.
export function shiftSchedule(minute, hour, weekday, shift) {
  if (hour === "*") {
    if (minute === "*") return { minute, hour, weekday };
    return { minute: pad2(mod(Number(minute) + (shift % 60), 60)), hour, weekday };
  }
  const total = Number(hour) * 60 + (minute === "*" ? 0 : Number(minute)) + shift;
  const days = Math.floor(total / MINUTES_PER_DAY);
  const inDay = mod(total, MINUTES_PER_DAY);
  return {
    minute: minute === "*" ? "*" : pad2(inDay % 60),
    hour: pad2(Math.floor(inDay / 60)),
    weekday: moveWeekday(weekday, days),
  };
}

function plain(number) {
  return String(Number(number));
}

// The cron text that the editor's state stands for. `editor` holds `mode`
// ("hourly", "daily", "weekly" or "custom"), `minute`, `hour`, `weekday` and,
// for custom, the typed `cron`.
export function buildCron(editor, offsetMinutes) {
  switch (editor.mode) {
    case "hourly": {
      const s = shiftSchedule(editor.minute, "*", "*", -offsetMinutes);
      return `${plain(s.minute)} * * * *`;
    }
    case "daily": {
      const s = shiftSchedule(editor.minute, editor.hour, "*", -offsetMinutes);
      return `${plain(s.minute)} ${plain(s.hour)} * * *`;
    }
    case "weekly": {
      const s = shiftSchedule(editor.minute, editor.hour, editor.weekday, -offsetMinutes);
      return `${plain(s.minute)} ${plain(s.hour)} * * ${plain(s.weekday)}`;
    }
    default:
      return editor.cron ? editor.cron : EMPTY_CUSTOM_CRON;
  }
}

const DIGITS = /^\d+$/;

function numberIn(field, low, high) {
  if (!DIGITS.test(field)) return false;
  const value = Number(field);
  return value >= low && value <= high;
}

// Reads a stored cron text into the editor's form, shifted into local time: {mode: "hourly", minute}, {mode: "daily", hour, minute},
// {mode: "weekly", weekday, hour, minute} or {mode: "custom"}. Anything the
// simple forms cannot show faithfully is custom: a field with names, lists,
// ranges or steps, a value out of the scheduler's range, an open minute (it
// runs every minute), an open hour on a given weekday. A custom text sets only
// the mode; the editor keeps its other fields.
export function readCron(cron, offsetMinutes) {
  const fields = String(cron).trim().split(/\s+/);
  if (fields.length !== 5) return { mode: "custom" };
  const [minute, hour, dayOfMonth, month, weekday] = fields;
  if (!numberIn(minute, 0, 59)) return { mode: "custom" };
  if (hour !== "*" && !numberIn(hour, 0, 23)) return { mode: "custom" };
  if (weekday !== "*" && !numberIn(weekday, 1, 7)) return { mode: "custom" };
  if (dayOfMonth !== "*" || month !== "*") return { mode: "custom" };
  const s = shiftSchedule(minute, hour, weekday === "*" ? "*" : plain(weekday), offsetMinutes);
  if (hour === "*") {
    return weekday === "*" ? { mode: "hourly", minute: s.minute } : { mode: "custom" };
  }
  if (weekday === "*") return { mode: "daily", hour: s.hour, minute: s.minute };
  return { mode: "weekly", weekday: s.weekday, hour: s.hour, minute: s.minute };
}

function weekdayShort(number) {
  const day = WEEKDAYS.find((d) => d.value === number);
  return day ? day.short : number;
}

// The schedule as the task list shows it, in local time.
export function describeCron(cron, offsetMinutes) {
  const c = readCron(cron, offsetMinutes);
  switch (c.mode) {
    case "hourly":
      return `每小时 (${c.minute}分)`;
    case "daily":
      return `每天 ${c.hour}:${c.minute}`;
    case "weekly":
      return `每周 (${weekdayShort(c.weekday)}) ${c.hour}:${c.minute}`;
    default:
      return `自定义: ${cron}`;
  }
}
