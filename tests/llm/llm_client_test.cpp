#include "llm/llm_client.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "global_state/abort_flags.h"
#include "global_state/token_ledger.h"
#include "llm/http_error.h"
#include "llm_test_support.h"
#include "platform/environment.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/recording_renderer.h"
#include "utils/json.h"

namespace torvik::llm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using torvik::testing::LoopbackServer;
using namespace torvik::llm::testing;
using torvik::testing::DisplayCapture;
using torvik::testing::LogCapture;

const std::string k503Text = "服务器错误 (503 Service Unavailable)\n服务暂时不可用，请稍后重试\n\n busy";

std::vector<OpenRouterMessage> hello() { return {new_chat_message("user", "hi")}; }

class ChatCall : public ::testing::Test {
 protected:
  RealLLMChatClient client(RealLLMConfig c) {
    return make_client(std::move(c), {waits.hook(), std::nullopt});
  }
  RealLLMChatClient client() { return client(test_config(fake.base_url())); }

  FakeChatServer fake;
  RecordedWaits waits;
  DisplayCapture display;
  LogCapture logs{kClientLogTarget};
};

TEST_F(ChatCall, ThreeServerErrorsWaitOneAndTwoSecondsThenFail) {
  fake.push_chat(FakeAnswer::text(503, "busy"));
  auto r = chat_completion(client(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), k503Text);
  EXPECT_EQ(fake.requests().size(), 3u);
  EXPECT_EQ(*waits.waits, (std::vector<std::chrono::seconds>{1s, 2s}));
  EXPECT_EQ(logs.messages(log::Level::Warn),
            (std::vector<std::string>{"🔄 LLM请求重试 1/2, 等待 1s...", "🔄 LLM请求重试 2/2, 等待 2s..."}));
}

TEST_F(ChatCall, ServerErrorThenSuccess) {
  fake.push_chat(FakeAnswer::text(503, "busy"));
  fake.push_chat(FakeAnswer::chat_reply("hello"));
  global_state::debug_token_ledger().enable();
  auto before = global_state::debug_token_ledger().totals();
  auto r = chat_completion(client(), hello());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->content, "hello");
  EXPECT_TRUE(r->tool_calls.empty());
  // A reply without usage shows no token line and records nothing.
  EXPECT_TRUE(display->lines().empty());
  EXPECT_EQ(global_state::debug_token_ledger().totals().requests, before.requests);
  EXPECT_EQ(*waits.waits, std::vector<std::chrono::seconds>{1s});
  EXPECT_TRUE(logs.has_message("✅ LLM请求重试成功，第 1 次重试"));
  EXPECT_TRUE(logs.has_message("📤 LLM响应: content=Some(5), tool_calls=0"));
}

