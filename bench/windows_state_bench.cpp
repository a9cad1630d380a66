// The desktop part of windows-state, without a display.
//
// BM_CollectDesktopFiles: the desktop folder scan over 10,000 files (mixed
// extensions, some desktop entries, 100 folders), detailed (per-file keys
// and full lists) and not (previews), and the report rendered from it;
// keys and report_KB give the sizes. Aim: under 300 ms with detailed.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tools/windows/desktop_state.h"
#include "tools/windows/windows_state.h"

namespace {

namespace fs = std::filesystem;
using torvik::tools::windows::collect_desktop_files;
using torvik::tools::windows::render_state_report;
using torvik::tools::windows::StateData;
using torvik::tools::windows::StateType;
using torvik::tools::windows::SystemState;

// A folder removed when the benchmark program ends.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A desktop folder of `files` files, made once per process.
const fs::path& desktop_folder(int files) {
  static const TempFolder folder{[files] {
    fs::path dir =
        fs::temp_directory_path() / ("juvo-bench-desktop-" + std::to_string(std::random_device{}()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const char* extensions[] = {".txt", ".pdf", ".PNG", ".desktop", ".docx", ""};
    for (int i = 0; i < files; ++i) {
      std::ofstream(dir / ("file " + std::to_string(i) + extensions[i % 6])) << std::string(i % 97, 'x');
    }
    for (int i = 0; i < 100; ++i) fs::create_directories(dir / ("folder " + std::to_string(i)));
    return dir;
  }()};
  return folder.path;
}

void BM_CollectDesktopFiles(benchmark::State& state) {
  const bool detailed = state.range(0) != 0;
  const fs::path& folder = desktop_folder(10'000);
  std::size_t keys = 0;
  std::size_t report = 0;
  for (auto _ : state) {
    SystemState desktop;
    desktop.state_type = StateType::Desktop;
    collect_desktop_files(folder, detailed, desktop.data);
    std::string text = render_state_report(desktop);
    keys = desktop.data.size();
    report = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["report_KB"] = static_cast<double>(report) / 1024.0;
  state.SetLabel(detailed ? "detailed" : "previews");
}
BENCHMARK(BM_CollectDesktopFiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
