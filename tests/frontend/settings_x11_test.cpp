// The settings view in the real main page of `juvo --gui`, eight hours east
// of universal time: each change the user makes lands in its file.

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frontend/page_screenshot.h"
#include "frontend/settings_shell.h"
#include "memory/memory_store.h"
#include "platform/environment.h"
#include "platform/window_system.h"
#include "sandbox/policy_file.h"
#include "support/fake_chat_server.h"

namespace torvik::testing {
namespace {

using namespace std::chrono_literals;

std::int64_t memory_count(const std::filesystem::path& db) {
  auto connection = memory::open_memory_db(db);
  if (!connection) return -1;
  auto statement = connection->prepare("SELECT count(*) FROM memories");
  if (!statement || !statement->step().value_or(false)) return -1;
  return statement->column_int64(0);
}

nlohmann::json scheduled_tasks(const std::filesystem::path& base) {
  try {
    return nlohmann::json::parse(read_file(base / "scheduled_tasks.json"));
  } catch (const nlohmann::json::exception&) {
    return nlohmann::json();
  }
}

// Every log file of the program, in name order.
std::string log_text(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base / "logs", ec))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& file : files) text += read_file(file);
  return text;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// The log from just after the `nth` (1-based) occurrence of `line` on; empty
// while there are fewer.
std::string log_after(const std::filesystem::path& base, std::string_view line, std::size_t nth) {
  const std::string text = log_text(base);
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i < nth; ++i) {
    at = text.find(line, at == std::string::npos ? 0 : at + line.size());
    if (at == std::string::npos) return {};
  }
  return text.substr(at + line.size());
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether `time` (Unix seconds) is the first 05:30 UTC after `after`.
bool first_0530_after(const nlohmann::json& time, std::int64_t after) {
  if (!time.is_number_integer()) return false;
  const auto at = time.get<std::int64_t>();
  return at > after && at - after <= 86400 && at % 86400 == 5 * 3600 + 30 * 60;
}

// What a scheduler logs as it starts, before its first tick.
constexpr std::string_view kSchedulerStart = "📅 启动计划任务调度器 (轮询间隔";

// A task object of the task file, due at `next_run_at`.
nlohmann::json task_json(std::string_view id, std::string_view name, std::string_view cron,
                         std::int64_t next_run_at) {
  return {{"id", id},
          {"name", name},
          {"enabled", true},
          {"cron", cron},
          {"prompt", "运行一次"},
          {"last_run_at", nullptr},
          {"next_run_at", next_run_at}};
}

// The task of that id in the task file, or null.
nlohmann::json task_in_file(const std::filesystem::path& base, std::string_view id) {
  const auto tasks = scheduled_tasks(base);
  if (!tasks.is_array()) return nullptr;
  for (const auto& task : tasks) {
    if (task.value("id", "") == id) return task;
  }
  return nullptr;
}

// The members of each kind of record, in the order the page's own bridge
// hands them to the page, over five calls of each command; the page holds
// a memory and the sandbox policy "box" with one path.
constexpr std::string_view kRecordKeyOrders = R"js((async () => {
  const { invoke } = await import("/assets/bridge.js");
  const seen = {};
  const note = (name, record) => (seen[name] ??= new Set()).add(Object.keys(record).join(" "));
  for (let i = 0; i < 5; i++) {
    note("memory", (await invoke("get_memories"))[0]);
    note("task", (await invoke("get_all_scheduled_tasks"))[0]);
    const answer = await invoke("get_sandbox_policies");
    const box = answer.policies.find((p) => p.name === "box");
    note("policies", answer);
    note("policy", box);
    note("path", box.fs_allow[0]);
  }
  return Object.fromEntries(Object.entries(seen).map(([name, orders]) => [name, [...orders]]));
})())js";

