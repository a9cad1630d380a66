#pragma once

// Window commands called through the dispatcher, as a page calls them, over
// a fake shell with a temporary HOME. The agent application is built only
// when a test asks for it (against a fake chat service on loopback).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "console/app_builder.h"
#include "desktop_app/app_state.h"
#include "desktop_app/command_table.h"
#include "desktop_app/dispatcher.h"
#include "platform/fake/window_shell_fake.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"

namespace torvik::desktop_app::testing {

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() { gui.ready_timeout = std::chrono::milliseconds(200); }

  // The answer of command `name` with `args`, run on this thread.
  CommandAnswer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    const CommandRow* row = find_command(name);
    EXPECT_NE(row, nullptr) << name;
    if (row == nullptr) return fail(ErrorCode::NotFound, "no such command");
    return run_command(gui, *row, "main", args);
  }

  // The error text of a call that must fail.
  std::string error_of(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_FALSE(answer) << name << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error().message();
  }

  // The answer of a call that must succeed.
  nlohmann::json ok(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    return nlohmann::json(ok_as_sent(name, std::move(args)));
  }

  // The answer of a call that must succeed, with its members in the order
  // the page receives them.
  nlohmann::ordered_json ok_as_sent(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    CommandAnswer answer = call(name, std::move(args));
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message());
    return answer ? *answer : nlohmann::ordered_json();
  }

  // The member names of `object`, in their order.
  static std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  std::filesystem::path base() const { return home.home() / "AppData" / "Local" / "juvo"; }

  // Builds the agent application against the fake chat service and stores
  // it in the shared state.
  std::shared_ptr<const console::AgentApp> build_app() {
    torvik::testing::write_file(
        base() / "config.toml",
        "api_key = \"sk-test\"\nbase_url = \"" + chat.base_url() + "\"\nmodel_name = \"test-model\"\n");
    config::Config config;
    config.api_key = "sk-test";
    config.base_url = chat.base_url();
    config.model_name = "test-model";
    config.model_provider = "openai";
    console::Cli cli;
    cli.gui = true;
    auto built = console::build_app(cli, config);
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (!built) return nullptr;
    state->set_app(*built);
    return *built;
  }

  torvik::testing::TempHome home;
  torvik::testing::FakeChatServer chat;
  platform::FakeWindowShell shell;
  std::shared_ptr<AppStateInner> state = std::make_shared<AppStateInner>();
  GuiApp gui{shell, state, false};
};

}  // namespace torvik::desktop_app::testing
