#include "llm/stream_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "global_state/token_ledger.h"
#include "llm/stream_echo.h"
#include "llm_test_support.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/recording_renderer.h"
#include "utils/json.h"

namespace torvik::llm {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using namespace torvik::llm::testing;
using torvik::testing::DisplayCapture;
using torvik::testing::LogCapture;

std::vector<OpenRouterMessage> hello() { return {new_chat_message("user", "hi")}; }

std::string delta(std::string_view content) {
  return json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
}

class StreamCall : public ::testing::Test {
 protected:
  RealLLMChatClient client() { return make_client(test_config(fake.base_url())); }
  RealLLMChatClient client(RealLLMConfig c) { return make_client(std::move(c)); }

  FakeChatServer fake;
  DisplayCapture display;
  LogCapture logs{kClientLogTarget};
};

TEST_F(StreamCall, TextIsEchoedPieceByPieceThenALineFeed) {
  fake.push_chat(FakeAnswer::sse({delta("A"), delta("B中"), "[DONE]"}).split_every(3));
  auto r = stream_chat_completion(client(), hello(), {}, "sess-1");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, "AB中");
  EXPECT_TRUE(r->tool_calls.empty());
  EXPECT_EQ(display->texts(), (std::vector<std::string>{"A", "B中", "\n"}));
  auto shown = display->messages();
  ASSERT_EQ(shown.size(), 4u);
  for (const auto& s : shown) {
    EXPECT_TRUE(s.stream);
    EXPECT_EQ(s.message.msg_type, "assistant_thought");
    EXPECT_EQ(s.message.session_id, "sess-1");
    EXPECT_FALSE(s.message.success);
  }
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(shown[i].message.stopped);
  EXPECT_EQ(shown[1].message.msg_content, "B中");
  // The end of the streamed text.
  EXPECT_EQ(shown[3].message.msg_content, "");
  EXPECT_EQ(shown[3].message.stopped, true);
  EXPECT_TRUE(logs.has_message("📤 LLM流式响应: content_len=5, tool_calls=0"));
  EXPECT_FALSE(logs.has_message("LLM 流式响应数据: [DONE]"));
  EXPECT_TRUE(logs.has_message("LLM 流式响应数据: " + delta("A")));
}

TEST_F(StreamCall, RequestForm) {
  fake.push_chat(FakeAnswer::sse({delta("x")}));
  ChatCallOptions o;
  o.tools = std::vector<ToolDefinition>{};
  ASSERT_TRUE(stream_chat_completion(client(), hello(), o));
  auto req = fake.requests().at(0);
  EXPECT_EQ(req.header("Accept"), "text/event-stream");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"model":"test-model","messages":[{"role":"user","content":"hi"}],"temperature":0.7,)"
            R"("max_tokens":1024,"stream":true,"thinking":{"type":"disabled"}})");
  EXPECT_TRUE(logs.has_message("🤖 发送流式请求"));
  EXPECT_TRUE(logs.has_message("   消息数量: 1"));
  EXPECT_TRUE(logs.has_message("   工具数量: 0"));
  EXPECT_FALSE(req.header("X-Conversation-ID"));

  FakeChatServer brackwell;
  brackwell.push_chat(FakeAnswer::sse({delta("x")}));
  RealLLMConfig c = test_config(brackwell.base_url());
  c.provider = "brackwell";
  ASSERT_TRUE(stream_chat_completion(client(c), hello()));
  EXPECT_TRUE(brackwell.requests().at(0).header("X-Conversation-Message-ID"));
  EXPECT_EQ(brackwell.requests().at(0).header("User-Agent"), "openapi");
  EXPECT_TRUE(logs.has_message("🔧 Brackwell headers added to streaming request"));
}