TEST(SettingsViewX11, ChangesMadeInTheViewLandInTheirFiles) {
  JUVO_START_DESKTOP_SESSION(session);
  JuvoHome home;
  const auto base = home.base();
  write_gui_config(home);
  {
    auto db = memory::open_memory_db(base / "memory.db");
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(
        db->execute_batch("INSERT INTO memories (scope, kind, mkey, value, tags, created_at, updated_at) "
                          "VALUES ('global', 'fact', 'drink', 'likes tea', '[\"tag1\"]', 1, 1);"));
  }
  ASSERT_EQ(memory_count(base / "memory.db"), 1);

  auto probe = start_gui(*session, home);
  ASSERT_TRUE(probe) << probe.error().to_string();
  ShellProbe& p = **probe;
  EXPECT_EQ(p.csp_violations("main"), nlohmann::json::array());
  ASSERT_GE(open_settings(p), 0.0);
  // The view's own style sheet is served with the page.
  EXPECT_TRUE(
      p.wait_value("main", "getComputedStyle(settingsProbe.card('general')).borderTopLeftRadius", "12px"));

  // Close behaviour.
  EXPECT_EQ(
      page(p, "settingsProbe.choose(settingsProbe.card('general').querySelector('select'), '最小化到托盘')"),
      true);
  EXPECT_TRUE(wait_until(
      [&] {
        return read_file(base / "config.toml").find("close_behavior = \"minimize\"") != std::string::npos;
      },
      20s))
      << read_file(base / "config.toml");

  // A daily task at 09:00 local time, stored in universal time.
  EXPECT_EQ(page(p, "settingsProbe.card('tasks').querySelector('input[role=switch]').click() ?? true"), true);
  ASSERT_TRUE(
      p.wait_value("main", "settingsProbe.button(settingsProbe.card('tasks'), '新增任务').disabled", false));
  EXPECT_EQ(page(p, R"js((() => {
    settingsProbe.click(settingsProbe.card('tasks'), '新增任务');
    const d = settingsProbe.dialog();
    settingsProbe.type(d.querySelector('input'), '天气');
    settingsProbe.type(d.querySelector('textarea'), '查一下今天的天气');
    return settingsProbe.click(d, '保存');
  })())js"),
            true);
  EXPECT_TRUE(wait_until(
      [&] {
        auto tasks = scheduled_tasks(base);
        return tasks.is_array() && tasks.size() == 1 && tasks[0].value("cron", "") == "0 1 * * *";
      },
      20s))
      << read_file(base / "scheduled_tasks.json");
  EXPECT_TRUE(p.wait_value(
      "main", "settingsProbe.card('tasks').querySelector('tbody td:nth-child(2)')?.textContent ?? ''",
      "每天 09:00"));

  // A new policy with a path and network access.
  const std::string path = home.work().string();
  EXPECT_EQ(page(p, R"js((() => {
    settingsProbe.click(settingsProbe.card('sandbox'), '新建策略');
    const d = settingsProbe.dialog();
    settingsProbe.type(d.querySelector('input'), ' box ');
    return settingsProbe.click(d, '保存');
  })())js"),
            true);
  ASSERT_TRUE(p.wait_value("main", "document.querySelector('[data-policy=\"box\"]') !== null", true));
  EXPECT_EQ(page(p, "settingsProbe.click(document.querySelector('[data-policy=\"box\"]'), '编辑配置')"),
            true);
  EXPECT_EQ(
      page(p, "settingsProbe.type(settingsProbe.dialog().querySelector('input.settings-mono'), " +
                  nlohmann::json(path).dump() + ") && settingsProbe.click(settingsProbe.dialog(), '添加')"),
      true);
  ASSERT_TRUE(p.wait_value("main", "settingsProbe.dialog().querySelectorAll('tbody tr').length", 1));
  EXPECT_EQ(page(p, "settingsProbe.dialog().querySelector('input[role=switch]').click() ?? true"), true);
  EXPECT_TRUE(wait_until(
      [&] {
        auto file = sandbox::load_sandbox_policies_file(base / "sandbox_policies.toml");
        if (!file) return false;
        auto found = file->policies.find("box");
        return found != file->policies.end() && found->second.network_enabled &&
               found->second.fs_allow.size() == 1 && found->second.fs_allow[0].path == path;
      },
      20s))
      << read_file(base / "sandbox_policies.toml");

  EXPECT_EQ(page(p, "settingsProbe.click(settingsProbe.dialog(), '取消') && settingsProbe.dialog() === null"),
            true);

  // Records reach the page with their members in the order the program
  // declares them, on every call.
  EXPECT_EQ(page(p, kRecordKeyOrders), (nlohmann::json{
                                           {"memory", {"id scope kind key value tags created_at updated_at"}},
                                           {"task", {"id name enabled cron prompt last_run_at next_run_at"}},
                                           {"policies", {"default_policy policies"}},
                                           {"policy", {"name network_enabled fs_allow"}},
                                           {"path", {"path access inherit"}},
                                       }));

  ASSERT_TRUE(p.wait_value(
      "main", "settingsProbe.card('memories').querySelector('.settings-count').textContent", "共 1 条"));
  // Every row button of the task and the memory shows its icon: an <svg>
  // drawn at a size, in a colour.
  const char* row_icons = R"js(["tasks", "memories"].flatMap((name) => {
    const card = settingsProbe.card(name);
    card.scrollIntoView();
    return Array.from(card.querySelectorAll("tbody button")).map((b) => {
      const svg = b.querySelector("svg");
      if (!svg) return `${name} ${b.title}: no icon`;
      const box = svg.getBoundingClientRect();
      const style = getComputedStyle(svg);
      const drawn = box.width >= 10 && box.height >= 10 && style.visibility === "visible" &&
        style.stroke !== "none" && style.color !== "rgba(0, 0, 0, 0)" && svg.childElementCount > 0;
      return `${name} ${b.title}: ${drawn ? "drawn" : `${box.width}x${box.height} ${style.stroke}`}`;
    });
  }))js";
  EXPECT_TRUE(p.wait_value("main", row_icons,
                           nlohmann::json{"tasks 编辑: drawn", "tasks 删除: drawn", "memories 删除: drawn"}))
      << page(p, row_icons).dump();
  EXPECT_EQ(p.csp_violations("main"), nlohmann::json::array());
  std::optional<platform::WindowHandle> main;
  ASSERT_TRUE(
      wait_until([&] { return (main = platform::window_system().find_by_title("Quelvo助手")).has_value(); }));
  EXPECT_EQ(page(p, "(settingsProbe.card('tasks').scrollIntoView(), true)"), true);
  screenshot(*main, "settings_task_rows.png");
  EXPECT_EQ(page(p, "(settingsProbe.card('memories').scrollIntoView(), true)"), true);
  screenshot(*main, "settings_memory_rows.png");

  // A deleted memory is gone from the database.
  EXPECT_EQ(page(p, R"js((() => {
    settingsProbe.card('memories').querySelector('tbody button').click();
    return settingsProbe.click(settingsProbe.dialog(), '删除');
  })())js"),
            true);
  EXPECT_TRUE(wait_until([&] { return memory_count(base / "memory.db") == 0; }, 20s));

  EXPECT_EQ(page(p, "window.alerts"), nlohmann::json::array());
}

