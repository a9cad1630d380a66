// The memory search with the real LLM client against a loopback embeddings
// service, and the embed function with a scripted client.

#include "memory/llm_embedder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/llm_client.h"
#include "memory_fixture.h"
#include "support/loopback_server.h"
#include "support/scripted_chat_client.h"

namespace torvik::memory {
namespace {

using ::testing::ElementsAre;
using testing::MemoryDbTest;
using torvik::testing::LoopbackServer;
using torvik::testing::RecordedRequest;
using torvik::testing::Reply;
using torvik::testing::ScriptedChatClient;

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

TEST(LlmEmbedFunction, AsksTheClientAndGivesItsAnswerUnchanged) {
  auto client = std::make_shared<ScriptedChatClient>();
  client->push_embeddings(std::vector<float>{0.5f, -1.0f});
  client->push_embeddings(fail(ErrorCode::Timeout, "timed out"));
  EmbedFunction embed = llm_embed_function(client);
  ASSERT_TRUE(embed);

  auto first = embed("bge-large-zh", "写代码用什么");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_THAT(*first, ElementsAre(0.5f, -1.0f));
  auto second = embed("m2", "x");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(second.error().message(), "timed out");

  auto calls = client->embeddings_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].model, "bge-large-zh");
  EXPECT_EQ(calls[0].input, "写代码用什么");
  EXPECT_EQ(calls[1].model, "m2");
  EXPECT_EQ(calls[1].input, "x");
}

// The function keeps the client alive after the caller let go of it.
TEST(LlmEmbedFunction, SharesOwnershipOfTheClient) {
  auto client = std::make_shared<ScriptedChatClient>();
  client->push_embeddings(std::vector<float>{1.0f});
  std::weak_ptr<ScriptedChatClient> weak = client;
  EmbedFunction embed = llm_embed_function(std::move(client));
  ASSERT_FALSE(weak.expired());
  EXPECT_TRUE(embed("m", "x"));
  embed = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST(LlmEmbedFunction, NullClientMeansNoClient) { EXPECT_FALSE(llm_embed_function(nullptr)); }

}  // namespace
}  // namespace torvik::memory
