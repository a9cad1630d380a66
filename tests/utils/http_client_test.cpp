#include "utils/http_client.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/loopback_server.h"

namespace torvik::http {

// Readable kinds in failure messages.
void PrintTo(ErrorKind kind, std::ostream* os) {
  static constexpr const char* kNames[] = {"Timeout", "Connect", "Tls", "Aborted", "Refused", "Other"};
  *os << kNames[static_cast<int>(kind)];
}

namespace {

using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::Reply;
using namespace std::chrono_literals;

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  r.timeout = 30s;
  return r;
}

// The error kind of a failed call; nullopt when it succeeded.
std::optional<ErrorKind> failure_kind(const HttpResult& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

// Restores the environment map after a test changes it.
class EnvGuard {
 public:
  EnvGuard() : saved_(platform::env::snapshot()) {}
  ~EnvGuard() { platform::env::replace_all(saved_); }

 private:
  std::map<std::string, std::string> saved_;
};

void clear_proxy_variables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    platform::env::unset(name);
  }
}

TEST(HttpClient, PostSendsMethodHeadersAndBodyAndReadsReplyBack) {
  LoopbackServer server;
  server.on("POST", "/echo", [](const RecordedRequest& r) {
    Reply reply = Reply::json(201, "got:" + r.body);
    reply.headers.emplace_back("X-Reply", "yes");
    return reply;
  });

  Request req = get(server.url("/echo?q=1"));
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k1"}};
  req.body = R"({"a":1})";
  auto res = perform(req);

  ASSERT_TRUE(res) << res.error().description;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, R"(got:{"a":1})");
  EXPECT_EQ(find_header(res->headers, "x-reply"), "yes");
  EXPECT_EQ(find_header(res->headers, "CONTENT-TYPE"), "application/json");
  EXPECT_EQ(find_header(res->headers, "X-Missing"), std::nullopt);
  EXPECT_EQ(res->primary_ip, "127.0.0.1");
  EXPECT_EQ(res->effective_url, server.url("/echo?q=1"));

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/echo");
  EXPECT_EQ(log[0].target, "/echo?q=1");
  EXPECT_EQ(log[0].body, R"({"a":1})");
  EXPECT_EQ(log[0].header("authorization"), "Bearer k1");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, MethodsAndErrorStatusesAreAnswersNotFailures) {
  LoopbackServer server;
  server.reply("GET", "/missing", Reply::text(404, "nope"));
  server.reply("PUT", "/put", Reply::text(500, "broken"));
  server.reply("DELETE", "/del", Reply::text(204, ""));
  server.reply("GET", "/head", Reply::text(200, "not sent for HEAD"));

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply_body;
  };
  for (const Case& c : {Case{"GET", "/missing", "", 404, "nope"}, Case{"PUT", "/put", "data", 500, "broken"},
                        Case{"DELETE", "/del", "", 204, ""}, Case{"HEAD", "/head", "", 200, ""}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req = get(server.url(c.path));
    req.method = c.method;
    req.body = c.body;
    auto res = perform(req);
    ASSERT_TRUE(res) << res.error().description;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply_body);
    EXPECT_EQ(server.requests().back().method, c.method);
    EXPECT_EQ(server.requests().back().body, c.body);
  }
}

TEST(HttpClient, RefusesMalformedMethodAndHeadersWithoutEchoingValues) {
  struct Case {
    std::string method;
    Headers headers;
  };
  for (const Case& c : {Case{"GET\r\nX: y", {}}, Case{"", {}},
                        Case{"GET", {{"Authorization", "Bearer secret\r\nX-Injected: 1"}}},
                        Case{"GET", {{"Bad Name", "v"}}}}) {
    Request req = get("http://127.0.0.1:1/");
    req.method = c.method;
    req.headers = c.headers;
    auto res = perform(req);
    ASSERT_EQ(failure_kind(res), ErrorKind::Other);
    EXPECT_EQ(res.error().description.find("secret"), std::string::npos);
  }
}

