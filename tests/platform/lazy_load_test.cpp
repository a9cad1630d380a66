// Libraries behind lazy import stubs: loaded on the first call, arguments
// passed through intact, a missing library reported by name, and juvo's start
// loading none of them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

using torvik::platform::ChildProcess;
using torvik::platform::SpawnOptions;
using torvik::platform::StdioMode;

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with only `environment`, reading both output streams.
RunResult run_program(const std::string& program, std::vector<std::string> args,
                      std::vector<std::string> environment) {
  SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.environment = std::move(environment);
  options.stdin_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value());
  RunResult result;
  if (!child) return result;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::thread err_reader([&] { (void)err->read_to_end(result.err); });
  EXPECT_TRUE(out->read_to_end(result.out).has_value());
  err_reader.join();
  auto waited = child->wait();
  EXPECT_TRUE(waited.has_value());
  if (waited) result.code = waited->status.code_or_minus_one();
  return result;
}

TEST(LazyLoad, FirstCallLoadsTheLibraryAndPassesArgumentsThrough) {
  RunResult r = run_program(LAZY_PROBE_CLIENT, {}, {"LD_LIBRARY_PATH=" LAZY_PROBE_DIR});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "mapped before=0 after=1\n"
            "35 36 37 38 39 40 41 42 \n"
            "mix=5.75 vsum=7.75 name=lazy probe\n");
}

TEST(LazyLoad, MissingLibraryEndsTheProgramNamingIt) {
  RunResult r = run_program(LAZY_PROBE_CLIENT, {}, {"LD_LIBRARY_PATH=/nonexistent"});
  EXPECT_EQ(r.code, 127);
  EXPECT_NE(r.err.find("error while loading shared libraries: libjuvo_lazy_probe.so"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("mapped"), std::string::npos);
}

TEST(LazyLoad, JuvoStartsWithoutTheLazyLibraries) {
  // The dynamic loader lists what it maps at start and stops.
  RunResult r = run_program(JUVO_BINARY, {"--help"}, {"LD_TRACE_LOADED_OBJECTS=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  std::istringstream names(JUVO_LAZY_NAMES);
  for (std::string name; std::getline(names, name, ',');)
    EXPECT_EQ(r.out.find("lib" + name + ".so"), std::string::npos) << name << " is loaded at start:\n"
                                                                   << r.out;
}

}  // namespace
