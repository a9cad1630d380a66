// Session file reading and middle truncation at the sizes a long session
// reaches: resuming must stay linear in the file's size.
//
// BM_ParseSessionFileMixed/N: N messages of the mix a real session holds
// (see mixed_session_text), read again and again in this process.
// BM_ParseSessionFileFirst/N: the same file read once by a fresh process
// (first_use_probe), so that nothing done once per process (thread start-up,
// the allocator's first growth, a library's first-use set-up) hides behind
// warm iterations; the iteration time is the probe's own measurement of that
// first parse, second_ms the time of a second parse in the same process.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "first_use.h"
#include "session/session_message.h"
#include "session/truncate.h"

namespace {

using namespace torvik::session;
namespace json = torvik::json;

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

// A session as users produce it: user tasks in Chinese, assistant messages
// with tool calls whose arguments hold code with escapes, long tool results
// (file contents with CJK comments, quotes, backslashes, tabs and line
// breaks) with a short display text, thoughts and final answers in Markdown.
// `messages` lines, the same mix at every size.
std::string mixed_session_text(int messages) {
  std::mt19937 rng(1701);
  const std::string code_lines[] = {
      "#include \"config/paths.h\"\n",
      "// 读取配置文件，失败时返回默认值\n",
      "static const char* kPath = \"C:\\\\Users\\\\用户\\\\AppData\\\\Local\\\\juvo\";\n",
      "\tif (value == nullptr) { return \"未设置\"; }\n",
      "    let s = format!(\"{}: {}\", key, \"值\");\n",
      "def 处理(数据):\n    return [x for x in 数据 if x != '']\n",
      "{\"name\": \"项目\", \"version\": \"1.0\", \"tags\": [\"a\", \"b\"]}\n",
      "    printf(\"%s\\n\", path);  /* 打印路径 */\n",
      "错误：无法打开文件 “报告.docx”，请检查权限。\n",
      "| 列 | 值 |\n|---|---|\n| 名称 | 测试 😀 |\n",
  };
  const std::string sentences[] = {
      "请帮我把 config.toml 里的 api_key 改成新值，然后重新运行测试。",
      "我已经读取了文件，下面是修改方案：",
      "好的，我来看看 \"src/main.cpp\" 这个文件。",
      "## 总结\n\n1. 修改了 `读取配置` 函数\n2. 增加了测试\n",
      "The build failed with \"undefined reference\"; 我会检查链接顺序。",
      "完成 ✅ 所有测试通过。\n",
  };
  std::uniform_int_distribution<std::size_t> pick_code(0, std::size(code_lines) - 1);
  std::uniform_int_distribution<std::size_t> pick_sentence(0, std::size(sentences) - 1);
  std::uniform_int_distribution<int> result_lines(20, 1500);
  const auto prose = [&](int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += sentences[pick_sentence(rng)];
    return text;
  };
  const auto code = [&](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += code_lines[pick_code(rng)];
    return text;
  };

  std::string out;
  std::int64_t ms = 1'700'000'000'000LL;
  for (int i = 0; i < messages; ++i) {
    HistoryMessage m;
    m.timestamp = Timestamp(std::chrono::milliseconds(ms += 1234));
    switch (i % 5) {
      case 0:
        m.role = "user";
        m.content = prose(2);
        m.importance = MessageImportance::High;
        break;
      case 1:
        m.role = "assistant_thought";
        m.content = prose(1);
        break;
      case 2: {
        m.role = "assistant";
        m.content = prose(1);
        m.importance = MessageImportance::High;
        const std::string id = "call_" + std::to_string(i);
        m.tool_calls = std::vector<HistoryToolCall>{
            {id, "function", {"write_file", json::Json{{"path", "src/模块/main.cpp"}, {"content", code(8)}}}},
            {id + "b", "function", {"read_file", json::Json{{"path", "docs/说明.md"}, {"limit", 200}}}}};
        break;
      }
      case 3:
        m.role = "tool_result";
        m.content = code(result_lines(rng));
        m.display_content = "读取 src/main.cpp (" + std::to_string(m.content.size()) + " 字节)";
        m.tool_call_id = "call_" + std::to_string(i - 1);
        m.success = i % 7 != 0;
        m.importance = MessageImportance::Medium;
        break;
      default:
        m.role = "assistant_final";
        m.content = prose(6) + code(10);
        m.importance = MessageImportance::High;
        break;
    }
    m.token_count = estimate_tokens(m.content);
    out += message_line(m);
  }
  return out;
}

const std::string& mixed_session(int messages) {
  static std::map<int, std::string> texts;
  auto& text = texts[messages];
  if (text.empty()) text = mixed_session_text(messages);
  return text;
}

void BM_ParseSessionFileMixed(benchmark::State& state) {
  const std::string& text = mixed_session(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto messages = parse_session_file(text);
    benchmark::DoNotOptimize(messages.data());
    if (messages.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("wrong message count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseSessionFileMixed)->Arg(700)->Arg(7000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mixed session written to a file that lives as long as the process.
class SessionFile {
 public:
  explicit SessionFile(int messages)
      : path_(std::filesystem::temp_directory_path() /
              ("juvo-session-bench-" + std::to_string(messages) + "-" +
               std::to_string(std::random_device{}()) + ".jsonl")) {
    std::ofstream(path_, std::ios::binary) << mixed_session(messages);
  }
  ~SessionFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_ParseSessionFileFirst(benchmark::State& state) {
  static std::map<int, std::unique_ptr<SessionFile>> files;
  const int messages = static_cast<int>(state.range(0));
  auto& file = files[messages];
  if (!file) file = std::make_unique<SessionFile>(messages);
  const std::string command = std::string(FIRST_USE_PROBE) + " session '" + file->path().string() + "'";
  bench_support::run_first_use_probe(state, command, messages);
  const auto size = static_cast<std::int64_t>(mixed_session(messages).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_ParseSessionFileFirst)
    ->Arg(700)
    ->Arg(7000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