TEST(HttpClient, StreamsHeadThenBodyPieces) {
  LoopbackServer server;
  Reply reply;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.chunks = {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"};
  server.reply("GET", "/stream", reply);

  std::vector<std::string> events;
  Request req = get(server.url("/stream"));
  req.on_head = [&](int status, const Headers& headers) {
    events.push_back("head " + std::to_string(status) + " " +
                     find_header(headers, "Content-Type").value_or("?"));
    return true;
  };
  std::string streamed;
  req.on_body = [&](std::string_view chunk) {
    if (events.size() == 1) events.push_back("body");
    streamed += chunk;
    return true;
  };
  auto res = perform(req);

  ASSERT_TRUE(res) << res.error().description;
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 text/event-stream", "body"}));
  EXPECT_EQ(streamed, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(res->status, 200);
}

TEST(HttpClient, ReceiverCanStopTheTransfer) {
  LoopbackServer server;
  Reply reply;
  reply.chunks = {"first", "second"};
  reply.ending = Reply::Ending::StallAfterBody;  // only a stop can end it
  server.reply("GET", "/s", reply);

  Request by_head = get(server.url("/s"));
  by_head.on_head = [](int, const Headers&) { return false; };
  EXPECT_EQ(failure_kind(perform(by_head)), ErrorKind::Aborted);

  Request by_body = get(server.url("/s"));
  by_body.on_body = [](std::string_view) { return false; };
  EXPECT_EQ(failure_kind(perform(by_body)), ErrorKind::Aborted);
}

TEST(HttpClient, ExceptionFromACallbackReachesTheCaller) {
  LoopbackServer server;
  server.reply("GET", "/x", Reply::text(200, "body"));
  Request req = get(server.url("/x"));
  req.on_body = [](std::string_view) -> bool { throw std::runtime_error("receiver failed"); };
  EXPECT_THROW((void)perform(req), std::runtime_error);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackServer server;
  Reply hop = Reply::redirect(302, "/final");
  hop.body = "redirect body";
  server.reply("GET", "/start", hop);
  server.reply("GET", "/final", Reply::text(200, "final body"));

  auto kept = perform(get(server.url("/start")));
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(find_header(kept->headers, "Location"), "/final");
  EXPECT_EQ(kept->body, "redirect body");
  EXPECT_EQ(server.request_count(), 1u);

  Request follow = get(server.url("/start"));
  follow.follow_redirects = true;
  std::vector<int> heads;
  std::string streamed;
  follow.on_head = [&](int status, const Headers&) {
    heads.push_back(status);
    return true;
  };
  follow.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto followed = perform(follow);
  ASSERT_TRUE(followed) << followed.error().description;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(streamed, "final body");
  EXPECT_EQ(followed->effective_url, server.url("/final"));
}

TEST(HttpClient, RedirectRewritesMethodAsBrowsersDo) {
  LoopbackServer server;
  server.reply("POST", "/303", Reply::redirect(303, "/target"));
  server.reply("POST", "/302", Reply::redirect(302, "/target"));
  server.reply("POST", "/307", Reply::redirect(307, "/target"));
  server.reply("POST", "/308", Reply::redirect(308, "/target"));
  server.on("GET", "/target", [](const RecordedRequest&) { return Reply::text(200, "get"); });
  server.on("POST", "/target", [](const RecordedRequest& r) { return Reply::text(200, "post " + r.body); });

  struct Case {
    std::string path, method, body;
  };
  for (const Case& c : {Case{"/303", "GET", ""}, Case{"/302", "GET", ""}, Case{"/307", "POST", "payload"},
                        Case{"/308", "POST", "payload"}}) {
    SCOPED_TRACE(c.path);
    Request req = get(server.url(c.path));
    req.method = "POST";
    req.body = "payload";
    req.headers = {{"Content-Type", "text/plain"}};
    req.follow_redirects = true;
    auto res = perform(req);
    ASSERT_TRUE(res) << res.error().description;
    auto last = server.requests().back();
    EXPECT_EQ(last.path, "/target");
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body);
  }
}

TEST(HttpClient, CredentialsStayWithTheirOrigin) {
  LoopbackServer other;
  other.reply("GET", "/landing", Reply::text(200, "other"));
  LoopbackServer server;
  server.reply("GET", "/same", Reply::redirect(302, "/landing"));
  server.reply("GET", "/landing", Reply::text(200, "same"));
  server.reply("GET", "/away", Reply::redirect(302, other.url("/landing")));

  for (const char* path : {"/same", "/away"}) {
    Request req = get(server.url(path));
    req.follow_redirects = true;
    req.headers = {{"Authorization", "Bearer k"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
    ASSERT_TRUE(perform(req));
  }
  auto same = server.requests().at(1);
  EXPECT_EQ(same.path, "/landing");
  EXPECT_EQ(same.header("Authorization"), "Bearer k");
  ASSERT_EQ(other.request_count(), 1u);
  auto away = other.requests().at(0);
  EXPECT_EQ(away.header("Authorization"), std::nullopt);
  EXPECT_EQ(away.header("Cookie"), std::nullopt);
  EXPECT_EQ(away.header("X-Other"), "kept");
}

TEST(HttpClient, RedirectLimitIsAnError) {
  LoopbackServer server;
  server.reply("GET", "/loop", Reply::redirect(302, "/loop"));
  Request req = get(server.url("/loop"));
  req.follow_redirects = true;
  req.max_redirects = 3;
  EXPECT_EQ(failure_kind(perform(req)), ErrorKind::Other);
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(HttpClient, StalledServerRunsIntoTheTimeLimit) {
  LoopbackServer server;
  Reply stall;
  stall.ending = Reply::Ending::StallBeforeHead;
  server.reply("GET", "/stall", stall);
  Request req = get(server.url("/stall"));
  req.timeout = 200ms;
  EXPECT_EQ(failure_kind(perform(req)), ErrorKind::Timeout);
}

TEST(HttpClient, AbortCheckEndsAStalledRequest) {
  for (auto ending : {Reply::Ending::StallBeforeHead, Reply::Ending::StallAfterBody}) {
    LoopbackServer server;
    Reply stall;
    stall.chunks = {"partial"};
    stall.ending = ending;
    server.reply("GET", "/stall", stall);

    std::atomic<bool> abort{false};
    Request req = get(server.url("/stall"));
    req.timeout = 60s;  // far beyond the abort: a lost abort shows as Timeout
    req.abort_check = [&] { return abort.load(); };
    std::optional<HttpResult> result;
    std::thread caller([&] { result = perform(req); });
    bool arrived = server.wait_for_requests(1);
    abort = true;
    caller.join();
    EXPECT_TRUE(arrived);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(failure_kind(*result), ErrorKind::Aborted);
  }
}

TEST(HttpClient, AbortedBeforeStartSendsNothing) {
  LoopbackServer server;
  Request req = get(server.url("/x"));
  req.abort_check = [] { return true; };
  EXPECT_EQ(failure_kind(perform(req)), ErrorKind::Aborted);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ClosedPortIsAConnectError) {
  std::string url;
  {
    LoopbackServer gone;
    url = gone.url("/");
  }
  EXPECT_EQ(failure_kind(perform(get(url))), ErrorKind::Connect);
}

TEST(HttpClient, FailuresKeepTheirKindAsErrors) {
  LoopbackServer server;
  Reply stall;
  stall.ending = Reply::Ending::StallBeforeHead;
  server.reply("GET", "/stall", stall);
  std::string closed_url;
  {
    LoopbackServer gone;
    closed_url = gone.url("/");
  }
  struct Case {
    const char* name;
    Request request;
    ErrorCode code;
  } cases[] = {
      {"time limit", get(server.url("/stall")), ErrorCode::Timeout},
      {"closed port", get(closed_url), ErrorCode::Unavailable},
      {"abort", get(server.url("/x")), ErrorCode::Aborted},
      {"address refused", get(server.url("/x")), ErrorCode::Refused},
  };
  cases[0].request.timeout = 200ms;
  cases[2].request.abort_check = [] { return true; };
  cases[3].request.allow_connect = [](const std::string&) { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = perform(c.request);
    ASSERT_FALSE(res);
    Error error = res.error().to_error();
    EXPECT_EQ(error_code_name(error.code()), error_code_name(c.code));
    EXPECT_EQ(error.message(), res.error().description);
  }
}

TEST(HttpClient, AddressCheckSeesEveryConnection) {
  LoopbackServer target;
  target.reply("GET", "/end", Reply::text(200, "ok"));
  LoopbackServer server;
  server.reply("GET", "/hop", Reply::redirect(302, target.url("/end")));

  std::vector<std::string> seen;
  Request allowed = get(server.url("/hop"));
  allowed.follow_redirects = true;
  allowed.allow_connect = [&](const std::string& ip) {
    seen.push_back(ip);
    return true;
  };
  auto ok = perform(allowed);
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));

  Request refused = get(server.url("/hop"));
  refused.allow_connect = [](const std::string& ip) { return ip != "127.0.0.1"; };
  EXPECT_EQ(failure_kind(perform(refused)), ErrorKind::Refused);
  EXPECT_EQ(server.request_count(), 1u);  // only the allowed run reached it

  // A redirect hop is checked too: the first connection passes, the second not.
  int calls = 0;
  Request second = get(server.url("/hop"));
  second.follow_redirects = true;
  second.allow_connect = [&](const std::string&) { return ++calls == 1; };
  EXPECT_EQ(failure_kind(perform(second)), ErrorKind::Refused);
  EXPECT_EQ(target.request_count(), 1u);
}

TEST(HttpClient, ProxiesComeFromTheEnvironmentMap) {
  EnvGuard env;
  LoopbackServer proxy;
  proxy.enqueue(Reply::text(200, "via proxy"));
  LoopbackServer direct;
  direct.reply("GET", "/d", Reply::text(200, "direct"));
  clear_proxy_variables();

  platform::env::set("http_proxy", proxy.base_url());
  auto via = perform(get("http://example.invalid/page"));
  ASSERT_TRUE(via) << via.error().description;
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("Host"), "example.invalid");

  platform::env::set("NO_PROXY", "127.0.0.1");
  auto bypass = perform(get(direct.url("/d")));
  ASSERT_TRUE(bypass) << bypass.error().description;
  EXPECT_EQ(bypass->body, "direct");
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, ProxyChoiceFollowsTheSchemeAndNoProxy) {
  EnvGuard env;
  clear_proxy_variables();
  EXPECT_EQ(proxy_for_url("https://example.com/"), std::nullopt);
  platform::env::set("https_proxy", "http://127.0.0.1:7890");
  platform::env::set("HTTP_PROXY", "http://127.0.0.1:7891");
  platform::env::set("no_proxy", "localhost, .internal.example,10.0.0.0/8 ::1 example.org. 192.168.1.1");

  const std::optional<std::string> https_via = "http://127.0.0.1:7890";
  const std::optional<std::string> http_via = "http://127.0.0.1:7891";
  struct Case {
    const char* url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"https://example.com/", https_via},
      {"http://example.com/", http_via},
      {"https://localhost:6379/", std::nullopt},
      {"https://LocalHost./", std::nullopt},
      {"https://db.localhost/", std::nullopt},  // a subdomain
      {"https://notlocalhost/", https_via},     // not a subdomain
      {"https://internal.example/", std::nullopt},
      {"https://a.b.internal.example/", std::nullopt},
      {"https://www.example.org/", std::nullopt},
      {"https://10.1.2.3/", std::nullopt},  // inside 10.0.0.0/8
      {"https://11.0.0.1/", https_via},
      {"https://192.168.1.1/", std::nullopt},
      {"https://192.168.1.2/", https_via},
      {"https://10.0.0.1.example.com/", https_via},  // a name, not an address
      {"https://[::1]:8080/", std::nullopt},
      {"https://[::2]/", https_via},
      {"ftp://example.com/", std::nullopt},  // no variable for the scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxy_for_url(c.url), c.proxy);
  }

  platform::env::set("no_proxy", "*");
  EXPECT_EQ(proxy_for_url("https://example.com/"), std::nullopt);
  platform::env::unset("no_proxy");
  platform::env::unset("https_proxy");
  platform::env::set("all_proxy", "socks5h://127.0.0.1:1080");
  EXPECT_EQ(proxy_for_url("https://example.com/"), "socks5h://127.0.0.1:1080");
  EXPECT_EQ(proxy_for_url("http://example.com/"), http_via);
}

