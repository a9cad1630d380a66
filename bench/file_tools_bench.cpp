// The file tools on large inputs, in a temporary folder made once per run.
// Every benchmark runs at two sizes ten times apart, so that cost that grows
// faster than the input shows.
//
// BM_FindContent/<files>: find's content search (max_depth -1) over a
// generated tree of 5,000 or 50,000 small text files for a pattern no file
// holds, so the whole tree is scanned (files/s, by the clock: the search
// runs on several threads). BM_FindContentRipgrep/<files>: ripgrep (rg) on
// the same tree for the same pattern, case-insensitive as find's default,
// with as many threads as find searches on; skipped when rg is not
// installed.
// BM_ReadFirstLines/<text>/<MB>: read_file_by_lines for lines 1-10 of a
// file of 102 MB and of 1 GB, of mostly ASCII text (text 0: English words
// with a few Chinese ones in every line) or of mostly Chinese text (text 1:
// CJK characters and punctuation with some emoji, ASCII words and
// numbers). The whole file is still read (the encoding is detected over all
// of it and the lines counted), but its peak memory must not grow with the
// file's size: peak_rss_MB (the process's high-water mark after the run)
// must be the same for both sizes. Run it alone for that figure:
//   scripts/bench --benchmark_filter=BM_ReadFirstLines
// BM_MultiEditReplaceAll/<MB>: multi_edit with one replace_all edit on files
// of 5 and 50 MB with an occurrence in every line; bytes/s must stay level
// (linear cost).
// BM_WriteInCrowdedFolder/<entries>: write_file (atomic) of a small file in a
// folder of 10,000 and of 100,000 other entries; the time per write must not
// grow with the folder (a write must not list the folder each time).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"
#include "tools/file/find_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/read_file_tools.h"
#include "tools/file/write_file_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace torvik;

