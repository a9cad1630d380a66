#pragma once

// The debug token ledger: with --debug-tokens, the token counts reported by
// the chat-completion service are added up and written to a JSON report at
// the end of the run. Without it, recording costs one flag test. Every
// function here is thread-safe.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

namespace torvik::global_state {

struct TokenTotals {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t requests = 0;
};

// One ledger: a switch (off at start, never cleared) and three counters. The
// process has one (below); tests may make their own.
class DebugTokenLedger {
 public:
  bool enabled() const { return enabled_.load(); }
  void enable() { enabled_.store(true); }

  // When enabled, adds the counts and one request; otherwise does nothing.
  // Each counter is one atomic addition; the three are not one unit.
  void record(std::uint32_t prompt_tokens, std::uint32_t completion_tokens);

  TokenTotals totals() const;

  // When enabled, writes "debug_tokens_<YYYYmmdd_HHMMSS>.json" (local time)
  // into `directory`, creating or truncating it, and prints where it went
  // (or why it failed) on `err`. Returns the path written, nullopt when
  // disabled or on failure. Never fails the program.
  std::optional<std::filesystem::path> write_report(const std::filesystem::path& directory,
                                                    std::FILE* err) const;

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> prompt_{0};
  std::atomic<std::uint64_t> completion_{0};
  std::atomic<std::uint64_t> requests_{0};
};

// The process-wide ledger.
DebugTokenLedger& debug_token_ledger();

// Shorthands on the process-wide ledger.
bool is_debug_tokens_enabled();
// Called by the console front ends' logging set-up for --debug-tokens.
void enable_debug_tokens();
void record_token_usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens);
// Writes the report into `directory` and names it on standard error.
void write_debug_token_report(const std::filesystem::path& directory);

}  // namespace torvik::global_state
