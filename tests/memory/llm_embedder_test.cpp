// The memory search with the real LLM client against a loopback embeddings
// service.

#include "memory/llm_embedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/llm_client.h"
#include "memory_fixture.h"
#include "support/loopback_server.h"

namespace torvik::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryDbTest;
using torvik::testing::LoopbackServer;
using torvik::testing::RecordedRequest;
using torvik::testing::Reply;

std::shared_ptr<const llm::RealLLMChatClient> client_for(const LoopbackServer& server) {
  config::RealLLMConfig config;
  config.provider = "openai";
  config.api_key = "sk-test";
  config.base_url = server.base_url();
  config.timeout = std::chrono::seconds(30);
  auto client = llm::RealLLMChatClient::create(std::move(config));
  if (!client) throw std::runtime_error(client.error().to_string());
  return std::make_shared<const llm::RealLLMChatClient>(std::move(*client));
}

std::vector<std::string> inputs_of(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> inputs;
  for (const auto& r : requests) {
    const auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body.at("model"), "bge-large-zh");
    inputs.push_back(body.at("input").get<std::string>());
  }
  return inputs;
}

TEST_F(MemoryDbTest, RealClientFindsByMeaning) {
  const std::int64_t id = seed(work_scope(), "pref", "editor", "VS Code");
  const std::vector<float> stored = {1.0f, 0.0f, 0.0f};
  ASSERT_TRUE(upsert_memory_embedding(id, kEmbeddingModel, stored));

  LoopbackServer server;
  server.reply("POST", "/embeddings", Reply::json(200, R"({"data":[{"embedding":[3,0.1,0]}]})"));
  BackfillRunner backfill;
  auto block = build_memory_injection(home_.work(), "写代码用什么", 8, true,
                                      llm_embed_function(client_for(server)), backfill);
  ASSERT_TRUE(block) << block.error().to_string();
  EXPECT_EQ(block->value_or(""), "\n\n【记忆】\n- [pref:editor] VS Code\n");
  EXPECT_THAT(inputs_of(server.requests()), ElementsAre("写代码用什么"));
}

TEST_F(MemoryDbTest, RealClientFailureFallsBackAndBackfillTriesEachHit) {
  seed(work_scope(), "pref", "editor", "foo editor", R"(["x"])", 200);
  seed(work_scope(), "fact", "lang", "FOO lang", "[]", 100);

  LoopbackServer server;
  server.reply("POST", "/embeddings", Reply::text(503, "busy"));
  BackfillRunner backfill;
  auto block =
      build_memory_injection(home_.work(), "foo", 8, true, llm_embed_function(client_for(server)), backfill);
  ASSERT_TRUE(block) << block.error().to_string();
  EXPECT_EQ(block->value_or(""),
            "\n\n【记忆】\n- [pref:editor] foo editor (tags: x)\n- [fact:lang] FOO lang\n");
  backfill.wait_idle();
  EXPECT_THAT(inputs_of(server.requests()),
              ElementsAre("foo", "[pref:editor] foo editor\nTags: x", "[fact:lang] FOO lang"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings"), 0);
}

TEST(LlmEmbedFunction, NullClientMeansNoClient) { EXPECT_FALSE(llm_embed_function(nullptr)); }

}  // namespace
}  // namespace torvik::memory