TEST_F(ChatCall, ClientErrorsEndTheCallAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {400, "bad", "LLM API错误 (状态码: 400 Bad Request): bad"},
      {401, "no", "API认证失败 (401 Unauthorized)\n请检查 LLM_API_KEY 环境变量是否正确设置\n\n no"},
      {403, "blocked by 风险软件",
       "⚠️ 网络请求被安全软件拦截\n\n解决方案：\n1. 在Olvo安全软件中添加信任\n2. 或使用环境变量 "
       "OFFLINE_MODE=true "
       "启用离线模式\n3. 或配置本地LLM模型\n\n blocked by 风险软件"},
      {403, "forbidden",
       "API访问被拒绝 (403 Forbidden)\n请检查：\n1. API密钥是否正确\n2. 防火墙或代理设置\n3. API服务状态\n\n "
       "forbidden"},
      {404, "B", "LLM API错误 (状态码: 404 Not Found): B"},
      {429, "slow", "API速率限制 (429 Too Many Requests)\n请稍后重试或降低请求频率\n\n slow"},
  };
  for (const auto& c : cases) {
    FakeChatServer server;
    server.push_chat(FakeAnswer::text(c.status, c.body));
    auto r = chat_completion(client(test_config(server.base_url())), hello());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_EQ(server.requests().size(), 1u) << c.status;
  }
  EXPECT_TRUE(waits.waits->empty());
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST_F(ChatCall, UnusableSuccessfulAnswersAreRetried) {
  fake.push_chat(FakeAnswer::json(
      200, R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  global_state::debug_token_ledger().enable();
  auto before = global_state::debug_token_ledger().totals();
  auto r = chat_completion(client(), hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "响应中没有选择项");
  EXPECT_EQ(fake.requests().size(), 3u);
  // A reply without choices shows no token line and records nothing.
  EXPECT_TRUE(display->lines().empty());
  auto after = global_state::debug_token_ledger().totals();
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(after.prompt_tokens, before.prompt_tokens);

  FakeChatServer not_json;
  not_json.push_chat(FakeAnswer::text(200, "<html>"));
  auto r2 = chat_completion(client(test_config(not_json.base_url())), hello());
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().message(), StartsWith("JSON响应解析失败: "));
  EXPECT_GT(r2.error().message().size(), std::string("JSON响应解析失败: ").size());
  EXPECT_EQ(not_json.requests().size(), 3u);

  FakeChatServer cut;  // the body ends before it is complete
  FakeAnswer a = FakeAnswer::chat_reply("hello");
  a.body.resize(10);
  a.ending = FakeAnswer::Ending::CutAfterBody;
  cut.push_chat(a);
  auto r3 = chat_completion(client(test_config(cut.base_url())), hello());
  ASSERT_FALSE(r3);
  EXPECT_THAT(r3.error().message(), StartsWith("JSON响应解析失败: "));
  EXPECT_EQ(cut.requests().size(), 3u);
}

TEST_F(ChatCall, RequestForm) {
  FakeChatServer slash({}, 0, "/v1/");  // a base URL ending in "/" is used unchanged
  slash.push_chat(FakeAnswer::chat_reply("x"));
  RealLLMConfig c = test_config(slash.base_url());
  ASSERT_TRUE(c.base_url.ends_with("/v1/"));
  ChatCallOptions o;
  o.tools = std::vector<ToolDefinition>{};
  o.tool_choice = "required";
  ASSERT_TRUE(chat_completion(client(c), hello(), o));
  auto req = slash.requests().at(0);
  EXPECT_EQ(req.path, "/v1//chat/completions");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.header("X-Conversation-ID"));
  EXPECT_EQ(req.body,
            R"({"model":"test-model","messages":[{"role":"user","content":"hi"}],"temperature":0.7,)"
            R"("max_tokens":1024,"tool_choice":"required","thinking":{"type":"disabled"}})");

  fake.push_chat(FakeAnswer::chat_reply("x"));
  ChatCallOptions o2;
  o2.model = "other";
  o2.temperature = 0.6f;
  o2.tools =
      std::vector<ToolDefinition>{{"function", {"t", "d", nlohmann::json::parse(R"({"type":"object"})")}}};
  ASSERT_TRUE(chat_completion(client(), hello(), o2));
  auto body = json::parse_strict(fake.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "other");
  EXPECT_EQ(fake.requests().at(0).body.find(R"("temperature":0.6,)") != std::string::npos, true);
  EXPECT_EQ((*body)["tools"].size(), 1u);
  EXPECT_FALSE(body->contains("tool_choice"));
  EXPECT_FALSE(body->contains("stream"));
  EXPECT_TRUE(logs.has_message("🔍 [RealLLM] 请求详细信息:"));
  EXPECT_TRUE(logs.has_message("   模型: other"));
  EXPECT_TRUE(logs.has_message("   温度: 0.6"));
  EXPECT_TRUE(logs.has_message("   工具数量: 1"));
  EXPECT_TRUE(logs.has_message("   消息[0] 角色: user, 内容长度: 2 字符"));
}

