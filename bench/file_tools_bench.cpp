// The file tools on large inputs, in a temporary folder made once per run.
//
// BM_FindContent: find's content search (max_depth -1) over a generated tree
// of 50,000 small text files for a pattern no file holds, so the whole tree
// is scanned (files/s, by the clock: the search runs on several threads).
// BM_ReadFirstLines/<MB>: read_file_by_lines for lines 1-10 of a file of 64 MB
// and of 1 GB. The whole file is still read (the encoding is detected over
// all of it and the lines counted), but its peak memory must not grow with
// the file's size: peak_rss_MB (the process's high-water mark after the
// run) must be the same for both sizes. Run it alone for that figure:
//   scripts/bench --benchmark_filter=BM_ReadFirstLines
// BM_MultiEditReplaceAll/<MB>: multi_edit with one replace_all edit on files
// of 10 and 50 MB with an occurrence in every line; bytes/s must stay level
// (linear cost).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "tools/file/find_tool.h"
#include "tools/file/multi_edit_tool.h"
#include "tools/file/read_file_tools.h"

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

// Writes about `bytes` bytes of text lines to `path`, a piece at a time.
void write_text_file(const fs::path& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece;
  std::size_t written = 0;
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

const fs::path& find_tree() {
  static const fs::path tree = [] {
    fs::path root = folder().root() / "tree";
    std::size_t n = 0;
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 10; ++b) {
        fs::path dir = root / fmt::format("d{}", a) / fmt::format("s{}", b);
        fs::create_directories(dir);
        for (int c = 0; c < 100; ++c, ++n) {
          std::ofstream out(dir / fmt::format("f{}.txt", c), std::ios::binary);
          for (std::size_t line = 0; line < 20; ++line) out << text_line(n * 20 + line);
        }
      }
    }
    return root;
  }();
  return tree;
}

void BM_FindContent(benchmark::State& state) {
  const fs::path& tree = find_tree();
  auto tool = tools::file::create_find_tool(tree.string());
  json::Json params = {{"pattern", "zebra_quokka_[0-9]+"}, {"type", "content"}, {"max_depth", -1}};
  for (auto _ : state) {
    auto result = tool->execute(params, {});
    if (!result || !result->success || result->content.find("scanned 50000 files") == std::string::npos) {
      state.SkipWithError("the search did not scan the whole tree");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * 50000);
}
BENCHMARK(BM_FindContent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadFirstLines(benchmark::State& state) {
  const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
  fs::path file = folder().root() / fmt::format("read-{}mb.txt", megabytes);
  if (!fs::exists(file)) write_text_file(file, megabytes << 20);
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
BENCHMARK(BM_ReadFirstLines)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_MultiEditReplaceAll)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
