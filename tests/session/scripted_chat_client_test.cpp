// The scripted chat client the session and memory tests rely on: queued
// results per call kind, recorded calls, and calls held until released or
// aborted, from several threads.

#include "support/scripted_chat_client.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "global_state/abort_flags.h"
#include "llm/llm_client.h"

namespace torvik::testing {
namespace {

std::vector<llm::OpenRouterMessage> one(std::string text) { return {llm::new_chat_message("user", text)}; }

TEST(ScriptedChatClient, EachCallKindTakesItsOwnQueueInOrder) {
  ScriptedChatClient client;
  client.push_chat(ScriptedChatClient::text("c1"));
  client.push_chat(fail(ErrorCode::Unavailable, "busy"));
  client.push_stream(ScriptedChatClient::text("s1"));
  client.push_embeddings(std::vector<float>{1.0f});

  llm::ChatCallOptions options;
  options.model = "m";
  auto c1 = client.chat(one("a"), options);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->content, "c1");
  auto s1 = client.stream_chat(one("b"), {}, std::string("sess"));
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->content, "s1");
  auto c2 = client.chat(one("c"), {});
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().code(), ErrorCode::Unavailable);
  EXPECT_EQ(c2.error().message(), "busy");
  EXPECT_TRUE(client.embeddings("m", "x"));

  // Empty queues fail every kind.
  for (const auto& r : {client.chat(one("d"), {}), client.stream_chat(one("e"), {}, std::nullopt)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Unavailable);
  }
  EXPECT_FALSE(client.embeddings("m", "y"));

  auto chats = client.chat_calls();
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(std::get<std::string>(chats[0].messages.at(0).content), "a");
  EXPECT_EQ(chats[0].options.model, "m");
  EXPECT_EQ(std::get<std::string>(chats[2].messages.at(0).content), "d");
  auto streams = client.stream_calls();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].display_session, "sess");
  EXPECT_EQ(client.embeddings_calls().size(), 2u);
}

TEST(ScriptedChatClient, HeldCallsWaitForTheReleaseOrTheirAbort) {
  ScriptedChatClient client;
  client.push_chat(ScriptedChatClient::text("released"));
  client.push_embeddings(std::vector<float>{2.0f});
  client.hold();

  global_state::InterruptFlag flag;
  llm::ChatCallOptions abortable;
  abortable.interrupt = flag;
  Result<llm::ChatCompletionReply> aborted = fail(ErrorCode::Other, "not run");
  Result<llm::ChatCompletionReply> released = fail(ErrorCode::Other, "not run");
  Result<std::vector<float>> embedded = fail(ErrorCode::Other, "not run");
  {
    std::jthread a([&] { aborted = client.stream_chat(one("a"), abortable, std::nullopt); });
    std::jthread b([&] { released = client.chat(one("b"), {}); });
    std::jthread c([&] { embedded = client.embeddings("m", "c"); });
    // Lets the threads end before they are joined, should an assertion
    // leave this block early.
    struct Releaser {
      ScriptedChatClient& client;
      ~Releaser() { client.release(); }
    } releaser{client};
    ASSERT_TRUE(client.wait_for_waiting(3));
    flag.set();
    a.join();
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().code(), ErrorCode::Aborted);
    EXPECT_EQ(aborted.error().message(), llm::kAbortText);
    EXPECT_TRUE(client.wait_for_waiting(2));
  }
  ASSERT_TRUE(released);
  EXPECT_EQ(released->content, "released");
  ASSERT_TRUE(embedded);
  EXPECT_EQ(*embedded, std::vector<float>{2.0f});

  // After the release calls pass at once.
  client.push_chat(ScriptedChatClient::text("free"));
  EXPECT_TRUE(client.chat(one("d"), {}));
}

}  // namespace
}  // namespace torvik::testing
