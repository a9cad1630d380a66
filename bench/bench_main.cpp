#include <benchmark/benchmark.h>

#include "utils/log.h"

// Log lines would mix into the results on standard output: benchmarks run
// with logging off.
int main(int argc, char** argv) {
  torvik::log::disable_output();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