// The scheduler switch of the settings view, flipped by the user: on over a
// task file that does not parse, the page is told which file; off and on
// again while a task runs, the task's due time runs once.
TEST(SettingsViewX11, TheSchedulerSwitchNamesABrokenFileAndNeverRunsADueTimeTwice) {
  JUVO_START_DESKTOP_SESSION(session);
  JuvoHome home;
  const auto base = home.base();
  FakeChatServer fake;
  fake.push_chat(FakeAnswer::stall());  // the scheduled run waits for as long as the test runs
  home.write_config(fake.base_url());
  {
    std::ofstream config(base / "config.toml", std::ios::app);
    config << "\n[scheduler]\nenabled = false\npoll_interval_secs = 3600\n";
  }
  const auto task_file = base / "scheduled_tasks.json";
  write_file(task_file, "[{");

  platform::env::set("JUVO_LOG", "torvik::core::scheduler=debug,info");
  auto probe = start_gui(*session, home);
  platform::env::unset("JUVO_LOG");
  ASSERT_TRUE(probe) << probe.error().to_string();
  ShellProbe& p = **probe;
  ASSERT_EQ(page(p, R"js((() => {
    window.consoleErrors = [];
    const error = console.error.bind(console);
    console.error = (...parts) => {
      window.consoleErrors.push(parts.map(String).join(" "));
      error(...parts);
    };
    return true;
  })())js"),
            true);
  ASSERT_GE(open_settings(p), 0.0);
  const std::string flip = "settingsProbe.card('tasks').querySelector('input[role=switch]').click() ?? true";
  auto wait_for_log = [&](std::string_view line, std::size_t count) {
    return wait_until([&] { return occurrences(log_text(base), line) >= count; }, 60s);
  };

  // On over the broken file: the answer names the file, as the log does.
  ASSERT_EQ(page(p, flip), true);
  const std::string cause = "解析计划任务文件失败: " + task_file.string() + ": ";
  EXPECT_TRUE(wait_until(
      [&] {
        const auto errors = page(p, "window.consoleErrors");
        return errors.is_array() && !errors.empty() &&
               errors.back().get<std::string>().find("启动新调度器失败: " + cause) != std::string::npos;
      },
      60s))
      << page(p, "window.consoleErrors").dump();
  EXPECT_NE(log_text(base).find("❌ 启动新调度器失败: " + cause), std::string::npos) << log_text(base);
  EXPECT_EQ(read_file(task_file), "[{");
  ASSERT_EQ(page(p, flip), true);
  ASSERT_TRUE(wait_for_log("✅ 计划任务调度器已禁用", 1)) << log_text(base);

  // A task due five seconds ago; the switch turned on starts its run.
  const std::int64_t due =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      5;
  write_file(
      task_file,
      R"([{"id":"due","name":"到期","enabled":true,"cron":"* * * * *","prompt":"运行一次","last_run_at":null,"next_run_at":)" +
          std::to_string(due) + "}]");
  ASSERT_EQ(page(p, flip), true);
  ASSERT_TRUE(fake.wait_for_requests(1, 60s)) << log_text(base);
  const std::string started = "🚀 开始执行计划任务: 到期 (due)";
  ASSERT_TRUE(wait_for_log(started, 1)) << log_text(base);

  // Off and on again while it runs.
  ASSERT_EQ(page(p, flip), true);
  ASSERT_TRUE(wait_for_log("✅ 计划任务调度器已禁用", 2)) << log_text(base);
  ASSERT_EQ(page(p, flip), true);
  ASSERT_TRUE(wait_for_log("✅ 计划任务调度器已更新并启动", 2)) << log_text(base);
  // The new scheduler's first tick, at once: it skips the running task (or,
  // wrongly, starts it again). The tick may log before the switch's own
  // line; the log is read from the third start on (the first was over the
  // broken file).
  auto after_restart = [&] { return log_after(base, kSchedulerStart, 3); };
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string tail = after_restart();
        return tail.find("任务 due 正在执行中，跳过") != std::string::npos ||
               tail.find(started) != std::string::npos;
      },
      60s))
      << log_text(base);
  EXPECT_EQ(occurrences(log_text(base), started), 1u) << log_text(base);
  EXPECT_EQ(fake.requests().size(), 1u);
  std::size_t session_files = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base / "sessions" / "scheduled", ec)) {
    session_files += entry.path().filename().string().starts_with("due-") ? 1 : 0;
  }
  EXPECT_EQ(session_files, 1u);
}

