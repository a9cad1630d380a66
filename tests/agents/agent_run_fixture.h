#pragma once

// A test fixture for running whole agents: a temporary home with a stored API
// key (so loading the configuration asks for none), a scripted model, a tool
// registry, a private session manager and no foreground window.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agents/builtin_agents.h"
#include "config/paths.h"
#include "session/session_manager.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"
#include "tool_fixtures.h"

namespace torvik::agents::testing {

class AgentRunTest : public ::testing::Test {
 protected:
  AgentRunTest() {
    auto path = config::config_toml_path();
    EXPECT_TRUE(path.has_value());
    torvik::testing::write_file(*path, "api_key = \"sk-test\"\n");
    session::SessionManagerSettings settings;
    settings.timeout_secs = 0;
    deps.session_manager = session::SessionManager::create(settings);
    deps.llm_client = client;
    deps.tool_registry = registry;
    deps.window_title = [] { return std::optional<std::string>(); };
  }

  // The system prompt of the model's chat call number `index`.
  std::string system_prompt_of_call(std::size_t index) const {
    const auto calls = client->chat_calls();
    if (calls.size() <= index || calls[index].messages.empty()) return "<no call>";
    const auto* text = std::get_if<std::string>(&calls[index].messages.front().content);
    return text ? *text : std::string();
  }
  static AgentContext context(std::string session) { return {{"session_id", json::Json(session)}}; }

  torvik::testing::TempHome home;
  std::shared_ptr<AnsweringRenderer> renderer = std::make_shared<AnsweringRenderer>();
  torvik::testing::ScopedProcessRenderer scoped{renderer};
  std::shared_ptr<torvik::testing::ScriptedChatClient> client =
      std::make_shared<torvik::testing::ScriptedChatClient>();
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>(home.work());
  AgentDeps deps;
};

}  // namespace torvik::agents::testing