// A temporary folder removed when the program ends.
class BenchFolder {
 public:
  BenchFolder() {
    std::random_device seed;
    root_ = fs::temp_directory_path() / fmt::format("juvo-file-tools-bench-{}", seed());
    fs::create_directories(root_);
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

BenchFolder& folder() {
  static BenchFolder instance;
  return instance;
}

// The process's peak resident memory in MB (0 where /proc is missing).
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

std::string text_line(std::size_t i) {
  return fmt::format("line {} of generated text: lorem ipsum dolor sit amet, 第{}行 内容 alpha\n", i, i);
}

// Lines of mostly Chinese text: runs of CJK characters broken by Chinese
// punctuation, with now and then an emoji, an ASCII word or a number. The
// same seed gives the same text.
class ChineseText {
 public:
  std::string line() {
    std::string out;
    const int pieces = pick(2, 8);
    for (int p = 0; p < pieces; ++p) {
      const int roll = pick(0, 99);
      if (roll < 4) {
        append_code_point(0x1F600 + static_cast<char32_t>(pick(0, 79)), out);  // an emoji
      } else if (roll < 12) {
        out += kWords[static_cast<std::size_t>(pick(0, static_cast<int>(kWords.size()) - 1))];
      } else if (roll < 16) {
        out += std::to_string(pick(0, 99999));
      } else {
        for (int n = pick(3, 14); n > 0; --n)
          append_code_point(0x4E00 + static_cast<char32_t>(pick(0, 20901)), out);
      }
      out += p + 1 < pieces ? "，" : "。";
    }
    out += "\n";
    return out;
  }

 private:
  static constexpr std::array<std::string_view, 6> kWords = {" juvo ",         " API ",   " OK ",
                                                             " src/main.cpp ", " error ", " Windows "};

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  static void append_code_point(char32_t cp, std::string& out) {
    if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::mt19937 random_{20240501};
};

// Writes about `bytes` bytes of text lines to `path`, a piece at a time:
// ASCII text (text_line), or Chinese text, whose first megabyte of lines is
// written again and again to make a large file quickly.
void write_text_file(const fs::path& path, std::size_t bytes, bool chinese = false) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece;
  std::size_t written = 0;
  if (chinese) {
    ChineseText text;
    std::string pool;
    while (pool.size() < (1u << 20)) pool += text.line();
    while (written < bytes) {
      std::size_t n = std::min(pool.size(), bytes - written);
      // Whole lines only: the last piece ends at a line end.
      if (n < pool.size()) n = pool.rfind('\n', n - 1) + 1;
      out.write(pool.data(), static_cast<std::streamsize>(n));
      written += n;
      if (n == 0) break;
    }
    return;
  }
  for (std::size_t i = 0; written < bytes; ++i) {
    piece += text_line(i);
    if (piece.size() >= (64 << 10)) {
      out << piece;
      written += piece.size();
      piece.clear();
    }
  }
  out << piece;
}

// A tree of `files` small text files (a multiple of 1,000): 10 folders of
// 100 files in each of files / 1,000 folders.
const fs::path& find_tree(std::size_t files) {
  static std::map<std::size_t, fs::path> trees;
  auto found = trees.find(files);
  if (found != trees.end()) return found->second;
  fs::path root = folder().root() / fmt::format("tree-{}", files);
  std::size_t n = 0;
  for (std::size_t a = 0; a < files / 1000; ++a) {
    for (int b = 0; b < 10; ++b) {
      fs::path dir = root / fmt::format("d{}", a) / fmt::format("s{}", b);
      fs::create_directories(dir);
      for (int c = 0; c < 100; ++c, ++n) {
        std::ofstream out(dir / fmt::format("f{}.txt", c), std::ios::binary);
        for (std::size_t line = 0; line < 20; ++line) out << text_line(n * 20 + line);
      }
    }
  }
  return trees.emplace(files, root).first->second;
}

constexpr std::string_view kAbsentPattern = "zebra_quokka_[0-9]+";

// CPU time used so far, in milliseconds: by this process (all its threads)
// or by its children that have ended.
double cpu_ms(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The threads find's content search reads files on.
unsigned search_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

void BM_FindContent(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const fs::path& tree = find_tree(files);
  auto tool = tools::file::create_find_tool(tree.string());
  json::Json params = {{"pattern", kAbsentPattern}, {"type", "content"}, {"max_depth", -1}};
  const std::string whole = fmt::format("scanned {} files", files);
  const double cpu_before = cpu_ms(RUSAGE_SELF);
  for (auto _ : state) {
    auto result = tool->execute(params, {});
    if (!result || !result->success || result->content.find(whole) == std::string::npos) {
      state.SkipWithError("the search did not scan the whole tree");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files));
  state.counters["threads"] = search_threads();
  state.counters["cpu_ms"] = (cpu_ms(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindContent)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindContentRipgrep(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const fs::path& tree = find_tree(files);
  platform::SpawnOptions options;
  options.program = "rg";
  options.args = {"--no-config", "-j", std::to_string(search_threads()),
                  "-i",          "-e", std::string(kAbsentPattern),
                  tree.string()};
  options.stdin_mode = platform::StdioMode::Null;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  const double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  for (auto _ : state) {
    auto child = platform::ChildProcess::spawn(options);
    if (!child) {
      state.SkipWithError("rg is not installed; scripts/install-deps installs it");
      break;
    }
    auto ended = child->wait(std::chrono::steady_clock::now() + std::chrono::minutes(2));
    // rg exits with 1 when nothing matched.
    if (!ended || ended->kind != platform::WaitResult::Kind::Exited ||
        ended->status.code_or_minus_one() != 1) {
      state.SkipWithError("rg did not end as a search without a match does");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files));
  state.counters["threads"] = search_threads();
  state.counters["cpu_ms"] = (cpu_ms(RUSAGE_CHILDREN) - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FindContentRipgrep)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFirstLines(benchmark::State& state) {
  const bool chinese = state.range(0) == 1;
  const std::size_t megabytes = static_cast<std::size_t>(state.range(1));
  fs::path file = folder().root() / fmt::format("read-{}-{}mb.txt", chinese ? "chinese" : "ascii", megabytes);
  if (!fs::exists(file)) write_text_file(file, megabytes << 20, chinese);
  auto tool = tools::file::create_read_file_by_lines_tool(folder().root().string());
  json::Json params = {{"path", file.filename().string()}, {"start_line", 1}, {"end_line", 10}};
  for (auto _ : state) {
    auto result = tool->execute(params, {});
    if (!result || !result->success) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ReadFirstLines)
    ->ArgNames({"text", "MB"})
    ->Args({0, 102})
    ->Args({0, 1024})
    ->Args({1, 102})
    ->Args({1, 1024})
    ->Unit(benchmark::kMillisecond);

void BM_MultiEditReplaceAll(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  fs::path file = folder().root() / fmt::format("edit-{}mb.txt", megabytes);
  write_text_file(file, megabytes << 20);
  auto tool = tools::file::create_multi_edit_tool(folder().root().string());
  // Alternate between the two words so every run edits a file of the same size.
  const json::Json forward = {
      {"file_path", file.filename().string()},
      {"edits", {{{"old_string", "alpha"}, {"new_string", "gamma"}, {"replace_all", true}}}}};
  const json::Json back = {
      {"file_path", file.filename().string()},
      {"edits", {{{"old_string", "gamma"}, {"new_string", "alpha"}, {"replace_all", true}}}}};
  bool flip = false;
  for (auto _ : state) {
    auto result = tool->execute(flip ? back : forward, {});
    flip = !flip;
    if (!result || !result->success) {
      state.SkipWithError("edit failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
}
BENCHMARK(BM_MultiEditReplaceAll)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_WriteInCrowdedFolder(benchmark::State& state) {
  const auto entries = static_cast<std::size_t>(state.range(0));
  fs::path crowded = folder().root() / fmt::format("crowded-{}", entries);
  fs::create_directories(crowded);
  for (std::size_t i = 0; i < entries; ++i) std::ofstream(crowded / fmt::format("entry-{:06}.txt", i));
  auto tool = tools::file::create_write_file_tool(crowded.string());
  const json::Json params = {{"path", "written.txt"}, {"content", "a small file\n"}};
  for (auto _ : state) {
    auto result = tool->execute(params, {});
    if (!result || !result->success) {
      state.SkipWithError("write failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_WriteInCrowdedFolder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
