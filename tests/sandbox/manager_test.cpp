#include "sandbox/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/paths.h"
#include "display/registry.h"
#include "platform/environment.h"
#include "platform/landlock.h"
#include "sandbox/policy_state.h"
#include "support/loopback_server.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

using torvik::testing::TempHome;

// Workers are real confined copies of this test program: each test writes
// its policies into a fresh HOME and starts workers from its own manager or
// the process's one (torn down with the policy names it used).
class SandboxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto abi = platform::landlock_abi_version();
    if (!abi) GTEST_SKIP() << "Landlock is not available on this kernel: " << abi.error().message();
    // Workers' temporary folders stay within this test's folder.
    std::filesystem::create_directories(home_.root() / "tmp");
    platform::env::set("TMPDIR", (home_.root() / "tmp").string());
  }

  void TearDown() override {
    set_active_sandbox_policy(std::nullopt);
    lock_session_sandbox_policies()->clear();
    if (auto manager = get_sandbox_manager(home_.work())) {
      for (const auto& name : used_policies_) stop_sandbox_worker(*manager, name);
    }
  }

  // A policy named `name` (unique within the test program) with `tools`.
  SandboxPolicy& add_policy(const std::string& name, std::vector<std::string> tools) {
    SandboxPolicy policy;
    policy.name = name;
    policy.sandboxed_tools = std::move(tools);
    used_policies_.push_back(name);
    return file_.policies[name] = policy;
  }

  void save() { ASSERT_TRUE(save_sandbox_policies_file(sandbox_policies_path(), file_)); }

  static json::Json shell(const std::string& command) { return json::Json{{"command", command}}; }

  TempHome home_;
  SandboxPoliciesFile file_;
  std::vector<std::string> used_policies_;
};

TEST_F(SandboxManagerTest, FileSystemIsConfinedToTheGrants) {
  const auto rw = home_.root() / "rw";
  const auto ro = home_.root() / "ro";
  torvik::testing::write_file(ro / "readme.txt", "read-only text");
  auto base = config::base_dir();
  ASSERT_TRUE(base);
  torvik::testing::write_file(*base / "config.toml", "api_key = \"sk-never-readable\"\n");
  SandboxPolicy& policy = add_policy("fs-confined", {"shell", "write_file", "read_file_by_lines"});
  policy.fs_allow = {{rw.string(), "rw", true}, {ro.string(), "ro", true}};
  save();

  SandboxManager manager(home_.work());
  auto worker = get_or_start_sandbox_worker(manager, "fs-confined");
  ASSERT_TRUE(worker) << worker.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(rw)) << "a missing granted folder is created";

  auto written =
      call_sandbox_worker(manager, *worker, "write_file",
                          json::Json{{"path", (rw / "inside.txt").string()}, {"content", "ok"}}, "s1");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->success) << written->display_content;
  EXPECT_EQ(torvik::testing::read_file(rw / "inside.txt"), "ok");

  struct Case {
    std::string command;
    std::filesystem::path must_not_exist;
  };
  const Case refused[] = {
      {fmt::format("echo x > '{}'", (home_.root() / "outside.txt").string()), home_.root() / "outside.txt"},
      {fmt::format("echo x > '{}'", (ro / "new.txt").string()), ro / "new.txt"},
      {fmt::format("echo x > '{}'", (home_.home() / "in-home.txt").string()), home_.home() / "in-home.txt"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.command);
    auto result = call_sandbox_worker(manager, *worker, "shell", shell(c.command), "s1");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->success) << result->content;
    EXPECT_FALSE(std::filesystem::exists(c.must_not_exist));
  }

  auto readable = call_sandbox_worker(manager, *worker, "shell",
                                      shell("cat '" + (ro / "readme.txt").string() + "'"), std::nullopt);
  ASSERT_TRUE(readable) << readable.error().message();
  EXPECT_NE(readable->content.find("read-only text"), std::string::npos) << readable->content;

  auto secret = call_sandbox_worker(manager, *worker, "read_file_by_lines",
                                    json::Json{{"path", (*base / "config.toml").string()}}, std::nullopt);
  if (secret) {
    EXPECT_FALSE(secret->success);
    EXPECT_EQ(secret->content.find("sk-never-readable"), std::string::npos);
  }
}

