// Calls the probe library through lazy import stubs and prints what came
// back. Prints whether the library was mapped before the first call and after
// it, read from /proc/self/maps.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern "C" {
long lazy_probe_sum8(long a, long b, long c, long d, long e, long f, long g, long h);
double lazy_probe_mix(double x, int n, double y, float z);
double lazy_probe_vsum(int count, ...);
const char* lazy_probe_name(void);
}

namespace {

bool probe_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  return text.find("libjuvo_lazy_probe.so") != std::string::npos;
}

}  // namespace

int main() {
  bool before = probe_mapped();
  // The first calls race from several threads.
  std::vector<long> sums(8);
  {
    std::vector<std::jthread> threads;
    for (long i = 0; i < 8; ++i)
      threads.emplace_back(
          [&sums, i] { sums[static_cast<std::size_t>(i)] = lazy_probe_sum8(i, 1, 1, 1, 1, 1, 1, 1); });
  }
  bool after = probe_mapped();
  std::printf("mapped before=%d after=%d\n", before ? 1 : 0, after ? 1 : 0);
  for (long s : sums) std::printf("%ld ", s);
  std::printf("\nmix=%.2f vsum=%.2f name=%s\n", lazy_probe_mix(1.5, 4, 0.25, 0.5f),
              lazy_probe_vsum(3, 1.25, 2.5, 4.0), lazy_probe_name());
  return 0;
}
