// first_use_probe: does one piece of work twice in a fresh process and
// prints how long the first and the second time took, so that what a
// process does only once (thread start-up, the allocator's first growth, a
// library's first-use set-up) is measured and not hidden behind warm
// benchmark iterations.
//
//   first_use_probe session <file>
//     reads the file, then parses it as a session file twice;
//     prints "<first ms> <second ms> <messages>".
//   first_use_probe memory <dim>
//     runs the embedding search of the benchmark's query over memory.db in
//     the base directory ($HOME) twice; prints "<first ms> <second ms> <hits>".

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "memory/memory_search.h"
#include "memory/memory_store.h"
#include "session/session_message.h"
#include "utils/log.h"

namespace {

template <class F>
double timed_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int session(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::size_t count = 0;
  const double first = timed_ms([&] { count = torvik::session::parse_session_file(text).size(); });
  const double second = timed_ms([&] { count = torvik::session::parse_session_file(text).size(); });
  std::printf("%.3f %.3f %zu\n", first, second, count);
  return 0;
}

int memory(std::size_t dim) {
  using namespace torvik::memory;
  // The query of the memory benchmark.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (float& x : v) x = normal(rng);
  const std::vector<float> query = normalize_embedding(std::move(v)).vector;
  const std::string scope = "/bench/project";
  std::size_t hits = 0;
  bool ok = true;
  const auto search = [&] {
    auto found = search_memories_by_embedding(kEmbeddingModel, scope, query, 8, true);
    ok = ok && found.has_value();
    hits = found ? found->size() : 0;
  };
  const double first = timed_ms(search);
  const double second = timed_ms(search);
  if (!ok) return 1;
  std::printf("%.3f %.3f %zu\n", first, second, hits);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  torvik::log::disable_output();
  if (argc == 3 && std::strcmp(argv[1], "session") == 0) return session(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "memory") == 0) return memory(std::stoul(argv[2]));
  std::fprintf(stderr, "usage: first_use_probe session <file> | memory <dim>\n");
  return 2;
}
