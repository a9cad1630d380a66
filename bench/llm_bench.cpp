// Streamed-reply reading and plain chat calls.
//
// BM_SseParse/lf, BM_SseParse/crlf: 10 MB of chat events fed to the stream
// reader in 1 KB pieces (bytes/s); the cost must stay linear in the input.
// BM_ChatSequential: 100 plain chat calls in a row to a loopback service,
// each on a new connection (per_call is the time of one call).

#include <benchmark/benchmark.h>

#include <string>

#include "llm/chat_stream.h"
#include "llm/llm_client.h"
#include "support/fake_chat_server.h"
#include "utils/json.h"

namespace {

using namespace torvik;

std::string event_stream(std::string_view eol, std::size_t size) {
  std::string body;
  body.reserve(size + 256);
  int i = 0;
  while (body.size() < size) {
    nlohmann::json chunk = {
        {"choices", {{{"index", 0}, {"delta", {{"content", "第" + std::to_string(i) + "段 text"}}}}}}};
    if (i % 50 == 0) {
      chunk["choices"][0]["delta"]["tool_calls"] = {
          {{"index", i / 50 % 4}, {"function", {{"arguments", "{\"k\":" + std::to_string(i) + "}"}}}}};
    }
    body += "data: ";
    body += json::dump(chunk);
    body += eol;
    body += eol;
    ++i;
  }
  body += "data: [DONE]";
  body += eol;
  body += eol;
  return body;
}

void BM_SseParse(benchmark::State& state, std::string_view eol) {
  const std::string body = event_stream(eol, 10 * 1024 * 1024);
  constexpr std::size_t kPiece = 1024;
  for (auto _ : state) {
    std::size_t pieces = 0;
    llm::ChatStreamReader reader(200, [&](std::string_view) { ++pieces; });
    for (std::size_t i = 0; i < body.size(); i += kPiece) {
      if (!reader.feed(std::string_view(body).substr(i, kPiece))) state.SkipWithError("stream refused");
    }
    auto reply = reader.finish();
    if (!reply || reply->content.empty()) state.SkipWithError("no content read");
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_SseParse, lf, std::string_view("\n"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SseParse, crlf, std::string_view("\r\n"))->Unit(benchmark::kMillisecond);

void BM_ChatSequential(benchmark::State& state) {
  testing::FakeChatServer fake;
  fake.push_chat(testing::FakeAnswer::chat_reply("hello"));
  llm::RealLLMConfig config;
  config.provider = "openai";
  config.api_key = "sk-bench";
  config.base_url = fake.base_url();
  config.model = "bench";
  config.timeout = std::chrono::seconds(30);
  auto client = llm::RealLLMChatClient::create(config);
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  constexpr int kCalls = 100;
  const std::vector<llm::OpenRouterMessage> messages = {llm::new_chat_message("user", "hi")};
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto reply = llm::chat_completion(*client, messages);
      if (!reply) {
        state.SkipWithError(reply.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations() * kCalls),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChatSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
