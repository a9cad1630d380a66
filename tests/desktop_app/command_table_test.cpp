// The command table's argument rules and the dispatcher's order of checks:
// session ids, readiness of the agent application, inline and async rows.
// Runs against the fake shell; no display.

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_app/app_state.h"
#include "desktop_app/command_table.h"
#include "desktop_app/dispatcher.h"
#include "global_state/abort_flags.h"
#include "platform/fake/window_shell_fake.h"

namespace torvik::desktop_app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The error text of an answer ("" for a success).
std::string error_of(const CommandAnswer& answer) {
  return answer ? std::string() : answer.error().message();
}

// The row's arguments with a valid value for every required key (and a
// session id where the row has one).
nlohmann::json valid_args(const CommandRow& row) {
  nlohmann::json args = nlohmann::json::object();
  for (const ArgSpec& spec : row.args) {
    switch (spec.type) {
      case ArgType::Text:
        args[spec.key] = "x";
        break;
      case ArgType::OptText:
        if (spec.key == "sessionId") args[spec.key] = "s-1";
        break;
      case ArgType::Bool:
        args[spec.key] = true;
        break;
      case ArgType::Int:
      case ArgType::Long:
      case ArgType::Count:
        args[spec.key] = 1;
        break;
      case ArgType::TextList:
        args[spec.key] = nlohmann::json::array();
        break;
      case ArgType::OptBool:
        break;
    }
  }
  return args;
}

class Dispatch : public ::testing::Test {
 protected:
  void TearDown() override {
    global_state::set_gui_stop_requested(false);
    global_state::remove_session_abort_flag("s-1");
  }

  CommandAnswer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const CommandRow* row = find_command(name);
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return fail(ErrorCode::NotFound, "no row");
    return run_command(gui, *row, "main", args);
  }

  platform::FakeWindowShell shell;
  std::shared_ptr<AppStateInner> state = std::make_shared<AppStateInner>();
  GuiApp gui{shell, state, false};
};

TEST(CommandTableTest, NamesAreUniqueAndMatchedExactly) {
  ASSERT_EQ(command_table().size(), 46u);
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) EXPECT_TRUE(names.insert(row.name).second) << row.name;
  EXPECT_EQ(command_table().front().name, "execute_question");
  EXPECT_EQ(command_table().back().name, "delete_scheduled_task");
  EXPECT_NE(find_command("stop_current_task"), nullptr);
  EXPECT_EQ(find_command("Stop_Current_Task"), nullptr);
  EXPECT_EQ(find_command("stop_current_task "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

TEST(CommandTableTest, ArgumentsAreCheckedByType) {
  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::string error;  // "" when accepted; else the start of the text
  };
  const std::string bad_index = "invalid argument index for command set_target_monitor_index: ";
  const std::vector<Case> cases = {
      {"set_target_monitor_index", {{"index", 2}}, ""},
      {"set_target_monitor_index", {{"index", -2147483648LL}}, ""},
      {"set_target_monitor_index", {{"index", 1.5}}, bad_index},
      {"set_target_monitor_index", {{"index", 3000000000LL}}, bad_index},
      {"set_target_monitor_index", {{"index", "1"}}, bad_index},
      {"set_target_monitor_index", {{"index", nullptr}}, bad_index},
      {"set_target_monitor_index", nlohmann::json::object(),
       "command set_target_monitor_index is missing the argument index"},
      {"set_scheduler_config",
       {{"enabled", true}, {"pollIntervalSecs", -1}},
       "invalid argument pollIntervalSecs for command set_scheduler_config: "},
      {"set_scheduler_config", {{"enabled", true}, {"pollIntervalSecs", 18446744073709551615ULL}}, ""},
      {"set_scheduler_config",
       {{"enabled", 1}, {"pollIntervalSecs", 5}},
       "invalid argument enabled for command set_scheduler_config: "},
      {"delete_memory", {{"memoryId", -7}}, ""},
      {"delete_memory",
       {{"memoryId", 9223372036854775808ULL}},
       "invalid argument memoryId for command delete_memory: "},
      {"create_sandbox_policy",
       {{"name", "p"}},
       "command create_sandbox_policy is missing the argument networkEnabled"},
      // The first bad argument in table order ends the call.
      {"create_sandbox_policy",
       {{"networkEnabled", "no"}},
       "command create_sandbox_policy is missing the argument name"},
      {"update_sandbox_policy_tools",
       {{"policy", "p"}, {"tools", {"shell", 1}}},
       "invalid argument tools for command update_sandbox_policy_tools: "},
      {"update_sandbox_policy_tools", {{"policy", "p"}, {"tools", nlohmann::json::array()}}, ""},
      {"switch_session", {{"sessionId", nullptr}}, "invalid argument sessionId for command switch_session: "},
      {"upsert_scheduled_task", {{"id", nullptr}, {"name", "n"}, {"prompt", "p"}, {"cron", "* * * * *"}}, ""},
      {"upsert_scheduled_task",
       {{"name", "n"}, {"prompt", "p"}, {"cron", "c"}, {"enabled", "yes"}},
       "invalid argument enabled for command upsert_scheduled_task: "},
      {"add_sandbox_fs_path", {{"policy", "p"}, {"path", "/x"}, {"access", "rw"}, {"inherit", nullptr}}, ""},
      {"get_app_info", "not an object", ""},
      {"stop_current_task", "not an object", ""},
  };
  for (const Case& c : cases) {
    const CommandRow* row = find_command(c.command);
    ASSERT_NE(row, nullptr) << c.command;
    auto read = read_command_args(*row, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.command << " " << c.args.dump() << ": " << read.error().message();
    } else {
      ASSERT_FALSE(read) << c.command << " " << c.args.dump();
      EXPECT_THAT(read.error().message(), StartsWith(c.error)) << c.args.dump();
      EXPECT_EQ(read.error().code(), ErrorCode::InvalidArgument);
    }
  }
}

TEST(CommandTableTest, OptionalValuesNullAndAbsentAreTheSame) {
  const CommandRow& row = *find_command("upsert_scheduled_task");
  auto with_null = read_command_args(row, {{"id", nullptr}, {"name", "n"}, {"prompt", "p"}, {"cron", "c"}});
  auto absent = read_command_args(row, {{"name", "n"}, {"prompt", "p"}, {"cron", "c"}, {"enabled", false}});
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(absent);
  EXPECT_EQ(with_null->opt_text("id"), std::nullopt);
  EXPECT_EQ(absent->opt_text("id"), std::nullopt);
  EXPECT_EQ(with_null->opt_bool("enabled"), std::nullopt);
  EXPECT_EQ(absent->opt_bool("enabled"), false);
  EXPECT_EQ(with_null->text("cron"), "c");
  auto count = read_command_args(*find_command("set_collaboration_config"),
                                 {{"enabled", false}, {"idleThresholdMs", 1500}});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count("idleThresholdMs"), 1500u);
}