TEST(HttpClient, RequestsGoWhereProxyForUrlSays) {
  // A range in no_proxy sends loopback requests directly; a name outside it
  // goes to the proxy.
  EnvGuard env;
  clear_proxy_variables();
  LoopbackServer proxy;
  proxy.enqueue(Reply::text(200, "via proxy"));
  LoopbackServer direct;
  direct.reply("GET", "/d", Reply::text(200, "direct"));
  platform::env::set("http_proxy", proxy.base_url());
  platform::env::set("no_proxy", "127.0.0.0/8");

  EXPECT_EQ(proxy_for_url(direct.url("/d")), std::nullopt);
  auto bypass = perform(get(direct.url("/d")));
  ASSERT_TRUE(bypass) << bypass.error().description;
  EXPECT_EQ(bypass->body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);

  EXPECT_EQ(proxy_for_url("http://example.invalid/"), proxy.base_url());
  auto via = perform(get("http://example.invalid/"));
  ASSERT_TRUE(via) << via.error().description;
  EXPECT_EQ(via->body, "via proxy");
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, EveryRedirectIsOfferedBeforeItIsFollowed) {
  LoopbackServer target;
  target.reply("GET", "/end", Reply::text(200, "ok"));
  LoopbackServer server;
  server.reply("GET", "/first", Reply::redirect(302, "/second"));
  server.reply("GET", "/second", Reply::redirect(307, target.url("/end")));

  std::vector<std::string> offered;
  Request followed = get(server.url("/first"));
  followed.follow_redirects = true;
  followed.allow_redirect = [&](const std::string& url) {
    offered.push_back(url);
    return true;
  };
  auto ok = perform(followed);
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(offered, (std::vector<std::string>{server.url("/second"), target.url("/end")}));

  // Refusing the hop to the other server ends the request before it is asked.
  Request refused = get(server.url("/first"));
  refused.follow_redirects = true;
  refused.allow_redirect = [&](const std::string& url) { return url.find("/end") == std::string::npos; };
  EXPECT_EQ(failure_kind(perform(refused)), ErrorKind::Refused);
  EXPECT_EQ(target.request_count(), 1u);
  EXPECT_EQ(server.request_count(), 4u);
}

