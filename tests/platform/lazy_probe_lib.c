// A small shared library that the lazy-load tests call through import stubs:
// functions with arguments on the stack, in vector registers and variadic.
#include <stdarg.h>

long lazy_probe_sum8(long a, long b, long c, long d, long e, long f, long g, long h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

double lazy_probe_mix(double x, int n, double y, float z) { return x * n + y - z; }

// Sums `count` doubles passed after it.
double lazy_probe_vsum(int count, ...) {
  va_list args;
  va_start(args, count);
  double total = 0;
  for (int i = 0; i < count; ++i) total += va_arg(args, double);
  va_end(args);
  return total;
}

const char* lazy_probe_name(void) { return "lazy probe"; }
