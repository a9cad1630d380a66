#include "session/compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "llm/llm_client.h"
#include "session/conversation_service.h"
#include "session/truncate.h"
#include "session_test_support.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/recording_renderer.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"

namespace torvik::session {
namespace {

using testing::message;
using torvik::testing::DisplayCapture;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using torvik::testing::LogCapture;
using torvik::testing::ScriptedChatClient;
using torvik::testing::TempHome;

constexpr std::string_view kStartLine = "🔍 生成历史上下文摘要…";
constexpr std::string_view kDoneLine = "🔍 摘要完成";

ConversationConfig config_with(CompressionMode mode,
                               std::shared_ptr<const llm::ChatClient> client = nullptr) {
  ConversationConfig c;  // 48000 tokens, threshold 0.92, target 0.3
  c.compression_mode = mode;
  c.llm_client = std::move(client);
  return c;
}

std::shared_ptr<const llm::ChatClient> client_for(const FakeChatServer& server,
                                                  std::shared_ptr<std::vector<std::chrono::seconds>> waits) {
  config::RealLLMConfig c;
  c.provider = "openai";
  c.api_key = "sk-test";
  c.base_url = server.base_url();
  c.model = "test-model";
  c.timeout = std::chrono::seconds(30);
  llm::RealLLMChatClient::Hooks hooks;
  hooks.retry_wait = [waits](std::chrono::seconds d, const std::function<bool()>&) {
    waits->push_back(d);
    return false;
  };
  auto client = llm::RealLLMChatClient::create(std::move(c), std::move(hooks));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::make_shared<const llm::RealLLMChatClient>(std::move(*client));
}

std::vector<HistoryMessage> messages_of(const ConversationHandle& h) {
  auto all = h.get_all_messages();
  EXPECT_TRUE(all.has_value());
  return all ? *all : std::vector<HistoryMessage>{};
}

std::uint64_t total_tokens(const ConversationHandle& h) {
  auto t = h.get_total_tokens();
  EXPECT_TRUE(t.has_value());
  return t.value_or(0);
}

// 44100 tokens of history: 4 ASCII letters per token.
ConversationHandle session_at_44100(ConversationConfig config) {
  auto h = spawn_conversation_service(std::move(config));
  EXPECT_TRUE(h.add_message("user", std::string(44100 * 4, 'a'), MessageImportance::High));
  return h;
}

class CompressionTest : public ::testing::Test {
 protected:
  TempHome home_;
  DisplayCapture display_;
};

TEST_F(CompressionTest, CompressesOnlyWhenTheTotalWouldPassTheThreshold) {
  auto at_limit = session_at_44100(config_with(CompressionMode::LocalOnly));
  ASSERT_TRUE(at_limit.add_message("user", std::string(60 * 4, 'b'), MessageImportance::High));
  EXPECT_EQ(messages_of(at_limit).size(), 2u);  // 44160 is not above 44160
  EXPECT_EQ(total_tokens(at_limit), 44160u);

  auto over = session_at_44100(config_with(CompressionMode::LocalOnly));
  ASSERT_TRUE(over.add_message("tool_plan", std::string(61 * 4, 'b'), MessageImportance::Medium));
  auto all = messages_of(over);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].role, "bridge");
  EXPECT_EQ(all[1].importance, MessageImportance::High);
  EXPECT_EQ(all[1].token_count, estimate_tokens(all[1].content));
  EXPECT_EQ(all[2].role, "tool_plan");
  EXPECT_EQ(total_tokens(over), all[1].token_count + 61);  // the total restarts from the summary
  auto stats = over.get_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_compressions, 1u);
  EXPECT_TRUE(stats->last_compression.has_value());
  EXPECT_EQ(display_->lines(), (std::vector<std::string>{std::string(kStartLine), std::string(kDoneLine)}));
}

TEST_F(CompressionTest, LocalSummaryOfTheHistoryIsStoredAsTheBridge) {
  auto h = session_at_44100(config_with(CompressionMode::LocalOnly));
  h.add_key_fact("最终答案: 42");
  ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'c'), MessageImportance::High));
  const std::string expected =
      "【历史摘要】\n本地压缩摘要(无LLM):\n消息总数: 1, 估算总tokens: 44100\n关键事实:\n- 最终答案: 42\n"
      "最近对话要点:\nuser: " +
      truncate_middle(std::string(44100 * 4, 'a'), 1024).text;
  EXPECT_EQ(messages_of(h)[1].content, expected);
}

