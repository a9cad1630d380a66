// The settings view of the real `juvo --gui` under Xvfb, driven through the
// window shell's test hook, over a full configuration: 600 memories, 100
// scheduled tasks, 20 sandbox policies and 50 user skills.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_desktop.h"
#include "frontend/settings_shell.h"
#include "memory/memory_store.h"
#include "sandbox/policy_file.h"
#include "scheduler/task_store.h"

namespace {

using namespace torvik;
using torvik::testing::DesktopSession;
using torvik::testing::JuvoHome;

bool write_fixture(const JuvoHome& home) {
  const auto base = home.base();
  testing::write_file(base / "config.toml",
                      "model_name = \"test-model\"\n"
                      "model_provider = \"openai\"\n"
                      "api_key = \"sk-test\"\n"
                      "base_url = \"http://127.0.0.1:9/v1\"\n"
                      "[scheduler]\n"
                      "enabled = true\n"
                      "poll_interval_secs = 3600\n");
  auto db = memory::open_memory_db(base / "memory.db");
  if (!db) return false;
  const std::string workspace = memory::normalize_scope_path(home.work());
  auto insert = db->prepare(
      "INSERT INTO memories (scope, kind, mkey, value, tags, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)");
  if (!insert || !db->execute_batch("BEGIN")) return false;
  for (int i = 0; i < 600; ++i) {
    const bool global = i % 2 == 1;
    if (!insert->bind_text(1, global ? std::string(memory::kGlobalScope) : workspace) ||
        !insert->bind_text(2, i % 3 == 0 ? "preference" : "fact") ||
        !insert->bind_text(3, fmt::format("key-{:03}", i)) ||
        !insert->bind_text(
            4, fmt::format("记忆 {} : the user works on project {} and prefers short answers", i, i % 17)) ||
        !insert->bind_text(5, fmt::format("[\"tag{}\",\"topic{}\"]", i % 10, i % 7)) ||
        !insert->bind_int64(6, 1767225600 + i) || !insert->run() || !insert->reset()) {
      return false;
    }
  }
  if (!db->execute_batch("COMMIT")) return false;

  std::vector<scheduler::ScheduledTask> tasks;
  for (int i = 0; i < 100; ++i) {
    // Disabled, so that no run starts while the view is measured.
    scheduler::ScheduledTask task;
    task.id = fmt::format("task-{:03}", i);
    task.name = fmt::format("任务 {}", i);
    task.enabled = false;
    task.cron = i % 4 == 3 ? "0 9 1 * *"
                           : fmt::format("{} {} * * {}", (i * 5) % 60, i % 24,
                                         i % 2 ? "*" : std::to_string(1 + i % 7));
    task.prompt = "汇总今天的新闻";
    tasks.push_back(std::move(task));
  }
  if (!scheduler::save_tasks(base / "scheduled_tasks.json", tasks)) return false;

  sandbox::SandboxPoliciesFile policies;
  for (int i = 0; i < 20; ++i) {
    auto policy = sandbox::new_sandbox_policy(fmt::format("policy-{:02}", i));
    policy.network_enabled = i % 2 == 0;
    sandbox::FsAllowEntry entry;
    entry.path = fmt::format("/srv/data/{}", i);
    entry.access = "ro";
    policy.fs_allow.push_back(std::move(entry));
    policies.policies.emplace(policy.name, policy);
  }
  policies.default_policy = "policy-00";
  if (!sandbox::save_sandbox_policies_file(base / "sandbox_policies.toml", policies)) return false;

  for (int i = 0; i < 50; ++i) {
    testing::write_file(
        base / "skills" / fmt::format("skill-{:02}", i) / "SKILL.md",
        fmt::format(
            "---\nname: skill-{:02}\ndescription: Skill number {} for the settings view\n---\n\nBody.\n", i,
            i));
  }
  return true;
}

// Opening "设置" until every card is filled (the page's own measure, from the
// click to the laid-out view), then one keystroke of the memory search over
// the 600 rows with its layout, the memory card in view (counter
// keystroke_ms: the slowest of a few typical keystrokes over all iterations).
void BM_GuiOpenSettings(benchmark::State& state) {
  testing::DesktopSessionOptions options;
  options.fixture = false;
  auto session = torvik::bench::start_desktop(state, options);
  if (!session) return;
  JuvoHome home;
  if (!write_fixture(home)) {
    state.SkipWithError("the fixture could not be written");
    return;
  }
  auto probe = testing::start_gui(*session, home);
  if (!probe) {
    state.SkipWithError(probe.error().to_string().c_str());
    return;
  }
  testing::ShellProbe& p = **probe;
  double keystroke = 0;
  for (auto _ : state) {
    const double opened = testing::open_settings(p);
    if (opened < 0) {
      state.SkipWithError("the settings view did not fill");
      return;
    }
    state.SetIterationTime(opened / 1000.0);
    auto rows =
        testing::page(p, "settingsProbe.card('memories').querySelector('.settings-count').textContent");
    if (rows != "共 600 条") {
      state.SkipWithError(("the view lists " + rows.dump() + " memories").c_str());
      return;
    }
    auto slowest = testing::page(p, R"js((() => {
      const search = settingsProbe.card('memories').querySelector('input');
      search.scrollIntoView();
      void document.body.offsetHeight;
      let slowest = 0;
      for (const text of ['k', 'ke', 'key-1', 'tag3', 'TOPIC', '', 'zzz', '']) {
        const started = performance.now();
        settingsProbe.type(search, text);
        void document.body.offsetHeight;
        slowest = Math.max(slowest, performance.now() - started);
      }
      document.querySelector('.nav-chat').click();
      return slowest;
    })())js");
    if (!slowest.is_number()) {
      state.SkipWithError(("the search failed: " + slowest.dump()).c_str());
      return;
    }
    keystroke = std::max(keystroke, slowest.get<double>());
  }
  state.counters["keystroke_ms"] = keystroke;
}
BENCHMARK(BM_GuiOpenSettings)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
