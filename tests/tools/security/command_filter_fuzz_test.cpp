// Fuzzing of the command filter: shell-like texts from fixed seeds, made of
// tokens or mutated from a corpus, each rated with no crash and in under a
// second. JUVO_FUZZ_SECONDS sets how long the run goes on (20 s unless
// set), JUVO_FUZZ_TEXT_SECONDS the limit for one text (for a build with
// sanitizers, which run many times slower); a crash prints the text being
// rated.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tools/security/command_filter.h"
#include "tools/security/shell_text_fuzzer.h"

namespace torvik::tools::security {
namespace {

using Clock = std::chrono::steady_clock;

// The text being rated, for the crash report.
std::string current_text;

void report_crash(int signal_number) {
  constexpr char kHeader[] = "\ncommand filter crashed on this text (between the lines):\n-----\n";
  (void)!write(STDERR_FILENO, kHeader, sizeof kHeader - 1);
  (void)!write(STDERR_FILENO, current_text.data(), current_text.size());
  constexpr char kFooter[] = "\n-----\n";
  (void)!write(STDERR_FILENO, kFooter, sizeof kFooter - 1);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The text with its control characters escaped, for a failure message.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::chrono::seconds seconds_from(const char* variable, int fallback) {
  const char* set = std::getenv(variable);
  int seconds = set ? std::atoi(set) : fallback;
  return std::chrono::seconds(seconds > 0 ? seconds : fallback);
}

TEST(CommandFilterFuzz, RatesShellLikeTextsWithoutCrashingOrStalling) {
  for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(s, report_crash);
  const auto stop = Clock::now() + seconds_from("JUVO_FUZZ_SECONDS", 20);
  const auto limit = seconds_from("JUVO_FUZZ_TEXT_SECONDS", 1);
  std::size_t rated = 0;
  Clock::duration slowest{};
  // Fixed seeds one after another, so that a run repeats the texts of the
  // one before and goes further when it has the time.
  for (std::uint64_t seed = 1; Clock::now() < stop; ++seed) {
    testing::ShellTextFuzzer fuzzer(seed);
    for (int i = 0; i < 1000 && Clock::now() < stop; ++i) {
      // Mostly short texts; now and then up to 64 KB.
      current_text = fuzzer.next(i % 50 == 0 ? 64 * 1024 : 1024);
      const auto start = Clock::now();
      const RiskLevel level = classify_command_risk(current_text);
      const auto took = Clock::now() - start;
      ASSERT_LE(level, kRiskCritical);
      ASSERT_LT(took, limit) << "seed " << seed << ", text " << i << ": " << printable(current_text);
      slowest = std::max(slowest, took);
      ++rated;
    }
  }
  std::printf("rated %zu texts, the slowest in %.1f ms\n", rated,
              std::chrono::duration<double, std::milli>(slowest).count());
}

}  // namespace
}  // namespace torvik::tools::security