TEST_F(CompressionTest, ABridgeNeverTriggersAndBlocksTheNextCompression) {
  auto h = spawn_conversation_service(config_with(CompressionMode::LocalOnly));
  ASSERT_TRUE(h.add_message("bridge", std::string(50000 * 4, 's'), MessageImportance::High));
  ASSERT_TRUE(h.add_message("user", "next", MessageImportance::High));
  auto all = messages_of(h);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].role, "user");
  EXPECT_TRUE(display_->lines().empty());
  EXPECT_EQ(total_tokens(h), 50001u);
}

TEST_F(CompressionTest, DisabledModeNeverSummarises) {
  auto h = spawn_conversation_service(config_with(CompressionMode::Disabled));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(h.add_message("user", std::string(16000 * 4, 'a'), MessageImportance::High));
  EXPECT_EQ(messages_of(h).size(), 4u);
  EXPECT_EQ(total_tokens(h), 64000u);
  EXPECT_TRUE(display_->lines().empty());
}

TEST_F(CompressionTest, ANewSummaryCondensesThePreviousOneAndWhatFollowed) {
  auto h = session_at_44100(config_with(CompressionMode::LocalOnly));
  ASSERT_TRUE(h.add_message("user", std::string(100 * 4, 'x'), MessageImportance::High));  // first summary
  ASSERT_TRUE(h.add_message("tool_result", std::string(44200 * 4, 'y'), MessageImportance::Medium));
  auto all = messages_of(h);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3].role, "bridge");
  // The snapshot starts at the first summary: it and the message after it.
  EXPECT_TRUE(all[3].content.starts_with("【历史摘要】\n本地压缩摘要(无LLM):\n消息总数: 2,"));
  EXPECT_NE(all[3].content.find("\nbridge: 【历史摘要】"), std::string::npos);
  auto stats = h.get_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_compressions, 2u);
}

TEST_F(CompressionTest, ModelWritesTheSummaryFromThePromptAndTheHistory) {
  auto client = std::make_shared<ScriptedChatClient>();
  client->push_chat(ScriptedChatClient::text("  \n## 1. 背景上下文\n- 测试  \n"));
  auto h = session_at_44100(config_with(CompressionMode::LLM, client));
  ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));

  auto all = messages_of(h);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].content, "【历史摘要】\n## 1. 背景上下文\n- 测试");

  auto calls = client->chat_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& sent = calls[0].messages;
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].role, "system");
  EXPECT_EQ(std::get<std::string>(sent[0].content), compression_prompt(14400));
  EXPECT_EQ(sent[1].role, "user");
  EXPECT_EQ(std::get<std::string>(sent[1].content).size(), 44100u * 4);
  EXPECT_EQ(sent[2].role, "user");
  EXPECT_EQ(std::get<std::string>(sent[2].content), "根据上述历史，按照要求生成摘要");
  // The summary call offers no tools and cannot be aborted.
  EXPECT_FALSE(calls[0].options.tools.has_value());
  EXPECT_FALSE(calls[0].options.interrupt.has_value());
  EXPECT_TRUE(client->stream_calls().empty());
}

TEST_F(CompressionTest, TheSummaryRequestOverHttpCarriesThePromptAndTheHistory) {
  FakeChatServer server;
  server.push_chat(FakeAnswer::chat_reply("  \n## 1. 背景上下文\n- 测试  \n"));
  auto waits = std::make_shared<std::vector<std::chrono::seconds>>();
  auto h = session_at_44100(config_with(CompressionMode::LLM, client_for(server, waits)));
  ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));

  auto all = messages_of(h);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].content, "【历史摘要】\n## 1. 背景上下文\n- 测试");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::Json::parse(requests[0].body);
  const auto& sent = body.at("messages");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].at("role"), "system");
  EXPECT_EQ(sent[0].at("content"), compression_prompt(14400));
  EXPECT_EQ(sent[1].at("role"), "user");
  EXPECT_EQ(sent[1].at("content").get<std::string>().size(), 44100u * 4);
  EXPECT_EQ(sent[2].at("role"), "user");
  EXPECT_EQ(sent[2].at("content"), "根据上述历史，按照要求生成摘要");
  EXPECT_FALSE(body.contains("tools"));
}