class HttpClientTls : public ::testing::Test {
 protected:
  LoopbackServer server_{LoopbackServer::Scheme::Https};
  void SetUp() override { server_.reply("GET", "/t", Reply::text(200, "secure")); }
};

TEST_F(HttpClientTls, CertificateAndPinDecideTheOutcome) {
  const auto& pki = server_.pki();
  struct Case {
    const char* name;
    bool give_ca;
    std::optional<std::string> pin;
    bool ok;
  };
  const Case cases[] = {
      {"unknown CA", false, std::nullopt, false},
      {"CA given", true, std::nullopt, true},
      {"CA and matching pin", true, pki.server_spki_sha256(), true},
      {"matching pin with prefix", true, "sha256//" + pki.server_spki_sha256(), true},
      {"CA and other key's pin", true, pki.ca_spki_sha256(), false},
      {"matching pin without the CA", false, pki.server_spki_sha256(), false},
      {"blank pin counts as none", true, " ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = get(server_.url("/t"));
    req.headers = {{"Authorization", "Bearer top-secret-key"}};
    if (c.give_ca) req.ca_file = pki.ca_file().string();
    req.spki_sha256 = c.pin;
    auto res = perform(req);
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().description;
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, ErrorKind::Tls) << res.error().description;
      EXPECT_TRUE(res.error().to_error().is(ErrorCode::Refused));
      EXPECT_EQ(res.error().description.find("top-secret-key"), std::string::npos);
    }
  }
  EXPECT_EQ(server_.request_count(), 4u);  // refused handshakes send no request
}

