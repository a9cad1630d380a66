#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "config/paths.h"
#include "desktop_app/session_commands.h"
#include "session/session_manager.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;
using torvik::testing::write_file;

class SessionCommands : public testing::CommandFixture {
 protected:
  void SetUp() override {
    app = build_app();
    ASSERT_TRUE(app);
  }
  bool listed(const std::string& id) {
    for (const auto& row : ok("get_history_sessions")) {
      if (row["id"] == id) return true;
    }
    return false;
  }
  std::shared_ptr<const console::AgentApp> app;
};

class SessionCommandsBeforeTheBuild : public testing::CommandFixture {};

TEST_F(SessionCommandsBeforeTheBuild, AreRefusedExceptTheLists) {
  EXPECT_EQ(error_of("create_new_session"), "应用尚未初始化");
  EXPECT_EQ(error_of("switch_session", {{"sessionId", "x"}}), "应用尚未初始化");
  EXPECT_EQ(error_of("delete_session", {{"sessionId", "x"}}), "应用尚未初始化");
  EXPECT_EQ(error_of("get_current_messages", {{"sessionId", "x"}}), "应用尚未初始化");
  EXPECT_EQ(ok("get_history_sessions"), nlohmann::json::array());
  EXPECT_EQ(ok("get_scheduled_sessions"), nlohmann::json::array());
}

TEST_F(SessionCommands, ANewSessionHasNoFileUntilItsFirstMessage) {
  const std::string id = ok("create_new_session");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_FALSE(listed(id));
  EXPECT_EQ(error_of("switch_session", {{"sessionId", id}}), "会话文件不存在: " + id);

  ASSERT_TRUE(app->session_manager->get_or_create_session(id).add_message(
      "user", "第一句话", session::MessageImportance::Medium));
  ASSERT_TRUE(listed(id));
  auto file = find_session_file(id);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), *config::session_project_dir());
  EXPECT_EQ(ok("get_history_sessions")[0]["title"], "第一句话");
  // The rows reach the page with their members in their declared order.
  const std::vector<std::string> declared = {"id",         "title",      "time", "message_count",
                                             "created_at", "modified_at"};
  EXPECT_EQ(keys_of(ok_as_sent("get_history_sessions")[0]), declared);
  write_file(*config::scheduled_sessions_dir() / "task-1.jsonl", R"({"role":"user","content":"q"})"
                                                                 "\n");
  EXPECT_EQ(keys_of(ok_as_sent("get_scheduled_sessions")[0]), declared);
}

TEST_F(SessionCommands, SwitchLoadsAFileOnceAndDeleteRemovesIt) {
  const fs::path file = config::projects_dir() / "other-project" / "restored.jsonl";
  write_file(file, R"({"role":"user","content":"old question","timestamp_ms":1700000000000})"
                   "\n"
                   R"({"role":"bridge","content":"summary","timestamp_ms":1700000000000})"
                   "\n"
                   R"({"role":"assistant","content":"old answer","timestamp_ms":1700000000000})"
                   "\n");
  EXPECT_EQ(ok("get_current_messages", {{"sessionId", "unknown-id"}}), nlohmann::json::array());
  EXPECT_EQ(ok("switch_session", {{"sessionId", "restored"}}), nullptr);
  const nlohmann::json lines = ok("get_current_messages", {{"sessionId", "restored"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["content"], "old question");
  EXPECT_EQ(lines[1]["id"], "1700000000000_2");
  // Held already: the file is not read again.
  write_file(file, "");
  EXPECT_EQ(ok("switch_session", {{"sessionId", "restored"}}), nullptr);
  EXPECT_EQ(ok("get_current_messages", {{"sessionId", "restored"}}).size(), 2u);

  EXPECT_EQ(ok("delete_session", {{"sessionId", "restored"}}), nullptr);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(app->session_manager->has_session("restored"));
  // No file: still a success, and nothing left in memory.
  app->session_manager->get_or_create_session("memory-only");
  EXPECT_EQ(ok("delete_session", {{"sessionId", "memory-only"}}), nullptr);
  EXPECT_FALSE(app->session_manager->has_session("memory-only"));
}

TEST_F(SessionCommands, SameIdInTwoProjectsAndAScheduledOnlyId) {
  write_file(config::projects_dir() / "p1" / "twin.jsonl", "{}\n");
  write_file(config::projects_dir() / "p2" / "twin.jsonl", "{}\n");
  int twins = 0;
  for (const auto& row : ok("get_history_sessions")) twins += row["id"] == "twin" ? 1 : 0;
  EXPECT_EQ(twins, 2);
  const auto first = find_session_file("twin");
  ASSERT_TRUE(first);
  ok("delete_session", {{"sessionId", "twin"}});
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(find_session_file("twin"));

  auto scheduled = config::scheduled_sessions_dir();
  ASSERT_TRUE(scheduled);
  write_file(*scheduled / "job-1-20250101T000000.jsonl",
             R"({"role":"user","content":"定时","timestamp_ms":1})"
             "\n");
  ok("switch_session", {{"sessionId", "job-1-20250101T000000"}});
  EXPECT_EQ(ok("get_current_messages", {{"sessionId", "job-1-20250101T000000"}}).size(), 1u);
  EXPECT_EQ(ok("get_scheduled_sessions")[0]["title"], "定时");
}

TEST_F(SessionCommands, IdsThatAreNotOneNameComponentReachNoFile) {
  const fs::path outside = config::projects_dir() / "victim.jsonl";
  write_file(outside, "{}\n");
  EXPECT_EQ(error_of("switch_session", {{"sessionId", "../victim"}}), "会话文件不存在: ../victim");
  EXPECT_EQ(ok("delete_session", {{"sessionId", "../victim"}}), nullptr);
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace torvik::desktop_app