TEST_F(StreamCall, ToolCallsKeepTheModelsOrderAndUsageIsRecorded) {
  global_state::debug_token_ledger().enable();
  auto before = global_state::debug_token_ledger().totals();
  auto frag = [](const char* json_text) { return std::string(json_text); };
  fake.push_chat(
      FakeAnswer::sse(
          {
              frag(
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"B","function":{"name":"second","arguments":"{\"a\":"}}]}}]})"),
              frag(
                  R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"","arguments":"1}"}}]}}]})"),
              frag(
                  R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"A","function":{"name":"first","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"),
              frag(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10}})"),
          })
          .split_every(1));
  auto r = stream_chat_completion(client(), hello());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->content);
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (OpenRouterToolCall{"B", "function", {"second", R"({"a":1})"}}));
  EXPECT_EQ(r->tool_calls[1], (OpenRouterToolCall{"A", "function", {"first", "{}"}}));
  EXPECT_TRUE(display->texts().empty());
  auto after = global_state::debug_token_ledger().totals();
  EXPECT_EQ(after.prompt_tokens - before.prompt_tokens, 7u);
  EXPECT_EQ(after.completion_tokens - before.completion_tokens, 3u);
}

TEST_F(StreamCall, EventEdgeCases) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<std::string> content;
    std::vector<std::string> echoed;
  } cases[] = {
      {"crlf events",
       FakeAnswer::sse({delta("A"), delta("B")}, "\r\n").split_every(1),
       "AB",
       {"A", "B", "\n"}},
      {"cr events", FakeAnswer::sse({delta("A"), delta("B")}, "\r"), "AB", {"A", "B", "\n"}},
      {"done in the middle", FakeAnswer::sse({delta("A"), "[DONE]", delta("B")}), "AB", {"A", "B", "\n"}},
      {"ends with a line feed", FakeAnswer::sse({delta("A\n")}), "A\n", {"A\n"}},
      {"only an empty piece", FakeAnswer::sse({delta("")}), std::nullopt, {}},
      {"whitespace only", FakeAnswer::sse({delta(" ")}), " ", {" ", "\n"}},
      {"other lines",
       FakeAnswer::json(200, ": hi\nevent: x\nid: 1\ndata:" + delta("A") + "\n\n"),
       "A",
       {"A", "\n"}},
      {"final event open",
       FakeAnswer::json(200, "data: " + delta("A") + "\n\ndata: " + delta("B") + "\n"),
       "A",
       {"A", "\n"}},
      {"unreadable chunk", FakeAnswer::sse({"{bad", delta("A")}), "A", {"A", "\n"}},
      // Only white space may follow a chunk's value; a NUL byte is none.
      {"chunk followed by a NUL byte",
       FakeAnswer::sse({delta("X") + std::string(1, '\0') + "garbage", delta("A")}),
       "A",
       {"A", "\n"}},
      {"usage without choices",
       FakeAnswer::sse({R"({"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"}),
       std::nullopt,
       {}},
  };
  for (auto& c : cases) {
    FakeChatServer server;
    server.push_chat(c.answer);
    DisplayCapture shown;
    auto r = stream_chat_completion(client(test_config(server.base_url())), hello());
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->content, c.content) << c.name;
    EXPECT_EQ(shown->texts(), c.echoed) << c.name;
  }
}

TEST_F(StreamCall, Utf8SplitAcrossNetworkChunksIsKept) {
  std::string body = "data: " + delta("中文") + "\n\n";
  // Cut inside the first character's bytes, with pauses so the pieces arrive apart.
  std::size_t at = body.find("中") + 1;
  FakeAnswer a = FakeAnswer::json(200, body).split_at({at, at + 1, at + 3});
  a.piece_gap = 20ms;
  fake.push_chat(a);
  auto r = stream_chat_completion(client(), hello());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "中文");
}

