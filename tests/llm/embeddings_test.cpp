#include "llm/embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm_test_support.h"
#include "support/fake_chat_server.h"

namespace torvik::llm {
namespace {

using ::testing::StartsWith;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using namespace torvik::llm::testing;

TEST(Embeddings, FirstVectorOfTheReply) {
  FakeChatServer fake({}, 0, "/v1/");
  fake.push_embeddings(
      FakeAnswer::json(200, R"({"object":"list","model":"bge","usage":{"prompt_tokens":1},)"
                            R"("data":[{"index":0,"embedding":[1,-2,0.5]},{"index":1,"embedding":[9]}]})"));
  RealLLMConfig c = test_config(fake.base_url());
  c.provider = "brackwell";
  auto v = create_embeddings(make_client(c), "bge-large-zh", "");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, (std::vector<float>{1.0f, -2.0f, 0.5f}));

  auto req = fake.requests().at(0);
  EXPECT_EQ(req.path, "/v1//embeddings");
  EXPECT_EQ(req.body, R"({"model":"bge-large-zh","input":""})");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.header("X-Conversation-ID"));
  EXPECT_NE(req.header("User-Agent"), "openapi");
}

TEST(Embeddings, Failures) {
  struct Case {
    FakeAnswer answer;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {FakeAnswer::json(200, R"({"data":[]})"), "Embeddings 响应 data 为空"},
      {FakeAnswer::json(200, R"({"object":"list"})"), "Embeddings JSON响应解析失败: "},
      {FakeAnswer::json(200, R"({"data":[{"embedding":[1,null]}]})"), "Embeddings JSON响应解析失败: "},
      {FakeAnswer::json(200, R"({"data":[{"embedding":[1,"2"]}]})"), "Embeddings JSON响应解析失败: "},
      {FakeAnswer::json(200, R"({"data":[{"embedding":[1]}],"data":[]})"), "Embeddings JSON响应解析失败: "},
      {FakeAnswer::json(200, R"({"data":[{"embedding":[1]},{"index":1}]})"), "Embeddings JSON响应解析失败: "},
      {FakeAnswer::text(200, "oops"), "Embeddings JSON响应解析失败: "},
      {FakeAnswer::text(401, "k"),
       "API认证失败 (401 Unauthorized)\n请检查 LLM_API_KEY 环境变量是否正确设置\n\n k"},
      {FakeAnswer::text(503, "busy"),
       "服务器错误 (503 Service Unavailable)\n服务暂时不可用，请稍后重试\n\n busy"},
  };
  for (auto& c : cases) {
    FakeChatServer fake;
    fake.push_embeddings(c.answer);
    auto v = create_embeddings(make_client(test_config(fake.base_url())), "m", "text");
    ASSERT_FALSE(v) << c.error;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(v.error().message(), StartsWith(c.error));
      EXPECT_GT(v.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(v.error().message(), c.error);
    }
    EXPECT_EQ(fake.requests().size(), 1u);  // no retry
  }
}

}  // namespace
}  // namespace torvik::llm
