#include "agents/kind_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::agents {
namespace {

tools::ToolExecutionRecord call(std::string name, bool success, std::string content,
                                std::optional<std::string> error = std::nullopt) {
  tools::ToolExecutionRecord record;
  record.tool_name = std::move(name);
  record.success = success;
  record.content = std::move(content);
  record.error = std::move(error);
  return record;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(MemoryStateTest, AFreshMemoryShowsOnlyTheTask) {
  MemoryState state;
  add_memory_entry(state, "user", "整理桌面");
  EXPECT_EQ(format_memory_context(state), "最近的对话历史：\nuser: 整理桌面\n");
}

TEST(MemoryStateTest, HistoryKeepsFiftyEntriesAndShowsTheLastFive) {
  MemoryState state;
  for (int i = 1; i <= 51; ++i) add_memory_entry(state, "user", std::to_string(i));
  ASSERT_EQ(state.history.size(), 50u);
  EXPECT_EQ(state.history.front().content, "2");
  EXPECT_EQ(format_memory_context(state),
            "最近的对话历史：\nuser: 47\nuser: 48\nuser: 49\nuser: 50\nuser: 51\n");
}

TEST(MemoryStateTest, RecordsFactsWithTheirCuts) {
  const std::string long_result(201, 'x');
  const std::string exact_result(200, 'y');
  struct Case {
    const char* name;
    tools::ToolExecutionRecord record;
    bool incomplete;
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"201 chars are cut", call("shell", true, long_result), false, "tool_result_shell",
       "工具shell执行成功: " + std::string(200, 'x') + "..."},
      {"200 chars stay", call("shell", true, exact_result), false, "tool_result_shell",
       "工具shell执行成功: " + exact_result},
      {"cut counts characters", call("read", true, repeat("字", 201)), false, "tool_result_read",
       "工具read执行成功: " + repeat("字", 200) + "..."},
      {"failure without text", call("find", false, "", std::nullopt), false, "tool_result_find",
       "工具find执行失败: 未知错误"},
      {"failure with text", call("find", false, "", "no such dir"), false, "tool_result_find",
       "工具find执行失败: no such dir"},
      {"incomplete is never cut", call("shell", true, long_result), true, "incomplete_tool_shell",
       "超时前的工具结果: " + long_result},
      {"incomplete failure", call("shell", false, "", std::nullopt), true, "incomplete_tool_shell",
       "超时前的工具结果: 未知错误"},
  };
  for (const auto& c : cases) {
    MemoryState state;
    if (c.incomplete) {
      record_incomplete_tool_result(state, c.record);
    } else {
      record_tool_result(state, c.record);
    }
    ASSERT_EQ(state.important_facts.size(), 1u) << c.name;
    EXPECT_EQ(state.important_facts.at(c.key), c.value) << c.name;
  }
}

TEST(MemoryStateTest, FactsComeBeforeHistoryAndTheLastAnswerIsRemembered) {
  MemoryState state;
  add_memory_entry(state, "user", "task");
  record_last_successful_result(state, "done");
  record_tool_result(state, call("shell", true, "a"));
  record_tool_result(state, call("shell", true, "b"));
  EXPECT_EQ(state.important_facts.size(), 2u);
  EXPECT_EQ(state.important_facts.at("last_successful_result"), "done");
  const std::string context = format_memory_context(state);
  EXPECT_TRUE(context.starts_with("记忆的重要信息：\n")) << context;
  EXPECT_NE(context.find("- last_successful_result: done\n"), std::string::npos);
  EXPECT_NE(context.find("- tool_result_shell: 工具shell执行成功: b\n"), std::string::npos);
  EXPECT_TRUE(context.ends_with("\n最近的对话历史：\nuser: task\nassistant: done\n")) << context;
}

TEST(IterationNoteTest, ReportsTheNewestRunWithOneDecimal) {
  struct Case {
    std::vector<std::uint32_t> runs;
    std::string note;
  };
  const Case cases[] = {
      {{}, ""},
      {{3}, "上次迭代结果: 执行3次迭代，改进率20.0%"},
      {{5, 1}, "上次迭代结果: 执行1次迭代，改进率0.0%"},
      {{0}, "上次迭代结果: 执行0次迭代，改进率0.0%"},
  };
  for (const auto& c : cases) {
    std::vector<IterationRecord> history;
    for (auto n : c.runs) history.push_back(IterationRecord::of(n));
    EXPECT_EQ(previous_iteration_note(history), c.note);
  }
}

TEST(CollaborationTest, StatusAndStoredSessions) {
  EXPECT_EQ(collaboration_status_text(std::nullopt), "");
  EXPECT_EQ(collaboration_status_text(session_to_store("三位专家的结论", 12)),
            "当前协作会话: 0个专家，12轮讨论，共识状态: 讨论中");
  EXPECT_EQ(collaboration_status_text(session_to_store("从多个角度看", 9)),
            "当前协作会话: 0个专家，9轮讨论，共识状态: 已达成");
  EXPECT_EQ(session_to_store("普通回答", 3), std::nullopt);
}

TEST(CollaborationTest, RolesFromExpertsOrAnswer) {
  struct Case {
    std::vector<std::string> experts;
    std::string answer;
    std::vector<std::string> roles;
  };
  const Case cases[] = {
      {{"a", "b"}, "", {"a", "b"}},
      {{"system_admin"}, "", {"system_admin", "协作分析师", "综合顾问"}},
      {{"运维专家"}, "", {"运维专家", "协作分析师", "综合顾问"}},
      {{"code_reviewer"}, "", {"code_reviewer", "架构专家", "质量顾问"}},
      {{"Code reviewer"}, "", {"Code reviewer", "协作专家"}},
      {{}, "技术与市场", {"tech_expert", "market_analyst", "synthesis_coordinator"}},
      {{}, "技术分析与建议", {"multi_perspective_analyst", "decision_advisor"}},
      {{}, "技术而已", {"collaborative_synthesizer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collaboration_roles(c.experts, c.answer), c.roles) << c.answer;
}

}  // namespace
}  // namespace torvik::agents