// A service that cuts its text by UTF-16 units sends the halves of a
// character in two events: the console's echo, the session's stream
// messages (what the window app shows) and the answer (what a daemon
// client gets) all hold the character whole.
TEST_F(StreamCall, ACharacterSplitAcrossTwoEventsReachesEveryDisplayWhole) {
  fake.push_chat(FakeAnswer::sse({R"({"choices":[{"delta":{"content":"笑\ud83d"}}]})",
                                  R"({"choices":[{"delta":{"content":"\ude00了"}}]})", "[DONE]"}));
  auto r = stream_chat_completion(client(), hello(), {}, "sess-1");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, "笑😀了");
  std::string echoed;
  for (const auto& text : display->texts()) echoed += text;
  EXPECT_EQ(echoed, "笑😀了\n");
  std::string streamed;
  for (const auto& shown : display->messages()) streamed += shown.message.msg_content;
  EXPECT_EQ(streamed, "笑😀了\n");
}

TEST_F(StreamCall, ErrorAnswers) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"401", FakeAnswer::text(401, "nope"),
       "API认证失败 (401 Unauthorized)\n请检查 LLM_API_KEY 环境变量是否正确设置\n\n nope"},
      {"500", FakeAnswer::text(500, "x"),
       "服务器错误 (500 Internal Server Error)\n服务暂时不可用，请稍后重试\n\n x"},
      {"error body", FakeAnswer::json(200, R"({"error":{"message":"quota","code":429}})"),
       "API速率限制 (429 Too Many Requests)\n请稍后重试或降低请求频率\n\n "
       "{\"error\":{\"message\":\"quota\",\"code\":429}}"},
      {"error event", FakeAnswer::sse({delta("A"), R"({"error":{"message":"overloaded","code":"x"}})"}),
       "LLM API错误 (状态码: 200 OK): {\"error\":{\"message\":\"overloaded\",\"code\":\"x\"}}"},
  };
  for (auto& c : cases) {
    FakeChatServer server;
    server.push_chat(c.answer);
    auto r = stream_chat_completion(client(test_config(server.base_url())), hello());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(StreamCall, PlainJsonReplyIsTakenAsThePlainCallTakesIt) {
  global_state::debug_token_ledger().enable();
  const std::string kUsage = R"("usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6})";
  const std::string kTokenLine = "   📊 Token使用: 4 (提示) + 2 (完成) = 6 (总计)";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // else success
    std::optional<std::string> content;
    std::vector<std::string> tool_ids;
    std::vector<std::string> echoed;
    std::vector<std::string> lines;  // display_print_line output
    std::uint64_t recorded_prompt;
  } cases[] = {
      {"text, no usage",
       FakeAnswer::chat_reply("not streamed").body,
       {},
       "not streamed",
       {},
       {"not streamed", "\n"},
       {},
       0},
      {"empty text, tool calls and usage",
       R"({"choices":[{"message":{"role":"assistant","content":"","tool_calls":[)"
       R"({"id":"z","type":"function","function":{"name":"b","arguments":"{}"}},)"
       R"({"id":"a","type":"function","function":{"name":"a","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)" +
           kUsage + "}",
       {},
       "",
       {"z", "a"},
       {},
       {kTokenLine},
       4},
      {"text and usage",
       R"({"choices":[{"message":{"role":"assistant","content":"ok\n"},"finish_reason":"stop"}],)" + kUsage +
           "}",
       {},
       "ok\n",
       {},
       {"ok\n"},
       {kTokenLine},
       4},
      {"no choice", R"({"choices":[]})", "响应中没有选择项", {}, {}, {}, {}, 0},
      {"no choice, usage", R"({"choices":[],)" + kUsage + "}", "响应中没有选择项", {}, {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    FakeChatServer server;
    server.push_chat(FakeAnswer::json(200, c.body));
    DisplayCapture shown;
    auto before = global_state::debug_token_ledger().totals();
    auto r = stream_chat_completion(client(test_config(server.base_url())), hello());
    auto after = global_state::debug_token_ledger().totals();
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(r->content, c.content) << c.name;
      std::vector<std::string> ids;
      for (const auto& call : r->tool_calls) ids.push_back(call.id);
      EXPECT_EQ(ids, c.tool_ids) << c.name;
    }
    EXPECT_EQ(shown->texts(), c.echoed) << c.name;
    EXPECT_EQ(shown->lines(), c.lines) << c.name;
    EXPECT_EQ(after.prompt_tokens - before.prompt_tokens, c.recorded_prompt) << c.name;
    EXPECT_EQ(after.requests - before.requests, c.recorded_prompt ? 1u : 0u) << c.name;  // recorded once
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST_F(StreamCall, ReadFailuresAndTimeLimits) {
  {  // the time limit runs out while the stream is read
    FakeChatServer server;
    FakeAnswer a = FakeAnswer::sse({delta("A")});
    a.ending = FakeAnswer::Ending::StallAfterBody;
    server.push_chat(a);
    RealLLMConfig c = test_config(server.base_url());
    c.timeout = 300ms;
    DisplayCapture shown;
    auto r = stream_chat_completion(client(c), hello());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "\n[流式请求超时]\n");
    // Already shown, it stays, and a line of its own says it is not the
    // answer.
    EXPECT_EQ(shown->texts(), (std::vector<std::string>{"A", "\n"}));
    EXPECT_EQ(shown->lines(), std::vector<std::string>{std::string(kAbandonedReplyLine)});
  }
  {  // the connection ends mid-body
    FakeChatServer server;
    FakeAnswer a = FakeAnswer::sse({delta("A")});
    a.ending = FakeAnswer::Ending::CutAfterBody;
    server.push_chat(a);
    auto r = stream_chat_completion(client(test_config(server.base_url())), hello());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("\n[流式读取错误: "));
    EXPECT_TRUE(r.error().message().ends_with("]\n"));
  }
  {  // no answer head before the time limit: the HTTP client's own text
    FakeChatServer server;
    server.push_chat(FakeAnswer::stall());
    RealLLMConfig c = test_config(server.base_url());
    c.timeout = 300ms;
    auto r = stream_chat_completion(client(c), hello());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message().starts_with("\n["));
    EXPECT_FALSE(r.error().message().empty());
  }
}

