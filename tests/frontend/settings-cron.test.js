import { test } from "node:test";
import assert from "node:assert/strict";
import { buildCron, readCron, describeCron, shiftSchedule } from "../../frontend/assets/settings-cron.js";

const EAST8 = 8 * 60;
const WEST8 = -8 * 60;

function editor(mode, fields = {}) {
  return { mode, hour: "09", minute: "00", weekday: "1", cron: "", ...fields };
}

test("local schedules are stored in universal time", () => {
  const cases = [
    // [offset, editor, stored]
    [EAST8, editor("daily", { hour: "09", minute: "00" }), "0 1 * * *"],
    [EAST8, editor("weekly", { weekday: "1", hour: "03" }), "0 19 * * 7"],
    [EAST8, editor("weekly", { weekday: "2", hour: "03" }), "0 19 * * 1"],
    [WEST8, editor("weekly", { weekday: "6", hour: "20" }), "0 4 * * 7"],
    [WEST8, editor("weekly", { weekday: "7", hour: "20" }), "0 4 * * 1"],
    [EAST8, editor("hourly", { minute: "05" }), "5 * * * *"],
    [0, editor("daily", { hour: "00", minute: "00" }), "0 0 * * *"],
    // zones with minutes: the minute carries into the hour and the hour into the day
    [330, editor("daily", { hour: "09", minute: "00" }), "30 3 * * *"],
    [330, editor("hourly", { minute: "10" }), "40 * * * *"],
    [345, editor("weekly", { weekday: "2", hour: "05", minute: "30" }), "45 23 * * 1"],
    [-210, editor("weekly", { weekday: "7", hour: "22", minute: "00" }), "30 1 * * 1"],
    [-210, editor("hourly", { minute: "10" }), "40 * * * *"],
    // a minute the lists do not offer is kept
    [EAST8, editor("daily", { hour: "09", minute: "07" }), "7 1 * * *"],
    [EAST8, editor("custom", { cron: "0 9 1 * *" }), "0 9 1 * *"],
    [EAST8, editor("custom", { cron: "" }), "0 * * * *"],
  ];
  for (const [offset, ed, stored] of cases) {
    assert.equal(buildCron(ed, offset), stored, `${JSON.stringify(ed)} at ${offset}`);
  }
});

test("stored schedules read back into the editor and describe in local time", () => {
  const cases = [
    // [offset, stored, read, description]
    [EAST8, "0 1 * * *", { mode: "daily", hour: "09", minute: "00" }, "每天 09:00"],
    [EAST8, "0 19 * * 7", { mode: "weekly", weekday: "1", hour: "03", minute: "00" }, "每周 (周日) 03:00"],
    [WEST8, "0 4 * * 1", { mode: "weekly", weekday: "7", hour: "20", minute: "00" }, "每周 (周六) 20:00"],
    [EAST8, "5 * * * *", { mode: "hourly", minute: "05" }, "每小时 (05分)"],
    [330, "40 * * * *", { mode: "hourly", minute: "10" }, "每小时 (10分)"],
    [EAST8, "7  1 * *   *", { mode: "daily", hour: "09", minute: "07" }, "每天 09:07"],
    [EAST8, "0 9 1 * *", { mode: "custom" }, "自定义: 0 9 1 * *"],
    [EAST8, "0 9 * * MON", { mode: "custom" }, "自定义: 0 9 * * MON"],
    [EAST8, "*/15 * * * *", { mode: "custom" }, "自定义: */15 * * * *"],
    [EAST8, "0 9 * *", { mode: "custom" }, "自定义: 0 9 * *"],
    [EAST8, "0 9 * * * 2020", { mode: "custom" }, "自定义: 0 9 * * * 2020"],
    // values the scheduler refuses, and forms the editor cannot show, stay custom
    [EAST8, "60 * * * *", { mode: "custom" }, "自定义: 60 * * * *"],
    [EAST8, "0 24 * * *", { mode: "custom" }, "自定义: 0 24 * * *"],
    [EAST8, "0 9 * * 0", { mode: "custom" }, "自定义: 0 9 * * 0"],
    [EAST8, "* 9 * * *", { mode: "custom" }, "自定义: * 9 * * *"],
    [EAST8, "0 * * * 2", { mode: "custom" }, "自定义: 0 * * * 2"],
  ];
  for (const [offset, stored, read, description] of cases) {
    assert.deepEqual(readCron(stored, offset), read, `read ${stored} at ${offset}`);
    assert.equal(describeCron(stored, offset), description, `describe ${stored} at ${offset}`);
  }
});

test("every editor schedule survives a round trip in zones with and without minutes", () => {
  const minutes = ["00", "05", "30", "45", "55"];
  for (const offset of [EAST8, WEST8, 0, 330, 345, -210, 14 * 60, -12 * 60]) {
    for (let h = 0; h < 24; h++) {
      const hour = String(h).padStart(2, "0");
      for (const minute of minutes) {
        for (const weekday of ["1", "2", "4", "7"]) {
          const ed = editor("weekly", { hour, minute, weekday });
          assert.deepEqual(readCron(buildCron(ed, offset), offset), { mode: "weekly", weekday, hour, minute });
        }
        const daily = editor("daily", { hour, minute });
        assert.deepEqual(readCron(buildCron(daily, offset), offset), { mode: "daily", hour, minute });
      }
    }
    for (const minute of minutes) {
      assert.deepEqual(readCron(buildCron(editor("hourly", { minute }), offset), offset), { mode: "hourly", minute });
    }
  }
});

test("a shift across midnight moves the weekday, wrapping Saturday and Sunday", () => {
  assert.deepEqual(shiftSchedule("30", "23", "7", 60), { minute: "30", hour: "00", weekday: "1" });
  assert.deepEqual(shiftSchedule("15", "00", "1", -30), { minute: "45", hour: "23", weekday: "7" });
  assert.deepEqual(shiftSchedule("0", "1", "*", -120), { minute: "00", hour: "23", weekday: "*" });
  assert.deepEqual(shiftSchedule("5", "*", "*", EAST8), { minute: "05", hour: "*", weekday: "*" });
});