// A compression set off by a tool result never stores the summary between
// a call and its results: the results come first, the summary after the
// last of them, and every request built afterwards (the summary's own
// included) is one a strict chat service takes. Both modes.
TEST_F(CompressionTest, ASummarySetOffByAToolResultFollowsTheResultsOfItsCalls) {
  const std::vector<HistoryToolCall> calls = {{"c1", "function", {"shell", json::Json::object()}},
                                              {"c2", "function", {"shell", json::Json::object()}}};
  const auto result = [](std::string content, std::string id) {
    ToolCallOutcome o;
    o.tool_name = "shell";
    o.content = std::move(content);
    o.success = true;
    o.call_id = std::move(id);
    return o;
  };
  const auto accepted = [](const std::vector<llm::OpenRouterMessage>& messages) {
    llm::OpenRouterRequest request;
    request.messages = messages;
    return !torvik::testing::tool_message_refusal(llm::serialize_chat_request(request), true);
  };
  const std::string big(61 * 4, 'r');  // passes the threshold
  struct Case {
    const char* name;
    CompressionMode mode;
    bool second_result;  // else a question follows the first result
    std::vector<std::string> roles;
  } cases[] = {
      {"local, the call list complete",
       CompressionMode::LocalOnly,
       true,
       {"user", "assistant", "tool_result", "tool_result", "bridge", "user"}},
      {"model, the call list complete",
       CompressionMode::LLM,
       true,
       {"user", "assistant", "tool_result", "tool_result", "bridge", "user"}},
      {"local, a question after a cut call list",
       CompressionMode::LocalOnly,
       false,
       {"user", "assistant", "tool_result", "bridge", "user"}},
      {"model, a question after a cut call list",
       CompressionMode::LLM,
       false,
       {"user", "assistant", "tool_result", "bridge", "user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChatServer server;
    server.set_strict(true);
    server.push_chat(FakeAnswer::chat_reply("模型摘要"));
    auto waits = std::make_shared<std::vector<std::chrono::seconds>>();
    auto h = session_at_44100(
        config_with(c.mode, c.mode == CompressionMode::LLM ? client_for(server, waits) : nullptr));
    ASSERT_TRUE(h.add_assistant_message("", calls));
    ASSERT_TRUE(h.add_tool_result(result(big, "c1")));
    // The list's calls are not all answered: no summary yet.
    EXPECT_EQ(messages_of(h).back().role, "tool_result");
    if (c.second_result) {
      ASSERT_TRUE(h.add_tool_result(result("out2", "c2")));
    }
    auto after = h.get_chat_messages();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(accepted(*after));
    ASSERT_TRUE(h.add_message("user", "next", MessageImportance::High));

    const auto all = messages_of(h);
    std::vector<std::string> roles;
    for (const auto& m : all) roles.push_back(m.role);
    EXPECT_EQ(roles, c.roles);
    const auto bridge =
        std::find_if(all.begin(), all.end(), [](const auto& m) { return m.role == "bridge"; });
    ASSERT_NE(bridge, all.end());
    auto chat = h.get_chat_messages();
    ASSERT_TRUE(chat.has_value());
    ASSERT_EQ(chat->size(), 2u);
    EXPECT_EQ(std::get<std::string>((*chat)[0].content), bridge->content);
    EXPECT_EQ(std::get<std::string>((*chat)[1].content), "next");
    EXPECT_TRUE(accepted(*chat));
    if (c.mode == CompressionMode::LLM) {
      // The service took the summary request, with the results the model
      // saw, and wrote the summary.
      EXPECT_EQ(bridge->content, "【历史摘要】\n模型摘要");
      auto requests = server.requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_NE(requests[0].body.find(big), std::string::npos);
    } else {
      EXPECT_TRUE(bridge->content.starts_with("【历史摘要】\n本地压缩摘要(无LLM):")) << bridge->content;
    }
  }
}

TEST_F(CompressionTest, AFailingModelFallsBackToTheLocalSummary) {
  FakeChatServer server;
  server.push_chat(FakeAnswer::text(503, "busy"));
  auto waits = std::make_shared<std::vector<std::chrono::seconds>>();
  auto h = session_at_44100(config_with(CompressionMode::LLM, client_for(server, waits)));
  LogCapture logs{kLogTarget};
  ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));

  auto all = messages_of(h);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& m) { return m.role == "bridge"; }), 1);
  EXPECT_TRUE(all[1].content.starts_with("【历史摘要】\n本地压缩摘要(无LLM):"));
  EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "压缩调用 LLM 失败，回退到本地摘要: "));
  EXPECT_EQ(server.requests().size(), 3u);  // the client's own retries
  auto stats = h.get_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_compressions, 1u);
}