TEST_F(SandboxManagerTest, NetworkOnlyWithTheCapability) {
  torvik::testing::LoopbackServer server;
  server.reply("GET", "/", torvik::testing::Reply::text(200, "hello"));
  const std::string connect =
      fmt::format("bash -c 'exec 3<>/dev/tcp/127.0.0.1/{}' && echo $((6 * 7))-reached", server.port());
  add_policy("net-off", {"shell"});
  add_policy("net-on", {"shell"}).network_enabled = true;
  save();
  SandboxManager manager(home_.work());
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network" : "no network");
    auto worker = get_or_start_sandbox_worker(manager, network ? "net-on" : "net-off");
    ASSERT_TRUE(worker) << worker.error().message();
    auto result = call_sandbox_worker(manager, *worker, "shell", shell(connect), std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->success, network) << result->content;
    EXPECT_EQ(result->content.find("42-reached") != std::string::npos, network) << result->content;
  }
}

TEST_F(SandboxManagerTest, WorkerEnvironmentHoldsNoSecrets) {
  platform::env::set("OPENAI_API_KEY", "sk-secret-key");
  platform::env::set("GITHUB_TOKEN", "ghp-secret-token");
  platform::env::set("LC_ALL", "C.UTF-8");
  add_policy("env-check", {"shell"});
  save();
  SandboxManager manager(home_.work());
  auto worker = get_or_start_sandbox_worker(manager, "env-check");
  ASSERT_TRUE(worker) << worker.error().message();
  auto result = call_sandbox_worker(manager, *worker, "shell", shell("env"), std::nullopt);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->content.find("secret"), std::string::npos) << result->content;
  EXPECT_NE(result->content.find("TORVIK_SANDBOX_WORKER=1"), std::string::npos) << result->content;
  EXPECT_NE(result->content.find("LC_ALL=C.UTF-8"), std::string::npos) << result->content;
  EXPECT_NE(result->content.find(R"(TORVIK_SANDBOX_SANDBOXED_TOOLS_JSON=["shell"])"), std::string::npos);
}

TEST_F(SandboxManagerTest, ConcurrentCallsToOneWorkerGetTheirOwnAnswers) {
  add_policy("shared", {"shell"});
  save();
  SandboxManager manager(home_.work());
  auto worker = get_or_start_sandbox_worker(manager, "shared");
  ASSERT_TRUE(worker) << worker.error().message();
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  std::atomic<int> right{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          std::string mark = fmt::format("mark-{}-{}", t, i);
          auto result =
              call_sandbox_worker(manager, *worker, "shell", shell("echo " + mark), fmt::format("s{}", t));
          if (result && result->success && result->content.find(mark) != std::string::npos) ++right;
        }
      });
    }
  }
  EXPECT_EQ(right.load(), kThreads * kCalls);
  auto again = get_or_start_sandbox_worker(manager, "shared");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), worker->get()) << "the worker is reused";
}

TEST_F(SandboxManagerTest, InterruptKillsAndReplacesTheWorker) {
  const auto rw = home_.root() / "rw";
  add_policy("interrupted", {"shell"}).fs_allow = {{rw.string(), "rw", true}};
  save();
  SandboxManager manager(home_.work());
  auto worker = get_or_start_sandbox_worker(manager, "interrupted");
  ASSERT_TRUE(worker) << worker.error().message();
  const auto started = rw / "started";
  std::stop_source stop;
  std::jthread stopper([&](std::stop_token own) {
    while (!own.stop_requested() && !std::filesystem::exists(started)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.request_stop();
  });
  auto result = call_sandbox_worker(manager, *worker, "shell",
                                    shell(fmt::format("touch '{}'; sleep 60", started.string())),
                                    std::nullopt, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrorCode::Aborted));
  EXPECT_EQ(manager.find_worker("interrupted"), nullptr);
  auto ended = (*worker)->process->wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, platform::WaitResult::Kind::Exited);

  auto fresh = get_or_start_sandbox_worker(manager, "interrupted");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_NE(fresh->get(), worker->get());
  auto next = call_sandbox_worker(manager, *fresh, "shell", shell("echo alive"), std::nullopt);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(next->content.find("alive"), std::string::npos);
}