TEST_F(ChatCall, ReplyOfTheFirstChoiceWithUsage) {
  global_state::debug_token_ledger().enable();
  auto before = global_state::debug_token_ledger().totals();
  fake.push_chat(FakeAnswer::json(
      200,
      R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[)"
      R"({"id":"z","type":"function","function":{"name":"b","arguments":"{}"}},)"
      R"({"id":"a","type":"function","function":{"name":"a","arguments":"{\"k\":1}"}}]},"finish_reason":"tool_calls"},)"
      R"({"message":{"role":"assistant","content":"second"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"));
  auto r = chat_completion(client(), hello());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->content);
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "z");
  EXPECT_EQ(r->tool_calls[1].function.arguments, R"({"k":1})");
  EXPECT_EQ(display->lines(), std::vector<std::string>{"   📊 Token使用: 10 (提示) + 5 (完成) = 15 (总计)"});
  auto after = global_state::debug_token_ledger().totals();
  EXPECT_EQ(after.prompt_tokens - before.prompt_tokens, 10u);
  EXPECT_EQ(after.completion_tokens - before.completion_tokens, 5u);
  EXPECT_EQ(after.requests - before.requests, 1u);
  EXPECT_TRUE(logs.has_message("📤 LLM响应: content=None, tool_calls=2"));
}

bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
               std::isupper(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST_F(ChatCall, BrackwellHeadersOnEveryAttempt) {
  fake.push_chat(FakeAnswer::text(503, "busy"));
  fake.push_chat(FakeAnswer::chat_reply("x"));
  RealLLMConfig c = test_config(fake.base_url());
  c.provider = "brackwell";
  ASSERT_TRUE(chat_completion(client(c), hello()));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> ids;
  for (const auto& req : reqs) {
    for (const char* name : {"X-Conversation-ID", "X-Conversation-Request-ID", "X-Conversation-Message-ID"}) {
      auto v = req.header(name);
      ASSERT_TRUE(v) << name;
      EXPECT_TRUE(is_uuid_v4(*v)) << *v;
      ids.insert(*v);
    }
    EXPECT_EQ(req.header("User-Agent"), "openapi");
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_TRUE(logs.has_message("🔧 Brackwell headers added to non-streaming request"));

  EXPECT_TRUE(is_brackwell_provider("brackwell"));
  EXPECT_FALSE(is_brackwell_provider("Brackwell"));
  EXPECT_FALSE(is_brackwell_provider("brackwell "));
  auto h = brackwell_headers();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].first, "X-Conversation-ID");
  EXPECT_EQ(h[1].first, "X-Conversation-Request-ID");
  EXPECT_EQ(h[2].first, "X-Conversation-Message-ID");
  EXPECT_EQ(h[3], (std::pair<std::string, std::string>{"User-Agent", "openapi"}));

  FakeChatServer plain;
  plain.push_chat(FakeAnswer::chat_reply("x"));
  RealLLMConfig c2 = test_config(plain.base_url());
  c2.provider = "Brackwell";
  ASSERT_TRUE(chat_completion(client(c2), hello()));
  EXPECT_FALSE(plain.requests().at(0).header("X-Conversation-ID"));
  EXPECT_NE(plain.requests().at(0).header("User-Agent"), "openapi");
}