TEST_F(CompressionTest, AnEmptyModelReplyGivesAnEmptySummary) {
  auto client = std::make_shared<ScriptedChatClient>();
  client->push_chat(llm::ChatCompletionReply{});  // no content
  auto h = session_at_44100(config_with(CompressionMode::LLM, client));
  ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));
  EXPECT_EQ(messages_of(h)[1].content, "【历史摘要】\n");
}

TEST_F(CompressionTest, EveryKindOfModelFailureFallsBackToTheLocalSummary) {
  for (ErrorCode code :
       {ErrorCode::Aborted, ErrorCode::Timeout, ErrorCode::Unavailable, ErrorCode::Protocol}) {
    auto client = std::make_shared<ScriptedChatClient>();
    client->push_chat(fail(code, "服务器错误"));
    auto h = session_at_44100(config_with(CompressionMode::LLM, client));
    LogCapture logs{kLogTarget};
    ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));
    auto all = messages_of(h);
    ASSERT_EQ(all.size(), 3u) << error_code_name(code);
    EXPECT_TRUE(all[1].content.starts_with("【历史摘要】\n本地压缩摘要(无LLM):")) << error_code_name(code);
    EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "压缩调用 LLM 失败，回退到本地摘要: 服务器错误"))
        << error_code_name(code);
    EXPECT_EQ(client->chat_calls().size(), 1u);
  }
}

// A summary that the task's stop stops is dropped: the history keeps the
// message alone, no summary is written and the counters stay; without a
// stop asked for, the same failure falls back to the local summary.
TEST_F(CompressionTest, ASummaryStoppedByTheTaskIsDropped) {
  for (bool stopped : {true, false}) {
    auto client = std::make_shared<ScriptedChatClient>();
    client->push_chat(fail(ErrorCode::Aborted, "用户中止LLM请求"));
    global_state::InterruptFlag flag;
    if (stopped) flag.set();
    auto h =
        session_at_44100(config_with(CompressionMode::LLM, client)).with_summary_stop({flag, std::nullopt});
    const auto before = messages_of(h).size();
    ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));
    auto all = messages_of(h);
    ASSERT_EQ(all.size(), before + (stopped ? 1 : 2)) << stopped;
    EXPECT_EQ(all.back().role, "user");
    EXPECT_EQ(h.get_stats()->total_compressions, stopped ? 0u : 1u);
    EXPECT_EQ(client->chat_calls().size(), 1u);
  }
}

// A summary call that waits on the model blocks only its own session: another
// session with the same client goes on, and the waiting one finishes with
// the model's summary once the answer comes.
TEST_F(CompressionTest, AWaitingSummaryBlocksOnlyItsOwnSession) {
  auto client = std::make_shared<ScriptedChatClient>();
  client->push_chat(ScriptedChatClient::text("摘要"));
  client->hold();
  auto waiting = session_at_44100(config_with(CompressionMode::LLM, client));
  auto other = spawn_conversation_service(config_with(CompressionMode::LLM, client));

  std::jthread sender(
      [&] { EXPECT_TRUE(waiting.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High)); });
  ASSERT_TRUE(client->wait_for_waiting(1));
  ASSERT_TRUE(other.add_message("user", "hello", MessageImportance::High));
  EXPECT_EQ(messages_of(other).size(), 1u);

  client->release();
  sender.join();
  auto all = messages_of(waiting);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].content, "【历史摘要】\n摘要");
  EXPECT_EQ(client->chat_calls().size(), 1u);
}

// A key fact is sent without waiting for the requests before it (here a
// compression call that the model holds up) and is kept in its place in
// the order, after them.
TEST_F(CompressionTest, AKeyFactDoesNotWaitBehindACompressionCall) {
  auto client = std::make_shared<ScriptedChatClient>();
  client->push_chat(ScriptedChatClient::text("摘要"));
  client->hold();
  auto waiting = session_at_44100(config_with(CompressionMode::LLM, client));
  std::jthread sender(
      [&] { EXPECT_TRUE(waiting.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High)); });
  ASSERT_TRUE(client->wait_for_waiting(1));

  auto posted = std::async(std::launch::async, [&] { waiting.add_key_fact("最终答案: 42"); });
  const bool returned = posted.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  client->release();
  EXPECT_TRUE(returned) << "add_key_fact waited for the compression call";
  sender.join();
  posted.wait();
  auto counters = waiting.get_counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->key_fact_count, 1u);
  EXPECT_EQ(counters->message_count, 3u);
}