// The abort flag is set while a chunk is being read and the server cuts the
// connection right after it, so the read failure and the abort are seen
// together: the abort wins.
TEST_F(StreamCall, AbortSeenWithAReadFailureWins) {
  FakeAnswer a = FakeAnswer::sse({delta("A")});
  a.ending = FakeAnswer::Ending::CutAfterBody;
  fake.push_chat(a);
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;
  log::set_capture_hook([&](log::Level, std::string_view, std::string_view message) {
    if (!message.starts_with("LLM 流式响应数据: ")) return;
    flag.set();
    // Lets the server's close arrive, so the transfer ends with this chunk.
    std::this_thread::sleep_for(200ms);
  });
  auto r = stream_chat_completion(client(), hello(), o);
  log::set_capture_hook({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用户中止LLM请求");
}

TEST_F(StreamCall, Aborts) {
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;
  flag.set();
  auto before = stream_chat_completion(client(), hello(), o);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "用户中止LLM请求");
  EXPECT_TRUE(fake.requests().empty());
  flag.clear();

  for (auto ending : {FakeAnswer::Ending::StallBeforeHead, FakeAnswer::Ending::StallAfterBody}) {
    FakeChatServer server;
    FakeAnswer a = FakeAnswer::sse({delta("A")});
    a.ending = ending;
    server.push_chat(a);
    global_state::InterruptFlag stop;
    ChatCallOptions so;
    so.interrupt = stop;
    std::jthread setter([&] {
      server.wait_for_requests(1);
      stop.set();
    });
    auto r = stream_chat_completion(client(test_config(server.base_url())), hello(), so);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "用户中止LLM请求");
  }
}

}  // namespace
}  // namespace torvik::llm
