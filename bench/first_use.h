#pragma once

// Running first_use_probe from a benchmark: each iteration starts a fresh
// probe process and takes the probe's own measurement of its first run as
// the iteration time (the benchmark must use manual time); the mean of its
// second runs is reported as second_ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench_support {

// Runs `command` (a first_use_probe command line) once per iteration;
// every run must report `expected_count` as the count it prints.
inline void run_first_use_probe(benchmark::State& state, const std::string& command,
                                long long expected_count) {
  double second_ms = 0;
  for (auto _ : state) {
    FILE* probe = popen(command.c_str(), "r");
    double first = 0;
    double second = 0;
    long long count = 0;
    const bool ok = probe != nullptr && std::fscanf(probe, "%lf %lf %lld", &first, &second, &count) == 3;
    if (probe) pclose(probe);
    if (!ok || count != expected_count) {
      state.SkipWithError("probe failed");
      break;
    }
    state.SetIterationTime(first / 1000.0);
    second_ms += second;
  }
  state.counters["second_ms"] =
      second_ms / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

}  // namespace bench_support
