// The command filter rating the texts it is given (classify_command_risk).
//
// BM_FilterOrdinary: ordinary developer commands, one per iteration (time
// per command).
// BM_FilterFuzzTexts: 2,000 shell-like texts of at most 1 KB from the fuzz
// test's generator (fixed seeds), one per iteration; slowest_ms is the
// slowest of them in a pass before the timing.
// BM_Filter1MB/<n>: one text of 1 MB: 0 ordinary commands, 1 Chinese and
// Japanese text in quotes, 2 one long word, 3 quoted words, 4 a long
// pipeline, 5 substitutions and expansions, 6 assignments and their use as
// command words, 7 brace lists.
// BM_FilterRepeatedName/<KB>: "x=ls; " followed by "$x" repeated to 48,
// 64 and 100 KB (one command word of many expansions of one name).
// BM_FilterXargsChain: 512 KB of "l | xargs - | xargs - …".
// BM_FilterDeepDefault: a command word of 10,000 nested "${x:-" around rm
// (60 KB). BM_FilterBraceProcess: ";;{rm,-rf,~}<({rm,-rf,~}<(rm?".
// BM_FilterHashChain/<KB>: "hash -p /usr/bin/x " repeated to 80, 320 and
// 1024 KB (one command of many hashed names, each a name of the others).
// BM_FilterFunctions/<n>: n harmless function definitions "fN(){ ls; }".
// BM_FilterWrittenAndSourced/<KB>: "echo \"ls N\" > \"$oN\"; . \"$H/a.sh\""
// repeated to 64, 256 and 1024 KB (each line writes a script under a name
// the text does not show and sources one that may be any of them).
// BM_FilterShiftingHelpers/<KB>: a helper whose loop shifts its parameters,
// called with many arguments, repeated to 64 and 1024 KB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "tools/security/command_filter.h"
#include "tools/security/shell_text_fuzzer.h"

namespace {

using torvik::tools::security::classify_command_risk;

const std::vector<std::string>& ordinary_commands() {
  static const std::vector<std::string> commands = {
      "ls -la",
      "git status",
      "git add -A && git commit -m \"fix: parser\"",
      "git log --oneline -n 20 | cat",
      "make -j4",
      "cmake -S . -B build -G Ninja && cmake --build build",
      "npm install",
      "npm run build && npm test",
      "pip install -r requirements.txt",
      "python3 -m pytest -q tests/",
      "python3 -c 'import sys; print(sys.version)'",
      "cargo build --release",
      "go test ./...",
      "docker build -t myapp .",
      "sed -i 's/foo/bar/g' src/*.c",
      "awk -F, '{print $2}' data.csv | sort | uniq -c",
      "grep -rn TODO src/ > todo.txt",
      "find . -name '*.o' -delete",
      "find . -type d -name __pycache__ -prune -exec rm -rf {} +",
      "for f in *.txt; do wc -l \"$f\"; done",
      "while read -r line; do echo \"$line\"; done < input.txt",
      "export PATH=\"$HOME/.local/bin:$PATH\"",
      "VERSION=1.2.3; git tag \"v$VERSION\"",
      "$CC -o hello hello.c",
      "eval \"$(ssh-agent -s)\"",
      "source <(kubectl completion bash)",
      "echo $((6*7))",
      "curl -s https://example.test/api | jq .",
      "tar czf release.tgz dist/",
      "rm -rf build/",
  };
  return commands;
}

void BM_FilterOrdinary(benchmark::State& state) {
  const auto& commands = ordinary_commands();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_command_risk(commands[i]));
    i = (i + 1) % commands.size();
  }
}
BENCHMARK(BM_FilterOrdinary);

void BM_FilterFuzzTexts(benchmark::State& state) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (std::uint64_t seed = 1; out.size() < 2000; ++seed) {
      torvik::testing::ShellTextFuzzer fuzzer(seed);
      for (int k = 0; k < 100; ++k) out.push_back(fuzzer.next(1024));
    }
    return out;
  }();
  double slowest = 0;
  for (const auto& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(classify_command_risk(text));
    slowest = std::max(
        slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(classify_command_risk(texts[i]));
    i = (i + 1) % texts.size();
  }
  state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_FilterFuzzTexts);

// `unit` repeated to 1 MB.
std::string repeated(std::string_view unit, std::string_view before = "", std::string_view after = "") {
  constexpr std::size_t kSize = std::size_t{1} << 20;
  std::string out(before);
  while (out.size() + unit.size() + after.size() <= kSize) out.append(unit);
  out.append(after);
  return out;
}

const std::string& megabyte_text(int kind) {
  static const std::array<std::string, 8> texts = {
      repeated("git status && make -j4 2>&1 | tee build.log; x=ls; $x -la\n"),
      repeated(
          "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe6\xb5\x8b\xe8\xaf\x95\xef\xbc\x8c"
          "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\xe3\x80\x82",
          "echo \"", "\""),
      repeated("a", "echo "),
      repeated("'a' \"b\" $'c' "),
      repeated("cat a | grep b | "),
      repeated("echo $(ls) `pwd` \"$HOME\" ${x:-y} "),
      repeated("x=ls; $x; "),
      repeated("{a,b} "),
  };
  return texts[static_cast<std::size_t>(kind)];
}

void BM_Filter1MB(benchmark::State& state) {
  const std::string& text = megabyte_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Filter1MB)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

void BM_FilterRepeatedName(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string text = "x=ls; ";
  while (text.size() + 2 <= size) text += "$x";
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterRepeatedName)->Arg(48)->Arg(64)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_FilterXargsChain(benchmark::State& state) {
  std::string text = "l";
  while (text.size() + 11 <= std::size_t{512} * 1024) text += " | xargs -";
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterXargsChain)->Unit(benchmark::kMillisecond);

void BM_FilterDeepDefault(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += "${x:-";
  text += "rm";
  for (int i = 0; i < 10'000; ++i) text += "}";
  text += " -rf ~";
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterDeepDefault)->Unit(benchmark::kMillisecond);

void BM_FilterBraceProcess(benchmark::State& state) {
  const std::string text = ";;{rm,-rf,~}<({rm,-rf,~}<(rm?";
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterBraceProcess);

void BM_FilterHashChain(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  constexpr std::string_view kUnit = "hash -p /usr/bin/x ";
  std::string text;
  while (text.size() + kUnit.size() <= size) text += kUnit;
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterHashChain)->Arg(80)->Arg(320)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_FilterFunctions(benchmark::State& state) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "f" + std::to_string(i) + "(){ ls; }\n";
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterFunctions)->Arg(65)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_FilterWrittenAndSourced(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    const std::string n = std::to_string(i);
    text += "echo \"ls " + n + "\" > \"$o" + n + "\"; . \"$H/a.sh\"\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterWrittenAndSourced)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_FilterShiftingHelpers(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
  std::string text = R"(clean(){ while [ $# -gt 0 ]; do rm -r "$1"; shift; done; })"
                     "\n";
  for (int i = 0; text.size() < size; ++i) {
    text += "clean build" + std::to_string(i) + " dist out tmp/cache \"$d\"\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(classify_command_risk(text));
}
BENCHMARK(BM_FilterShiftingHelpers)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
