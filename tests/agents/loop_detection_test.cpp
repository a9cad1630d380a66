#include "agents/loop_detection.h"

#include <gtest/gtest.h>

namespace torvik::agents {
namespace {

// One signature per letter; a digit after a letter gives it other parameters.
std::vector<CallSignature> history(std::string_view calls) {
  std::vector<CallSignature> out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string name(1, calls[i]);
    json::Json parameters = {{"p", 0}};
    if (i + 1 < calls.size() && calls[i + 1] >= '0' && calls[i + 1] <= '9')
      parameters["p"] = calls[++i] - '0';
    out.push_back(make_call_signature(name, parameters));
  }
  return out;
}

TEST(LoopDetection, FindsTheSmallestBlockRepeatedFourTimes) {
  struct Case {
    std::string calls;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"A", std::nullopt},
      {"AAA", std::nullopt},
      {"AAAA", "检测到工具调用环路：模式 [A] 连续重复 4 次"},
      {"BAAAAA", "检测到工具调用环路：模式 [A] 连续重复 5 次"},
      {"ABABABAB", "检测到工具调用环路：模式 [A -> B] 连续重复 4 次"},
      {"ABABABA", std::nullopt},
      {"A1A2A3A4", std::nullopt},  // same tool, other parameters
      {"A1A1A1A1", "检测到工具调用环路：模式 [A] 连续重复 4 次"},
      {"ABCDEFGHABCDEFGHABCDEFGHABCDEFGH",
       "检测到工具调用环路：模式 [A -> B -> C -> D -> E -> F -> G -> H] 连续重复 4 次"},
      {"ABCDEFGHIABCDEFGHIABCDEFGHIABCDEFGHI", std::nullopt},  // longer than 8
      {"AAAAB", std::nullopt},                                 // the newest block is B
  };
  for (const auto& c : cases) {
    auto loop = detect_tool_loop(history(c.calls));
    ASSERT_EQ(loop.has_value(), c.message.has_value()) << c.calls;
    if (loop) {
      EXPECT_EQ(loop->message, *c.message) << c.calls;
    }
  }
}

TEST(LoopDetection, SignaturesCompareNameAndParameterHash) {
  auto a = make_call_signature("read", {{"path", "a"}, {"n", 1}});
  auto b = make_call_signature("read", {{"n", 1}, {"path", "a"}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.parameters_text, R"({"n":1,"path":"a"})");
  EXPECT_EQ(a.hash.size(), 16u);
  EXPECT_FALSE(a == make_call_signature("read", {{"path", "b"}, {"n", 1}}));
  EXPECT_FALSE(a == make_call_signature("write", {{"path", "a"}, {"n", 1}}));
}

TEST(LoopDetection, FeedbackAndStopTextsNameTheRecoveries) {
  const std::string feedback = loop_feedback_text(2, "M");
  EXPECT_TRUE(
      feedback.starts_with("⚠️ 【工具调用环路检测 - 第 2 次】\n\n检测到问题：M\n\n"))
      << feedback;
  EXPECT_NE(feedback.find("这是第 2 次检测到环路，系统将在 2 次恢复失败后强制终止。"), std::string::npos);
  EXPECT_TRUE(feedback.ends_with("严格禁止：请勿再次使用相同或相似的工具调用！这会导致任务被强制终止！"));
  EXPECT_EQ(loop_stop_answer("M", 2), "❌ 检测到持续的工具调用环路，已终止执行\n环路信息: M\n恢复尝试: 2 次");
}

}  // namespace
}  // namespace torvik::agents