TEST_F(SandboxManagerTest, WorkerOutputIsShownAndItsEndFailsTheCall) {
  auto recording = std::make_shared<torvik::testing::RecordingRenderer>();
  const display::DisplayRendererHandle previous = display::current_display_renderer();
  display::set_display_renderer(recording);
  add_policy("shown", {"shell"});
  save();
  SandboxManager manager(home_.work());
  auto worker = get_or_start_sandbox_worker(manager, "shown");
  ASSERT_TRUE(worker) << worker.error().message();
  auto shown = call_sandbox_worker(manager, *worker, "shell", shell("echo $((40 + 2))-shown"), "s1");
  ASSERT_TRUE(shown) << shown.error().message();
  const auto lines = recording->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "42-shown"), lines.end());

  auto ended = call_sandbox_worker(manager, *worker, "shell", shell("kill -KILL $PPID"), "s1");
  display::set_display_renderer(previous);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "sandbox worker stdout closed");
}

TEST_F(SandboxManagerTest, ParentRefusesCallsTheWorkerMayNotTake) {
  const auto rw = home_.work() / "out";
  const auto ro = home_.root() / "ro";
  std::filesystem::create_directories(ro);
  SandboxPolicy& policy = add_policy("prechecked", {"write_file"});
  policy.fs_allow = {{rw.string(), "rw", true}, {ro.string(), "ro", true}};
  save();
  SandboxManager manager(home_.work());
  auto worker = get_or_start_sandbox_worker(manager, "prechecked");
  ASSERT_TRUE(worker) << worker.error().message();
  struct Case {
    std::string tool;
    json::Json params;
    std::string error;  // empty: the call goes through
  };
  const Case cases[] = {
      {"shell", json::Json{{"command", "true"}}, "tool not sandboxed: shell"},
      {"write_file", json::Json{{"content", "x"}}, "Missing 'path'"},
      {"write_file", json::Json{{"path", 5}, {"content", "x"}}, "Missing 'path'"},
      {"write_file", json::Json{{"path", (ro / "a.txt").string()}, {"content", "x"}},
       "Path not allowed by sandbox policy: " + (ro / "a.txt").string()},
      {"write_file", json::Json{{"path", "elsewhere.txt"}, {"content", "x"}},
       "Path not allowed by sandbox policy: " + (home_.work() / "elsewhere.txt").string()},
      {"write_file", json::Json{{"path", "out/a.txt"}, {"content", "x"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto result = call_sandbox_worker(manager, *worker, c.tool, c.params, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(result->success) << result->display_content;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
  EXPECT_EQ(torvik::testing::read_file(rw / "a.txt"), "x");
}

TEST_F(SandboxManagerTest, RoutingTable) {
  add_policy("route-shell", {"shell"});
  add_policy("route-other", {"list_files"});
  save();
  const json::Json params = shell("echo in-worker=$TORVIK_SANDBOX_IN_WORKER");
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> session_entry;  // for session "s1"
    std::optional<std::string> session;        // the call's session
    enum { Local, Worker, Fails } outcome;
    std::string error = "";
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "s1", Case::Local},
      {"route-shell", std::nullopt, "s1", Case::Worker},
      {"route-shell", std::nullopt, std::nullopt, Case::Worker},
      {"route-other", std::nullopt, "s1", Case::Local},
      {"route-other", "route-shell", "s1", Case::Worker},
      {"route-shell", "route-other", "s1", Case::Local},
      {"route-shell", "route-other", "s2", Case::Worker},
      {"ghost", std::nullopt, "s1", Case::Fails, "Policy 'ghost' not found"},
      {std::nullopt, "ghost", "s1", Case::Fails, "Policy 'ghost' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("active={} entry={} session={}", c.active.value_or("-"),
                             c.session_entry.value_or("-"), c.session.value_or("-")));
    set_active_sandbox_policy(c.active);
    {
      auto sessions = lock_session_sandbox_policies();
      sessions->clear();
      if (c.session_entry) (*sessions)["s1"] = *c.session_entry;
    }
    auto routed = route_sandboxed_tool_call(home_.work(), "shell", params, c.session);
    switch (c.outcome) {
      case Case::Local:
        ASSERT_TRUE(routed) << routed.error().message();
        EXPECT_FALSE(*routed);
        break;
      case Case::Worker:
        ASSERT_TRUE(routed) << routed.error().message();
        ASSERT_TRUE(*routed);
        EXPECT_NE((*routed)->content.find("in-worker=1"), std::string::npos) << (*routed)->content;
        break;
      case Case::Fails:
        ASSERT_FALSE(routed);
        EXPECT_EQ(routed.error().message(), c.error);
        break;
    }
  }
  auto manager = get_sandbox_manager(home_.work());
  ASSERT_NE(manager, nullptr);
  EXPECT_NE(manager->find_worker("route-shell"), nullptr);
  EXPECT_EQ(manager->find_worker("route-other"), nullptr);

  set_active_sandbox_policy("route-shell");
  torvik::testing::write_file(sandbox_policies_path(), "this is [not toml");
  auto unreadable = route_sandboxed_tool_call(home_.work(), "shell", params, std::nullopt);
  EXPECT_FALSE(unreadable) << "an unreadable policy file fails the call instead of running it in process";
  EXPECT_FALSE(is_tool_sandboxed("shell", std::nullopt));
}

TEST(SandboxLaunchTest, EnvironmentKeepsOnlyTheListedVariables) {
  TempHome home;
  platform::env::set("PATH", "/usr/bin:/bin");
  platform::env::set("LC_TIME", "C");
  platform::env::set("http_proxy", "http://proxy.invalid:1");
  platform::env::set("ANTHROPIC_API_KEY", "sk-x");
  platform::env::set("TORVIK_SANDBOX_WORKER", "0");
  const std::vector<std::pair<std::string, std::string>> extra = {{"TORVIK_SANDBOX_FS_ALLOW_JSON", "[]"}};
  auto offline = launch::worker_environment(false, extra);
  auto online = launch::worker_environment(true, extra);
  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  for (const auto* env : {&offline, &online}) {
    EXPECT_TRUE(has(*env, "PATH=/usr/bin:/bin"));
    EXPECT_TRUE(has(*env, "LC_TIME=C"));
    EXPECT_TRUE(has(*env, "TORVIK_SANDBOX_WORKER=1"));
    EXPECT_TRUE(has(*env, "TORVIK_SANDBOX_IN_WORKER=1"));
    EXPECT_TRUE(has(*env, "TORVIK_SANDBOX_FS_ALLOW_JSON=[]"));
    EXPECT_FALSE(has(*env, "ANTHROPIC_API_KEY=sk-x"));
    EXPECT_TRUE(std::is_sorted(env->begin(), env->end()));
  }
  EXPECT_FALSE(has(offline, "http_proxy=http://proxy.invalid:1"));
  EXPECT_TRUE(has(online, "http_proxy=http://proxy.invalid:1"));
  EXPECT_EQ(launch::fs_allow_json({{"/a b", true}, {"/c", false}}),
            R"([{"access":"rw","path":"/a b"},{"access":"ro","path":"/c"}])");
}

}  // namespace
}  // namespace torvik::sandbox