// The window app with the scheduler switched off (polling every second once
// on), against the fake chat service, logging the scheduler's debug lines,
// its settings view open. The tests write their due tasks once it runs, so
// that a slow start does not make them more than a minute late (missed).
class SchedulerSwitchX11 : public ::testing::Test {
 protected:
  void start() {
    if (!DesktopSession::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    auto started = DesktopSession::start();
    ASSERT_TRUE(started) << started.error().to_string();
    session = std::move(*started);
    home.write_config(fake.base_url());
    {
      std::ofstream config(base / "config.toml", std::ios::app);
      config << "\n[scheduler]\nenabled = false\npoll_interval_secs = 1\n";
    }
    write_file(base / "scheduled_tasks.json", "[]");
    platform::env::set("JUVO_LOG", "torvik::core::scheduler=debug,info");
    auto probe_started = start_gui(*session, home);
    platform::env::unset("JUVO_LOG");
    ASSERT_TRUE(probe_started) << probe_started.error().to_string();
    probe = std::move(*probe_started);
    ASSERT_GE(open_settings(*probe), 0.0);
  }

  // Writes the task file and switches the scheduler on.
  void switch_on_over(const nlohmann::json& tasks) {
    write_file(base / "scheduled_tasks.json", tasks.dump());
    ASSERT_NO_FATAL_FAILURE(flip());
  }

  // Leaves the settings view and opens it again, which reads everything anew.
  void reopen_settings() {
    ASSERT_EQ(page(*probe, "(document.querySelector('.nav-chat').click(), true)"), true);
    ASSERT_GE(open_settings(*probe), 0.0);
  }

  // Clicks the scheduler switch of the tasks card.
  void flip() {
    ASSERT_EQ(page(*probe, "settingsProbe.card('tasks').querySelector('input[role=switch]').click() ?? true"),
              true);
  }

  // Switches the scheduler off and on again, the `nth` time it is started
  // through the switch.
  void restart(std::size_t nth) {
    ASSERT_NO_FATAL_FAILURE(flip());
    ASSERT_TRUE(wait_for_log("✅ 计划任务调度器已禁用", nth - 1)) << log_text(base);
    ASSERT_NO_FATAL_FAILURE(flip());
    ASSERT_TRUE(wait_for_log(kSchedulerOn, nth)) << log_text(base);
  }

  bool wait_for_log(std::string_view line, std::size_t count = 1) {
    return wait_until([&] { return occurrences(log_text(base), line) >= count; }, 60s);
  }

  // Waits until the log after the `nth` start of a scheduler holds one of
  // `lines` (the scheduler's first tick may log before the switch's own
  // line, so the log is read from the scheduler's start line on).
  bool wait_after_start(std::size_t nth, const std::vector<std::string>& lines) {
    return wait_until(
        [&] {
          const std::string tail = log_after(base, kSchedulerStart, nth);
          return std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& line) { return tail.find(line) != std::string::npos; });
        },
        60s);
  }

  static constexpr std::string_view kSchedulerOn = "✅ 计划任务调度器已更新并启动";

  JuvoHome home;
  const std::filesystem::path base = home.base();
  FakeChatServer fake;
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<ShellProbe> probe;
};

