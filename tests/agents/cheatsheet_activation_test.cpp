#include "agents/cheatsheet_activation.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::agents {
namespace {

using torvik::testing::LogCapture;

std::unique_ptr<skills::CheatsheetRegistry> registry_of(std::initializer_list<const char*> keys) {
  auto registry = std::make_unique<skills::CheatsheetRegistry>();
  for (const char* key : keys) registry->insert(skills::Cheatsheet{key, "", "body"});
  return registry;
}

TEST(ActivateCheatsheets, SummariesAcrossTurns) {
  const auto registry = registry_of({"git_basic", "winget"});
  ReactRunContext context;
  struct Turn {
    std::vector<std::string> keys;
    std::string summary;
    bool known;
    std::vector<std::string> active_after;
    std::size_t warnings;
  } turns[] = {
      {{}, "Cheatsheet: ", false, {}, 0},
      {{"git_basic", "nope"},
       "Cheatsheet: ✅ 已激活: git_basic | ⚠️ 未知: nope",
       true,
       {"git_basic"},
       1},
      {{"git_basic"}, "Cheatsheet: ℹ️ 重复激活: git_basic", true, {"git_basic"}, 0},
      // The missing part comes before the repeated part.
      {{"git_basic", "gone"},
       "Cheatsheet: ⚠️ 未知: gone | ℹ️ 重复激活: git_basic",
       true,
       {"git_basic"},
       1},
      {{"Git_Basic", "x"}, "Cheatsheet: ⚠️ 未知: Git_Basic, x", false, {"git_basic"}, 2},
      // Asked twice in one call: listed twice, recorded once.
      {{"winget", "winget"}, "Cheatsheet: ✅ 已激活: winget, winget", true, {"git_basic", "winget"}, 0},
  };
  for (const auto& t : turns) {
    LogCapture logs;
    auto result = activate_cheatsheets(t.keys, context, *registry);
    EXPECT_EQ(result.summary, t.summary);
    EXPECT_EQ(result.known, t.known) << t.summary;
    EXPECT_EQ(context.activated_cheatsheets, t.active_after) << t.summary;
    EXPECT_EQ(logs.count(log::Level::Warn, "LLM 请求激活未知 Cheatsheet key: "), t.warnings) << t.summary;
  }
}

TEST(ActivateCheatsheets, TheProcessWideRegistryKnowsTheBuiltInSheets) {
  torvik::testing::TempHome home;
  ReactRunContext context;
  const std::vector<std::string> keys = {"git_basic"};
  auto result = activate_cheatsheets(keys, context);
  EXPECT_TRUE(result.known);
  EXPECT_EQ(result.summary, "Cheatsheet: ✅ 已激活: git_basic");
}

}  // namespace
}  // namespace torvik::agents
