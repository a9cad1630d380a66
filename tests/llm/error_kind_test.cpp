// The kinds of the service's failures, as callers of the ChatClient
// interface see them: every call goes through the real client over HTTP to
// the loopback fake service.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "global_state/abort_flags.h"
#include "llm/http_error.h"
#include "llm/llm_client.h"
#include "llm_test_support.h"
#include "support/fake_chat_server.h"
#include "support/recording_renderer.h"

namespace torvik::llm {
namespace {

using namespace std::chrono_literals;
using namespace torvik::llm::testing;
using torvik::testing::DisplayCapture;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;

std::vector<OpenRouterMessage> hello() { return {new_chat_message("user", "hi")}; }

std::shared_ptr<const ChatClient> client_for(const FakeChatServer& server, RecordedWaits& waits,
                                             std::chrono::nanoseconds timeout = 30s) {
  RealLLMConfig c = test_config(server.base_url());
  c.timeout = timeout;
  return std::make_shared<RealLLMChatClient>(make_client(std::move(c), {waits.hook(), std::nullopt}));
}

std::string sse_delta(std::string_view text) {
  return R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("},"finish_reason":null}]})";
}

// An answer of the fake service and the kind of failure it must give.
struct AnswerCase {
  const char* name;
  FakeAnswer answer;
  ErrorCode code;
};

TEST(LlmHttpStatusCode, Table) {
  struct Case {
    int status;
    ErrorCode code;
  } cases[] = {
      {401, ErrorCode::PermissionDenied}, {403, ErrorCode::PermissionDenied},
      {429, ErrorCode::Unavailable},      {400, ErrorCode::InvalidArgument},
      {404, ErrorCode::InvalidArgument},  {499, ErrorCode::InvalidArgument},
      {500, ErrorCode::Unavailable},      {503, ErrorCode::Unavailable},
      {599, ErrorCode::Unavailable},      {302, ErrorCode::Protocol},
      {600, ErrorCode::Protocol},         {100, ErrorCode::Protocol},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(llm_http_status_code(c.status), c.code) << c.status;
    Error e = llm_http_error(c.status, "body");
    EXPECT_EQ(e.code(), c.code) << c.status;
    EXPECT_EQ(e.message(), format_llm_http_error(c.status, "body")) << c.status;
  }
}

TEST(TransportErrorKind, Table) {
  struct Case {
    http::ErrorKind kind;
    ErrorCode code;
  } cases[] = {
      {http::ErrorKind::Timeout, ErrorCode::Timeout}, {http::ErrorKind::Connect, ErrorCode::Unavailable},
      {http::ErrorKind::Tls, ErrorCode::Refused},     {http::ErrorKind::Aborted, ErrorCode::Aborted},
      {http::ErrorKind::Refused, ErrorCode::Refused}, {http::ErrorKind::Other, ErrorCode::Io},
  };
  for (const auto& c : cases) {
    Error e = http::HttpError{c.kind, "desc"}.to_error("HTTP请求失败: desc");
    EXPECT_EQ(e.code(), c.code) << error_code_name(c.code);
    EXPECT_EQ(e.message(), "HTTP请求失败: desc");
  }
}

TEST(ChatErrorKinds, AnswersOfTheService) {
  const AnswerCase cases[] = {
      {"401", FakeAnswer::text(401, "k"), ErrorCode::PermissionDenied},
      {"403", FakeAnswer::text(403, "no"), ErrorCode::PermissionDenied},
      {"429", FakeAnswer::text(429, "slow"), ErrorCode::Unavailable},
      {"400", FakeAnswer::text(400, "bad"), ErrorCode::InvalidArgument},
      {"503", FakeAnswer::text(503, "busy"), ErrorCode::Unavailable},
      {"no choice", FakeAnswer::json(200, R"({"choices":[]})"), ErrorCode::Protocol},
      {"not JSON", FakeAnswer::text(200, "oops"), ErrorCode::Protocol},
      {"wrong shape", FakeAnswer::json(200, R"({"choices":[{"message":7}]})"), ErrorCode::Protocol},
  };
  for (const auto& c : cases) {
    FakeChatServer fake;
    fake.push_chat(c.answer);
    RecordedWaits waits;
    DisplayCapture display;
    auto r = client_for(fake, waits)->chat(hello(), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().to_string();
  }
}

TEST(ChatErrorKinds, AbortsAndTimeLimits) {
  FakeChatServer fake;
  RecordedWaits waits;
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;

  flag.set();
  auto before = client_for(fake, waits)->chat(hello(), o);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code(), ErrorCode::Aborted);
  EXPECT_EQ(before.error().message(), kAbortText);

  // A server error, then the abort during the retry wait.
  flag.clear();
  fake.push_chat(FakeAnswer::text(503, "busy"));
  RealLLMChatClient::Hooks hooks;
  hooks.retry_wait = [&](std::chrono::seconds, const std::function<bool()>& should_abort) {
    flag.set();
    return should_abort && should_abort();
  };
  auto during_wait = make_client(test_config(fake.base_url()), std::move(hooks)).chat(hello(), o);
  ASSERT_FALSE(during_wait);
  EXPECT_EQ(during_wait.error().code(), ErrorCode::Aborted);
  EXPECT_EQ(during_wait.error().message(), kAbortDuringRetryWaitText);

  FakeChatServer stalled;
  stalled.push_chat(FakeAnswer::stall());
  auto timed_out = client_for(stalled, waits, 300ms)->chat(hello(), {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().code(), ErrorCode::Timeout) << timed_out.error().to_string();
}

TEST(StreamErrorKinds, Table) {
  FakeAnswer stall_after_body = FakeAnswer::sse({sse_delta("A")});
  stall_after_body.ending = FakeAnswer::Ending::StallAfterBody;
  FakeAnswer cut_after_body = FakeAnswer::sse({sse_delta("A")});
  cut_after_body.ending = FakeAnswer::Ending::CutAfterBody;
  const AnswerCase cases[] = {
      {"401", FakeAnswer::text(401, "k"), ErrorCode::PermissionDenied},
      {"503", FakeAnswer::text(503, "busy"), ErrorCode::Unavailable},
      {"error object", FakeAnswer::sse({R"({"error":{"code":429,"message":"slow"}})"}),
       ErrorCode::Unavailable},
      {"time limit while reading", stall_after_body, ErrorCode::Timeout},
      {"time limit before the head", FakeAnswer::stall(), ErrorCode::Timeout},
      {"cut while reading", cut_after_body, ErrorCode::Io},
  };
  for (const auto& c : cases) {
    FakeChatServer fake;
    fake.push_chat(c.answer);
    RecordedWaits waits;
    DisplayCapture display;
    auto r = client_for(fake, waits, 300ms)->stream_chat(hello(), {}, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().to_string();
  }
}

TEST(AbortKinds, AnAbortWhileTheServerStallsIsAborted) {
  using Call = std::function<Result<ChatCompletionReply>(const ChatClient&, const ChatCallOptions&)>;
  const std::pair<const char*, Call> calls[] = {
      {"chat", [](const ChatClient& c, const ChatCallOptions& o) { return c.chat(hello(), o); }},
      {"stream_chat",
       [](const ChatClient& c, const ChatCallOptions& o) { return c.stream_chat(hello(), o, std::nullopt); }},
  };
  for (const auto& [name, call] : calls) {
    FakeChatServer fake;
    fake.push_chat(FakeAnswer::stall());
    RecordedWaits waits;
    auto client = client_for(fake, waits);
    global_state::InterruptFlag flag;
    ChatCallOptions o;
    o.interrupt = flag;
    std::jthread setter([&] {
      fake.wait_for_requests(1);
      flag.set();
    });
    auto r = call(*client, o);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code(), ErrorCode::Aborted) << name;
    EXPECT_EQ(r.error().message(), kAbortText) << name;
  }
}

TEST(EmbeddingsErrorKinds, Table) {
  const AnswerCase cases[] = {
      {"empty data", FakeAnswer::json(200, R"({"data":[]})"), ErrorCode::Protocol},
      {"not JSON", FakeAnswer::text(200, "oops"), ErrorCode::Protocol},
      {"wrong shape", FakeAnswer::json(200, R"({"data":[{"embedding":[1,"2"]}]})"), ErrorCode::Protocol},
      {"403", FakeAnswer::text(403, "no"), ErrorCode::PermissionDenied},
      {"404", FakeAnswer::text(404, "none"), ErrorCode::InvalidArgument},
      {"502", FakeAnswer::text(502, "gw"), ErrorCode::Unavailable},
  };
  for (const auto& c : cases) {
    FakeChatServer fake;
    fake.push_embeddings(c.answer);
    RecordedWaits waits;
    auto v = client_for(fake, waits)->embeddings("m", "text");
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code(), c.code) << c.name << ": " << v.error().to_string();
  }
}

TEST(ClientCreation, AMissingKeyIsAnInvalidArgument) {
  RealLLMConfig c = test_config("http://127.0.0.1:1");
  c.api_key.clear();
  auto none = RealLLMChatClient::create(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(none.error().message(), "API Key 未设置");
}

}  // namespace
}  // namespace torvik::llm