TEST_F(HttpClientTls, HostNameIsChecked) {
  Request by_name = get("https://localhost:" + std::to_string(server_.port()) + "/t");
  by_name.ca_file = server_.pki().ca_file().string();
  auto ok = perform(by_name);
  ASSERT_TRUE(ok) << ok.error().description;

  LoopbackServer elsewhere(testing::CertNames{{"example.invalid"}, {}});
  Request req = get(elsewhere.url("/"));
  req.ca_file = elsewhere.pki().ca_file().string();
  EXPECT_EQ(failure_kind(perform(req)), ErrorKind::Tls);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(HttpClientTls, PinnedRequestDoesNotFollowARedirectToPlainHttp) {
  LoopbackServer plain;
  plain.reply("GET", "/x", Reply::text(200, "plain"));
  server_.reply("GET", "/down", Reply::redirect(302, plain.url("/x")));
  Request req = get(server_.url("/down"));
  req.ca_file = server_.pki().ca_file().string();
  req.spki_sha256 = server_.pki().server_spki_sha256();
  req.follow_redirects = true;
  EXPECT_EQ(failure_kind(perform(req)), ErrorKind::Tls);
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(401), "Unauthorized");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(509), "");
  EXPECT_EQ(reason_phrase(0), "");
  EXPECT_EQ(reason_phrase(999), "");
}

}  // namespace
}  // namespace torvik::http