TEST_F(CompressionTest, LlmModeWithoutAClientSummarisesLocally) {
  auto h = session_at_44100(config_with(CompressionMode::LLM));
  ASSERT_TRUE(h.add_message("user", std::string(61 * 4, 'n'), MessageImportance::High));
  EXPECT_TRUE(messages_of(h)[1].content.starts_with("【历史摘要】\n本地压缩摘要(无LLM):"));
}

TEST(CompressionPrompt, ListsTheEightSectionsAndTheTarget) {
  const std::string prompt = compression_prompt(14400);
  EXPECT_TRUE(prompt.starts_with(
      "你是一个上下文压缩专家，你需要根据后续提供给你的对话历史，按照以下8个结构化段落压缩对话历史：\r\n\r\n"
      "## 1. 背景上下文\r\n- 项目类型和技术栈\r\n- 当前工作目录和环境\r\n- 用户的总体目标\r\n\r\n"
      "## 2. 关键决策\r\n"));
  EXPECT_NE(
      prompt.find(
          "\r\n## 7. 未解决问题\r\n- 当前待解决的问题\r\n- 已知的限制和约束\r\n- 需要后续处理的事项\r\n\r\n"),
      std::string::npos);
  EXPECT_TRUE(
      prompt.ends_with("## 8. 后续计划\r\n- 下一步行动计划\r\n- 长期目标规划\r\n- 用户期望的功能\r\n\r\n"
                       "请将以上信息压缩到14400个Token以内，保持技术准确性和上下文连续性。"));
}

TEST(CompressionTarget, TruncatesTheProductAndClampsItsRange) {
  struct Case {
    std::uint64_t max_tokens;
    float ratio;
    std::uint64_t target;
  };
  const Case cases[] = {
      {48000, 0.3f, 14400},
      {1000, 0.0015f, 1},
      {1000, -1.0f, 0},
      {1000, std::nanf(""), 0},
      {std::numeric_limits<std::uint64_t>::max(), 2.0f, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    ConversationConfig config;
    config.max_context_tokens = c.max_tokens;
    config.target_compression_ratio = c.ratio;
    EXPECT_EQ(compression_target(config), c.target) << c.max_tokens << " * " << c.ratio;
  }
}

TEST(LocalSummary, ListsTheLastSixteenMessagesWithTheirRawRoles) {
  std::vector<HistoryMessage> messages;
  for (int i = 0; i < 20; ++i) {
    HistoryMessage m = message(i % 2 ? "tool_result" : "user", "m" + std::to_string(i));
    m.token_count = 3;
    messages.push_back(m);
  }
  std::string expected = "本地压缩摘要(无LLM):\n消息总数: 20, 估算总tokens: 60\n最近对话要点:";
  for (int i = 4; i < 20; ++i)
    expected += std::string("\n") + (i % 2 ? "tool_result" : "user") + ": m" + std::to_string(i);
  EXPECT_EQ(local_summary({}, messages, 14400), expected);
}

TEST(LocalSummary, CutsLongContentsAndTheWholeText) {
  const std::string content(3000, 'q');
  std::string summary = local_summary({}, {message("user", content)}, 14400);
  const std::string line = "user: " + std::string(499, 'q') + "…501 tokens 被截断…\n" + std::string(499, 'q');
  EXPECT_TRUE(summary.ends_with("\n" + line));
  EXPECT_EQ(line.size(), 6u + 1025u);

  // Sixteen long roles make the text pass max(4 * 10, 25600) bytes.
  std::vector<HistoryMessage> wide;
  for (int i = 0; i < 16; ++i) wide.push_back(message(std::string(2000, 'r'), "x"));
  summary = local_summary({}, wide, 10);
  EXPECT_LE(summary.size(), 25601u);
  EXPECT_NE(summary.find(" tokens 被截断…\n"), std::string::npos);
  EXPECT_TRUE(summary.starts_with("本地压缩摘要(无LLM):\n消息总数: 16, 估算总tokens: 0\n最近对话要点:\n"));
}

TEST(LocalSummary, EmptyHistoryGivesOnlyTheCounts) {
  EXPECT_EQ(local_summary({"f"}, {}, 1),
            "本地压缩摘要(无LLM):\n消息总数: 0, 估算总tokens: 0\n关键事实:\n- f");
}

}  // namespace
}  // namespace torvik::session