TEST_F(Dispatch, UnknownNamesAreNotHandledAndTheShellAnswers) {
  EXPECT_FALSE(dispatch_command(gui, {"main", "no_such_command", nlohmann::json::object()}).has_value());
  EXPECT_FALSE(dispatch_command(gui, {"main", "STOP_CURRENT_TASK", nlohmann::json::object()}).has_value());
  shell.set_commands(command_specs(gui));
  auto answer = shell.invoke("main", "no_such_command");
  EXPECT_EQ(error_of(answer), "unknown command: no_such_command");
  EXPECT_FALSE(global_state::is_gui_stop_requested());
}

TEST_F(Dispatch, NoBodyRunsAfterAFailedArgument) {
  EXPECT_THAT(error_of(call("stop_current_task", {{"sessionId", 5}})),
              StartsWith("invalid argument sessionId for command stop_current_task: "));
  EXPECT_FALSE(global_state::is_gui_stop_requested());
  EXPECT_FALSE(global_state::is_session_abort_requested("5"));
  shell.set_commands(command_specs(gui));
  EXPECT_THAT(error_of(shell.invoke("main", "reset_abort_flag", {{"sessionId", true}})),
              StartsWith("invalid argument sessionId for command reset_abort_flag: "));
}

TEST_F(Dispatch, ShellCommandsAreInlineOrAsyncAsTheTableSays) {
  auto specs = command_specs(gui);
  ASSERT_EQ(specs.size(), 46u);
  std::size_t async = 0;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].name, command_table()[i].name);
    EXPECT_EQ(specs[i].async, command_table()[i].async) << specs[i].name;
    async += specs[i].async ? 1 : 0;
  }
  EXPECT_EQ(async, 21u);
  for (const char* inline_name :
       {"submit_user_confirmation", "stop_current_task", "reset_abort_flag", "notify_frontend_ready"}) {
    EXPECT_FALSE(find_command(inline_name)->async) << inline_name;
  }
  // An inline and an async command answer through the shell alike.
  shell.set_commands(std::move(specs));
  auto stop = shell.invoke("main", "stop_current_task");
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_EQ(*stop, nullptr);
  auto hide = shell.invoke("main", "hide_floating_window");
  ASSERT_TRUE(hide) << hide.error().message();
  EXPECT_EQ(*hide, nullptr);
}