TEST_F(ChatCall, AbortBeforeTheCallSendsNothing) {
  global_state::InterruptFlag flag;
  flag.set();
  ChatCallOptions o;
  o.interrupt = flag;
  auto r = chat_completion(client(), hello(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用户中止LLM请求");
  EXPECT_TRUE(fake.requests().empty());
}

// This process's descriptor of the TCP socket bound to 127.0.0.1:`port`, or -1.
int own_socket_on_port(int port) {
  int found = -1;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A one-connection HTTP server on 127.0.0.1 that reads a request, sends
// `head` (and whatever body bytes it holds), waits until the client (in this
// process) has read all of it, calls `after_head` and then keeps the
// connection open without a further byte until the client goes.
class HeadThenStallServer {
 public:
  HeadThenStallServer(std::string head, std::function<void()> after_head)
      : head_(std::move(head)), after_head_(std::move(after_head)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~HeadThenStallServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve() {
    int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    // The request's body follows its head; read until both have come.
    while (true) {
      auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      auto end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto at = request.find("Content-Length: ");
      std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
      if (request.size() >= end + 4 + length) break;
    }
    (void)::send(conn, head_.data(), head_.size(), MSG_NOSIGNAL);
    // The client reads and handles what arrived in one step of its transfer
    // loop; once its socket holds nothing unread, that step has begun.
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int client_fd = -1;
    if (::getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      client_fd = own_socket_on_port(ntohs(peer.sin_port));
    int unread = 1;
    while (client_fd >= 0 && ::ioctl(client_fd, FIONREAD, &unread) == 0 && unread > 0)
      std::this_thread::yield();
    after_head_();
    // Nothing more is sent; the client's close ends the wait.
    while (::recv(conn, buf, sizeof buf, 0) > 0) {
    }
    ::close(conn);
  }

  std::string head_;
  std::function<void()> after_head_;
  int listener_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(ChatCall, AbortWhileTheServerStalls) {
  // Before the head, after the head, and after part of the body: the abort
  // ends the call at every stage.
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"before the head", ""},
      {"after the head", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"},
      {"inside the body",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n{\"choices\"\r\n"},
  };
  for (const auto& [stage, head] : stages) {
    SCOPED_TRACE(stage);
    global_state::InterruptFlag flag;
    HeadThenStallServer server(head, [&] { flag.set(); });
    RealLLMConfig c = test_config(server.base_url());
    c.timeout = std::chrono::seconds(300);
    ChatCallOptions o;
    o.interrupt = flag;
    auto r = chat_completion(client(c), hello(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Aborted);
    EXPECT_EQ(r.error().message(), "用户中止LLM请求");
  }
  fake.push_chat(FakeAnswer::stall());
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;
  std::jthread setter([&] {
    fake.wait_for_requests(1);
    flag.set();
  });
  auto r = chat_completion(client(), hello(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用户中止LLM请求");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ChatCall, StopOfTheCallsSessionAborts) {
  fake.push_chat(FakeAnswer::stall());
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;
  o.session_id = "s1";
  std::jthread setter([&] {
    fake.wait_for_requests(1);
    global_state::set_session_abort_flag("s2");
    global_state::set_session_abort_flag("s1");
  });
  auto r = chat_completion(client(), hello(), o);
  global_state::remove_session_abort_flag("s1");
  global_state::remove_session_abort_flag("s2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用户中止LLM请求");
}

TEST_F(ChatCall, AbortDuringTheRetryWait) {
  fake.push_chat(FakeAnswer::text(503, "busy"));
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;
  auto c = make_client(test_config(fake.base_url()),
                       {[&](std::chrono::seconds, const std::function<bool()>& should_abort) {
                          flag.set();
                          return should_abort();
                        },
                        std::nullopt});
  auto r = chat_completion(c, hello(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用户中止LLM请求（重试等待中）");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(ChatCall, WithoutInterruptFlagNoStopChangesTheCall) {
  fake.push_chat(FakeAnswer::chat_reply("done"));
  global_state::set_gui_stop_requested(true);
  auto r = chat_completion(client(), hello());
  global_state::set_gui_stop_requested(false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "done");
}

// The real waits, once: 1 s before the second attempt, and a stop that comes
// as the 2 s wait before the third begins.
TEST(ChatCallRealWaits, WaitsAndAbortDuringTheWait) {
  FakeChatServer fake;
  fake.push_chat(FakeAnswer::text(503, "busy"));
  fake.push_chat(FakeAnswer::text(503, "busy"));
  fake.push_chat(FakeAnswer::chat_reply("late"));
  global_state::InterruptFlag flag;
  ChatCallOptions o;
  o.interrupt = flag;
  log::set_capture_hook([&](log::Level, std::string_view, std::string_view message) {
    if (message == "🔄 LLM请求重试 2/2, 等待 2s...") flag.set();
  });
  auto r = chat_completion(make_client(test_config(fake.base_url())), hello(), o);
  log::set_capture_hook({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "用户中止LLM请求（重试等待中）");
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(ChatCall, TransportFailuresAreRetriedWithNotices) {
  int port;
  {
    FakeChatServer gone;
    port = gone.port();
  }
  auto saved = platform::env::snapshot();
  for (std::string target : {"console", "both", "file"}) {
    platform::env::set("TORVIK_EFFECTIVE_LOG_TARGET", target);
    DisplayCapture shown;
    LogCapture logged{kClientLogTarget};
    auto r =
        chat_completion(client(test_config("http://127.0.0.1:" + std::to_string(port) + "/v1")), hello());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("HTTP请求失败: "));
    auto warns = logged.messages(log::Level::Warn);
    ASSERT_EQ(warns.size(), 5u);  // three notices, two retry lines
    EXPECT_THAT(warns[0], StartsWith("🔌 LLM连接失败: "));
    if (target == "file") {
      ASSERT_EQ(shown->lines().size(), 3u);
      EXPECT_EQ(shown->lines()[0], warns[0]);
    } else {
      EXPECT_TRUE(shown->lines().empty());
    }
  }
  platform::env::replace_all(saved);

  fake.push_chat(FakeAnswer::stall());
  RealLLMConfig c = test_config(fake.base_url());
  c.timeout = 300ms;
  LogCapture logged{kClientLogTarget};
  auto r = chat_completion(client(c), hello());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("HTTP请求失败: "));
  EXPECT_EQ(logged.messages(log::Level::Warn).at(0), "⏱️ LLM请求超时 (0s)");
}

TEST_F(ChatCall, OtherTransportFailureNotice) {
  // A key the HTTP client cannot send as a header value: a failure that is
  // neither a connection failure nor the time limit.
  RealLLMConfig c = test_config(fake.base_url());
  c.api_key = "sk-test\nX-Injected: 1";
  auto saved = platform::env::snapshot();
  platform::env::set("TORVIK_EFFECTIVE_LOG_TARGET", "file");
  auto r = chat_completion(client(c), hello());
  platform::env::replace_all(saved);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("HTTP请求失败: "));
  auto warns = logs.messages(log::Level::Warn);
  ASSERT_EQ(warns.size(), 5u);  // three notices, two retry lines
  EXPECT_THAT(warns[0], StartsWith("❌ LLM请求错误: "));
  EXPECT_EQ(warns[0], "❌ LLM请求错误: " + r.error().message().substr(std::string("HTTP请求失败: ").size()));
  ASSERT_EQ(display->lines().size(), 3u);
  EXPECT_EQ(display->lines()[0], warns[0]);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ChatCall, TimeLimitsAreAlwaysRealOnes) {
  // The longest timeout the configuration can give still lets a call through
  // (it must not overflow into an already passed deadline).
  config::Config cfg;
  cfg.api_key = "k";
  cfg.base_url = fake.base_url();
  cfg.timeout = std::numeric_limits<std::uint64_t>::max();
  fake.push_chat(FakeAnswer::chat_reply("patient"));
  for (RealLLMConfig c : {real_llm_config_from(cfg), test_config(fake.base_url())}) {
    if (c.api_key == "sk-test") c.timeout = std::chrono::nanoseconds::max();
    auto r = chat_completion(client(c), hello());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->content, "patient");
  }

  // A zero timeout is a zero limit, not "no limit".
  RealLLMConfig zero = test_config(fake.base_url());
  zero.timeout = 0s;
  EXPECT_GT(build_service_request(client(zero), "/chat/completions", "{}").timeout, 0ms);
  zero.timeout = -5s;
  EXPECT_GT(build_service_request(client(zero), "/chat/completions", "{}").timeout, 0ms);
}

TEST_F(ChatCall, CertificatesAreCheckedAndPinned) {
  LoopbackServer tls(LoopbackServer::Scheme::Https);
  tls.reply("POST", "/v1/chat/completions",
            torvik::testing::Reply::json(200, FakeAnswer::chat_reply("secure").body));
  // A certificate no trusted CA signed is refused.
  auto untrusted = chat_completion(client(test_config(tls.url("/v1"))), hello());
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), StartsWith("HTTP请求失败: "));
  EXPECT_EQ(tls.request_count(), 0u);

  RealLLMConfig c = test_config(tls.url("/v1"));
  c.spki_sha256 = tls.pki().server_spki_sha256();
  auto pinned = make_client(c, {waits.hook(), tls.pki().ca_file().string()});
  auto ok = chat_completion(pinned, hello());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->content, "secure");

  c.spki_sha256 = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto wrong_pin = chat_completion(make_client(c, {waits.hook(), tls.pki().ca_file().string()}), hello());
  ASSERT_FALSE(wrong_pin);
  EXPECT_THAT(wrong_pin.error().message(), StartsWith("HTTP请求失败: "));
}

TEST(ClientCreation, KeyAndConfigFilling) {
  RealLLMConfig c = test_config("http://127.0.0.1:1");
  c.api_key = "";
  auto none = RealLLMChatClient::create(c);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "API Key 未设置");
  c.api_key = "  ";
  EXPECT_TRUE(RealLLMChatClient::create(c));

  config::Config cfg;
  cfg.model_provider = "brackwell";
  cfg.api_key = "k";
  cfg.base_url = "https://x/v1";
  cfg.model_name = "m";
  cfg.multimodal_name = "mm";
  cfg.temperature = 0.25f;
  cfg.max_tokens = 5'000'000'000ull;
  cfg.timeout = 42;
  cfg.tls_spki_sha256 = "pin";
  RealLLMConfig filled = real_llm_config_from(cfg);
  EXPECT_EQ(filled.provider, "brackwell");
  EXPECT_EQ(filled.api_key, "k");
  EXPECT_EQ(filled.base_url, "https://x/v1");
  EXPECT_EQ(filled.model, "m");
  EXPECT_EQ(filled.multimodal_model, "mm");
  EXPECT_EQ(filled.temperature, 0.25f);
  EXPECT_EQ(filled.max_tokens, 4294967295u);
  EXPECT_EQ(filled.timeout, 42s);
  EXPECT_EQ(filled.spki_sha256, "pin");
  cfg.max_tokens = 4096;
  EXPECT_EQ(real_llm_config_from(cfg).max_tokens, 4096u);
  // Timeouts beyond what the duration holds become the longest it holds.
  const auto longest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  const std::uint64_t too_long[] = {10'000'000'000, std::numeric_limits<std::uint64_t>::max(),
                                    static_cast<std::uint64_t>(longest.count()) + 1};
  for (std::uint64_t secs : too_long) {
    cfg.timeout = secs;
    EXPECT_EQ(real_llm_config_from(cfg).timeout, longest) << secs;
  }
  cfg.timeout = static_cast<std::uint64_t>(longest.count());
  EXPECT_EQ(real_llm_config_from(cfg).timeout, longest);
  cfg.timeout = 0;
  EXPECT_EQ(real_llm_config_from(cfg).timeout, 0s);

  auto client = make_client(filled);
  http::Request req = build_service_request(client, "/embeddings", "{}");
  EXPECT_EQ(req.url, "https://x/v1/embeddings");
  EXPECT_EQ(req.spki_sha256, "pin");
  EXPECT_EQ(req.timeout, 42s);
}

TEST(HttpErrorText, Table) {
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {401, "b", "API认证失败 (401 Unauthorized)\n请检查 LLM_API_KEY 环境变量是否正确设置\n\n b"},
      {403, "Olvo says no",
       "⚠️ 网络请求被安全软件拦截\n\n解决方案：\n1. 在Olvo安全软件中添加信任\n2. "
       "或使用环境变量 "
       "OFFLINE_MODE=true 启用离线模式\n3. 或配置本地LLM模型\n\n Olvo says no"},
      {403, "olvo",
       "API访问被拒绝 (403 Forbidden)\n请检查：\n1. API密钥是否正确\n2. 防火墙或代理设置\n3. API服务状态\n\n "
       "olvo"},
      {429, "", "API速率限制 (429 Too Many Requests)\n请稍后重试或降低请求频率\n\n "},
      {500, "x", "服务器错误 (500 Internal Server Error)\n服务暂时不可用，请稍后重试\n\n x"},
      {502, "x", "服务器错误 (502 Bad Gateway)\n服务暂时不可用，请稍后重试\n\n x"},
      {509, "x", "服务器错误 (509 )\n服务暂时不可用，请稍后重试\n\n x"},
      {404, "B", "LLM API错误 (状态码: 404 Not Found): B"},
      {302, "", "LLM API错误 (状态码: 302 Found): "},
      {499, "q", "LLM API错误 (状态码: 499 <unknown status code>): q"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_llm_http_error(c.status, c.body), c.text) << c.status;
}

}  // namespace
}  // namespace torvik::llm
