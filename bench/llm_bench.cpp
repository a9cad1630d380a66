// Streamed-reply reading and plain chat calls.
//
// BM_SseParse/lf, BM_SseParse/crlf: 10 MB of chat events fed to the stream
// reader in 1 KB pieces (bytes/s); the cost must stay linear in the input.
// BM_SseParse/service_1MB, BM_SseParse/service_10MB: events as the services
// send them (id, object, created, model, choices[0].delta with escaped CJK,
// emoji, quotes and line breaks, tool-call argument fragments), handed over
// in pieces of random size from 1 to 4,096 bytes (fixed seed).
// BM_ChatSequential: 100 plain chat calls in a row to a loopback service,
// each on a new connection (per_call is the time of one call).

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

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

// Appends `text` as JSON string content, escaping quotes, backslashes and
// control characters; with `ascii_only` every character above U+007F is
// written as \uXXXX (a surrogate pair above U+FFFF), as services built on
// an ASCII-only JSON writer send it.
void append_json_text(std::string& out, std::u32string_view text, bool ascii_only) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape_unit = [&](char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  for (const char32_t c : text) {
    if (c == U'"') {
      out += "\\\"";
    } else if (c == U'\\') {
      out += "\\\\";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (ascii_only) {
      if (c > 0xFFFF) {
        escape_unit(0xD800 + ((c - 0x10000) >> 10));
        escape_unit(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        escape_unit(c);
      }
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// A reply stream as the services send it: every event carries the reply's
// id, object kind, creation time and model; the text comes one to four
// tokens per event, three replies in four with non-ASCII text escaped; every few
// replies the model calls a tool whose arguments arrive in small pieces.
std::string service_event_stream(std::size_t size) {
  std::mt19937 rng(20240611);
  const std::u32string_view tokens[] = {
      U"你好", U"，",   U"我",       U"来",     U"看看",  U"这个",  U"文件",   U"。",    U"\n",
      U"```",  U"cpp",  U"\n",       U"int",    U" main", U"()",    U" {",     U"\n  ",  U"return",
      U" 0;",  U"\n}",  U"\"配置\"", U"路径",   U"是",    U" C:\\", U"Users",  U"\\",    U"文档",
      U"😀",    U"✅",    U"**",       U"重要",   U"**",    U"：",    U" the",   U" file", U" 内容",
      U"\t",   U"中文", U"日本語",   U"한국어", U"…",     U"——",    U"(注意)", U"[1]",   U" ok"};
  const std::u32string_view arguments[] = {
      U"{\"",   U"path", U"\":\"", U"src/", U"模块",  U"/main", U".cpp",  U"\",\"", U"content",
      U"\":\"", U"//",   U" 注释", U"\\n",  U"int",   U" x",    U" = ",   U"1;",    U"\\\"",
      U"引号",  U"\\\"", U"\\n",   U"}\\n", U"\",\"", U"mode",  U"\":\"", U"w",     U"\"}"};
  std::uniform_int_distribution<std::size_t> pick_token(0, std::size(tokens) - 1);
  std::uniform_int_distribution<std::size_t> pick_argument(0, std::size(arguments) - 1);
  std::uniform_int_distribution<int> tokens_per_event(1, 4);

  std::string body;
  body.reserve(size + 4096);
  int reply = 0;
  while (body.size() < size) {
    const std::string head = "data: {\"id\":\"chatcmpl-" + std::to_string(9000000 + reply) +
                             "AbCdEfGhIjKlMnOp\",\"object\":\"chat.completion.chunk\",\"created\":" +
                             std::to_string(1718000000 + reply) +
                             ",\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":\"fp_5f2d3c1b0a\","
                             "\"choices\":[{\"index\":0,\"delta\":{";
    const bool ascii_only = reply % 4 != 3;
    body += head + "\"role\":\"assistant\",\"content\":\"\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    for (int event = 0; event < 200; ++event) {
      std::u32string text;
      for (int t = tokens_per_event(rng); t > 0; --t) text += tokens[pick_token(rng)];
      body += head + "\"content\":\"";
      append_json_text(body, text, ascii_only);
      body += "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
    }
    if (reply % 3 == 0) {
      body += head + "\"tool_calls\":[{\"index\":0,\"id\":\"call_" + std::to_string(reply) +
              "xYz\",\"type\":\"function\",\"function\":{\"name\":\"write_file\",\"arguments\":\"\"}}]},"
              "\"logprobs\":null,\"finish_reason\":null}]}\n\n";
      for (int event = 0; event < 40; ++event) {
        body += head + "\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"";
        append_json_text(body, arguments[pick_argument(rng)], ascii_only);
        body += "\"}}]},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
      }
    }
    body += head + "},\"logprobs\":null,\"finish_reason\":\"stop\"}]}\n\n";
    body +=
        head.substr(0, head.find("\"choices\"")) +
        "\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":240,\"total_tokens\":1440}}\n\n";
    ++reply;
  }
  body += "data: [DONE]\n\n";
  return body;
}

// Where the body is cut: pieces of random size from 1 to 4,096 bytes.
std::vector<std::size_t> random_cuts(std::size_t size) {
  std::mt19937 rng(4096);
  std::uniform_int_distribution<std::size_t> piece(1, 4096);
  std::vector<std::size_t> cuts{0};
  while (cuts.back() < size) cuts.push_back(std::min(size, cuts.back() + piece(rng)));
  return cuts;
}

void BM_SseParseService(benchmark::State& state, std::size_t size) {
  const std::string body = service_event_stream(size);
  const std::vector<std::size_t> cuts = random_cuts(body.size());
  for (auto _ : state) {
    std::size_t pieces = 0;
    llm::ChatStreamReader reader(200, [&](std::string_view) { ++pieces; });
    for (std::size_t i = 1; i < cuts.size(); ++i) {
      if (!reader.feed(std::string_view(body).substr(cuts[i - 1], cuts[i] - cuts[i - 1])))
        state.SkipWithError("stream refused");
    }
    auto reply = reader.finish();
    if (!reply || reply->content.empty() || reply->tool_calls.empty()) state.SkipWithError("no content read");
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// Listed under BM_SseParse beside the friendly inputs.
const auto* const kServiceSmall =
    benchmark::RegisterBenchmark("BM_SseParse/service_1MB", BM_SseParseService, std::size_t{1} << 20)
        -> Unit(benchmark::kMillisecond);
const auto* const kServiceLarge =
    benchmark::RegisterBenchmark("BM_SseParse/service_10MB", BM_SseParseService, std::size_t{10} << 20)
        -> Unit(benchmark::kMillisecond);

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
