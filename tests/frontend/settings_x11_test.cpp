// The settings view in the real main page of `juvo --gui`, eight hours east
// of universal time: each change the user makes lands in its file.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "frontend/page_screenshot.h"
#include "frontend/settings_shell.h"
#include "memory/memory_store.h"
#include "platform/window_system.h"
#include "sandbox/policy_file.h"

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

}  // namespace
}  // namespace torvik::testing