TEST_F(Dispatch, SessionRequiredCommandsRefuseAMissingSession) {
  // A waiting row checks the session before it waits, so no wait happens.
  gui.ready_timeout = 10min;
  for (const nlohmann::json& args :
       {nlohmann::json{{"question", "q"}}, nlohmann::json{{"question", "q"}, {"sessionId", nullptr}}}) {
    EXPECT_EQ(error_of(call("execute_question", args)), "GUI 模式下必须提供 session_id");
  }
  // A refusing row refuses before it looks at the session.
  EXPECT_EQ(error_of(call("get_conversation_stats")), "应用尚未初始化");
  ASSERT_TRUE(state->set_app(std::make_shared<console::AgentApp>()));
  EXPECT_EQ(error_of(call("get_conversation_stats")), "GUI 模式下必须提供 session_id");
  EXPECT_EQ(error_of(call("get_current_messages", {{"sessionId", nullptr}})),
            "GUI 模式下必须提供 session_id");
  EXPECT_NE(error_of(call("get_current_messages", {{"sessionId", "s-1"}})), "GUI 模式下必须提供 session_id");
}

TEST_F(Dispatch, AFailedBuildAnswersEveryCommandThatNeedsTheApplication) {
  ASSERT_TRUE(state->set_init_error("应用初始化失败: boom"));
  EXPECT_FALSE(state->set_app(std::make_shared<console::AgentApp>()));  // written once
  gui.ready_timeout = 10min;                                            // a failed build answers at once
  std::size_t waiting = 0;
  std::size_t refusing = 0;
  for (const CommandRow& row : command_table()) {
    if (row.app == AppNeed::None) continue;
    const std::string answer = error_of(run_command(gui, row, "main", valid_args(row)));
    if (row.app == AppNeed::Refuse) {
      EXPECT_EQ(answer, "应用尚未初始化") << row.name;
      ++refusing;
    } else {
      EXPECT_EQ(answer, "应用初始化失败: boom") << row.name;
      ++waiting;
    }
  }
  EXPECT_EQ(waiting, 4u);
  EXPECT_EQ(refusing, 5u);
}

TEST_F(Dispatch, ReadinessWaitsForALateBuildAndTimesOut) {
  // Nothing recorded within the wait: the time-out text.
  gui.ready_timeout = 20ms;
  EXPECT_EQ(error_of(call("clear_conversation")), "应用初始化超时，请稍后重试");
  EXPECT_EQ(error_of(call("get_memories")), "应用初始化超时，请稍后重试");

  // A build that ends while a command waits lets it through.
  gui.ready_timeout = 10min;
  std::jthread builder([&] {
    std::this_thread::sleep_for(30ms);
    (void)state->set_app(std::make_shared<console::AgentApp>());
  });
  auto ready = wait_for_app_ready(*state, gui.ready_timeout);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ((*ready)->app(), state->app());
  // After the build the same commands pass the readiness check (their
  // bodies answer for themselves).
  for (std::string_view name : {"clear_conversation", "get_memories", "create_new_session"}) {
    EXPECT_THAT(error_of(call(name)), ::testing::Not(HasSubstr("应用"))) << name;
  }
  EXPECT_FALSE(state->set_init_error("应用初始化失败: late"));
  EXPECT_EQ(state->init_error(), std::nullopt);
}

TEST_F(Dispatch, StopAndResetRules) {
  // Without a session, or with a null one: the stop flag of every task.
  EXPECT_TRUE(call("stop_current_task", {{"sessionId", nullptr}}));
  EXPECT_TRUE(global_state::is_gui_stop_requested());
  EXPECT_FALSE(global_state::is_session_abort_requested("s-1"));
  EXPECT_TRUE(call("reset_abort_flag"));
  EXPECT_FALSE(global_state::is_gui_stop_requested());

  // With a session: only that session, even with no task running.
  EXPECT_TRUE(call("stop_current_task", {{"sessionId", "s-1"}}));
  EXPECT_TRUE(global_state::is_session_abort_requested("s-1"));
  EXPECT_FALSE(global_state::is_gui_stop_requested());
  EXPECT_FALSE(global_state::is_session_abort_requested("s-2"));

  // Resetting the stop of every task leaves session flags alone.
  EXPECT_TRUE(call("stop_current_task"));
  EXPECT_TRUE(call("reset_abort_flag", {{"sessionId", nullptr}}));
  EXPECT_FALSE(global_state::is_gui_stop_requested());
  EXPECT_TRUE(global_state::is_session_abort_requested("s-1"));
  EXPECT_TRUE(call("reset_abort_flag", {{"sessionId", "s-1"}}));
  EXPECT_FALSE(global_state::is_session_abort_requested("s-1"));
}

TEST_F(Dispatch, NotifyFrontendReadyEnablesTheCloseButton) {
  // No main window (floating-only mode): nothing to do.
  EXPECT_TRUE(call("notify_frontend_ready"));
  EXPECT_FALSE(gui.close_enabled.load());

  platform::WindowOptions main;
  main.label = "main";
  main.deletable = false;
  ASSERT_TRUE(shell.create_window(main));
  auto answer = call("notify_frontend_ready");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, nullptr);
  EXPECT_TRUE(shell.window("main")->deletable);
  EXPECT_TRUE(gui.close_enabled.load());
}

}  // namespace
}  // namespace torvik::desktop_app
