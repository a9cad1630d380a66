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
  // wrongly, starts it again).
  auto after_restart = [&] {
    const std::string text = log_text(base);
    std::size_t at = text.find("✅ 计划任务调度器已更新并启动");
    at = text.find("✅ 计划任务调度器已更新并启动", at + 1);
    return at == std::string::npos ? std::string() : text.substr(at);
  };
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

}  // namespace
}  // namespace torvik::testing
