// Session file reading and middle truncation at the sizes a long session
// reaches: resuming must stay linear in the file's size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "session/session_message.h"
#include "session/truncate.h"

namespace {

using namespace torvik::session;

// 100,000 lines of about 500 bytes each (about 50 MB), mixed roles and
// some tool calls, as a long session's file holds them.
const std::string& session_file_text() {
  static const std::string text = [] {
    std::string out;
    out.reserve(52'000'000);
    const std::string body =
        std::string(200, 'x') + " 中文内容 \"quoted\" \\ and a line\nbreak " + std::string(100, 'y');
    for (int i = 0; i < 100'000; ++i) {
      HistoryMessage m;
      m.role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool_result");
      m.content = body;
      m.timestamp = Timestamp(std::chrono::milliseconds(1'700'000'000'000LL + i));
      m.token_count = estimate_tokens(body);
      m.importance = MessageImportance::Medium;
      if (i % 3 == 1) {
        m.tool_calls =
            std::vector<HistoryToolCall>{{"call_" + std::to_string(i),
                                          "function",
                                          {"read_file", torvik::json::Json{{"path", "src/main.cpp"}}}}};
      }
      if (i % 3 == 2) {
        m.tool_call_id = "call_" + std::to_string(i - 1);
        m.success = true;
      }
      out += message_line(m);
    }
    return out;
  }();
  return text;
}

void BM_ParseSessionFile(benchmark::State& state) {
  const std::string& text = session_file_text();
  for (auto _ : state) {
    auto messages = parse_session_file(text);
    benchmark::DoNotOptimize(messages.data());
    if (messages.size() != 100'000) state.SkipWithError("wrong message count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
// A large file is read by several threads: the rate is taken over the
// elapsed time, not over the calling thread's processor time.
BENCHMARK(BM_ParseSessionFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 1: lines of 80 bytes; arg 0: no line feed at all.
void BM_TruncateMiddle(benchmark::State& state) {
  const bool with_line_feeds = state.range(0) == 1;
  std::string text(100'000'000, 'a');
  if (with_line_feeds) {
    for (std::size_t i = 79; i < text.size(); i += 80) text[i] = '\n';
  }
  for (auto _ : state) {
    auto cut = truncate_middle(text, 64'000);
    benchmark::DoNotOptimize(cut.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TruncateMiddle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