// Two tasks are due when the user switches the scheduler on. While the first
// runs, the user gives it a new time in the task dialog and switches the
// scheduler off and on: the second task waits until the first has ended
// (one run at a time holds across the restart), then runs, and the first
// keeps its new time.
TEST_F(SchedulerSwitchX11, ATaskEditedWhileItRunsKeepsItsNewTimeAndTheNextWaitsThroughARestart) {
  fake.push_chat(FakeAnswer::streamed_text("一完成").hold());
  fake.push_chat(FakeAnswer::streamed_text("二完成"));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::int64_t due = unix_now() - 1;
  ASSERT_NO_FATAL_FAILURE(switch_on_over(nlohmann::json::array(
      {task_json("first", "一", "0 3 * * *", due), task_json("second", "二", "0 4 * * *", due)})));
  ASSERT_TRUE(wait_for_log("🚀 开始执行计划任务: 一 (first)")) << log_text(base);
  ASSERT_TRUE(fake.wait_for_requests(1, 60s));
  ASSERT_NO_FATAL_FAILURE(reopen_settings());

  // The dialog's save: daily at 13:30 in the program's zone, 05:30 UTC.
  const std::int64_t before_edit = unix_now();
  ASSERT_TRUE(
      probe->wait_value("main", "settingsProbe.card('tasks').querySelectorAll('tbody tr').length", 2));
  EXPECT_EQ(page(*probe, R"js((() => {
    const row = Array.from(settingsProbe.card('tasks').querySelectorAll('tbody tr'))
      .find((r) => r.querySelector('td').textContent === '一');
    row.querySelector('button[title="编辑"]').click();
    const d = settingsProbe.dialog();
    const selects = d.querySelectorAll('select');
    settingsProbe.choose(selects[1], '13');
    settingsProbe.choose(selects[2], '30');
    return settingsProbe.click(d, '保存');
  })())js"),
            true);
  ASSERT_TRUE(wait_until([&] { return task_in_file(base, "first").value("cron", "") == "30 5 * * *"; }, 20s))
      << read_file(base / "scheduled_tasks.json");
  EXPECT_TRUE(first_0530_after(task_in_file(base, "first")["next_run_at"], before_edit))
      << read_file(base / "scheduled_tasks.json");

  // Off and on again while it runs: the new scheduler finds the first
  // running and no permit free for the second (or, wrongly, starts it).
  ASSERT_NO_FATAL_FAILURE(restart(2));
  EXPECT_TRUE(wait_after_start(
      2, {"已达到最大并发数，任务 second 标记为等待执行", "🚀 开始执行计划任务: 二 (second)"}))
      << log_text(base);
  EXPECT_EQ(occurrences(log_text(base), "🚀 开始执行计划任务: 二 (second)"), 0u) << log_text(base);
  EXPECT_EQ(fake.requests().size(), 1u);

  // The first run ends: its task keeps the new time; the second runs next.
  fake.release_held();
  ASSERT_TRUE(wait_for_log("✅ 定时任务完成: 一 (first)")) << log_text(base);
  ASSERT_TRUE(wait_for_log("✅ 定时任务完成: 二 (second)")) << log_text(base);
  const std::string log = log_text(base);
  EXPECT_LT(log.find("✅ 定时任务完成: 一 (first)"), log.find("🚀 开始执行计划任务: 二 (second)"));
  EXPECT_EQ(occurrences(log, "🚀 开始执行计划任务: 一 (first)"), 1u);
  EXPECT_EQ(occurrences(log, "🚀 开始执行计划任务: 二 (second)"), 1u);
  EXPECT_EQ(fake.requests().size(), 2u);
  const nlohmann::json first = task_in_file(base, "first");
  EXPECT_EQ(first.value("cron", ""), "30 5 * * *");
  ASSERT_TRUE(first["last_run_at"].is_number()) << first.dump();
  EXPECT_TRUE(first_0530_after(first["next_run_at"], first["last_run_at"].get<std::int64_t>()))
      << first.dump();
}

// After a run, a copy of the task file read while it ran (its due time
// still the one that ran) is written back, and the scheduler is switched
// off and on: the due time does not run again.
TEST_F(SchedulerSwitchX11, ACopyOfTheTaskFileWrittenBackAfterARunDoesNotRunItsDueTimeAgain) {
  fake.push_chat(FakeAnswer::streamed_text("完成").hold());
  fake.push_chat(FakeAnswer::streamed_text("又完成"));
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string started = "🚀 开始执行计划任务: 整点 (z)";
  const std::int64_t due = unix_now() - 1;
  ASSERT_NO_FATAL_FAILURE(switch_on_over(nlohmann::json::array({task_json("z", "整点", "0 3 * * *", due)})));
  ASSERT_TRUE(fake.wait_for_requests(1, 60s)) << log_text(base);
  const std::string copy_read_mid_run = read_file(base / "scheduled_tasks.json");
  ASSERT_EQ(task_in_file(base, "z").value("next_run_at", std::int64_t{0}), due);
  fake.release_held();
  ASSERT_TRUE(wait_for_log("✅ 定时任务完成: 整点 (z)")) << log_text(base);
  write_file(base / "scheduled_tasks.json", copy_read_mid_run);

  // The new scheduler's first tick, at once: it moves the task on (or,
  // wrongly, runs the due time again).
  ASSERT_NO_FATAL_FAILURE(restart(2));
  EXPECT_TRUE(wait_after_start(2, {"任务 z 已为执行时间 " + std::to_string(due) + " 运行过", started}))
      << log_text(base);
  EXPECT_EQ(occurrences(log_text(base), started), 1u) << log_text(base);
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_TRUE(wait_until(
      [&] {
        const auto task = task_in_file(base, "z");
        return task.is_object() && task.value("next_run_at", std::int64_t{0}) > due;
      },
      20s))
      << read_file(base / "scheduled_tasks.json");
}

}  // namespace
}  // namespace torvik::testing
