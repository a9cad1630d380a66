#include "global_state/token_ledger.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace torvik::global_state {
namespace {

using Clock = std::chrono::system_clock;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// Owns an open stdio stream; closes it when dropped.
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Writes `text` to `out`. A failed write (a closed standard error) loses the
// line: the report never fails the program, and fmt::print would throw.
void print_to(std::FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

// "%Y%m%d_%H%M%S" of the local time.
std::string file_stamp(Clock::time_point now) {
  return fmt::format("{:%Y%m%d_%H%M%S}", fmt::localtime(Clock::to_time_t(now)));
}

// RFC 3339 local time with its offset; fractional seconds use the fewest of
// 0, 3, 6 or 9 digits that show them exactly.
std::string rfc3339_local(Clock::time_point now) {
  const std::time_t seconds = Clock::to_time_t(now);
  const std::tm local = fmt::localtime(seconds);
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - Clock::from_time_t(seconds)).count();
  if (nanos < 0) nanos = 0;
  std::string fraction;
  if (nanos == 0) {
  } else if (nanos % 1000000 == 0) {
    fraction = fmt::format(".{:03}", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    fraction = fmt::format(".{:06}", nanos / 1000);
  } else {
    fraction = fmt::format(".{:09}", nanos);
  }
  std::string offset = fmt::format("{:%z}", local);  // +hhmm
  if (offset.size() == 5) offset = fmt::format("{}:{}", offset.substr(0, 3), offset.substr(3));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}{}", local, fraction, offset);
}

}  // namespace

void DebugTokenLedger::record(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  if (!enabled()) return;
  prompt_.fetch_add(prompt_tokens);
  completion_.fetch_add(completion_tokens);
  requests_.fetch_add(1);
}

TokenTotals DebugTokenLedger::totals() const {
  return TokenTotals{prompt_.load(), completion_.load(), requests_.load()};
}

std::optional<std::filesystem::path> DebugTokenLedger::write_report(const std::filesystem::path& directory,
                                                                    std::FILE* err) const {
  if (!enabled()) return std::nullopt;
  const TokenTotals t = totals();
  const std::uint64_t total = t.prompt_tokens + t.completion_tokens;
  const std::filesystem::path path =
      directory / fmt::format("debug_tokens_{}.json", file_stamp(Clock::now()));

  nlohmann::json report = {
      {"completion_tokens", t.completion_tokens},
      {"prompt_tokens", t.prompt_tokens},
      {"requests", t.requests},
      {"timestamp", rfc3339_local(Clock::now())},
      {"total_tokens", total},
  };
  std::string content;
  try {
    content = report.dump(2);
  } catch (const nlohmann::json::exception&) {
    content.clear();
  }

  errno = 0;
  FileHandle file(std::fopen(path.c_str(), "wb"));
  bool ok = file != nullptr;
  int error = ok ? 0 : errno;
  if (ok && !content.empty() &&
      std::fwrite(content.data(), 1, content.size(), file.get()) != content.size()) {
    ok = false;
    error = errno;
  }
  // Closed here rather than by the owner, so that a failed final flush counts.
  if (file && std::fclose(file.release()) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    print_to(err, fmt::format("⚠️ Failed to write debug token file: {}\n",
                              error != 0 ? std::strerror(error) : "unknown error"));
    return std::nullopt;
  }
  print_to(err, fmt::format("📊 Debug token usage written to: {} (total: {} tokens across {} requests)\n",
                            path.string(), total, t.requests));
  return path;
}

DebugTokenLedger& debug_token_ledger() {
  static DebugTokenLedger ledger;
  return ledger;
}

bool is_debug_tokens_enabled() { return debug_token_ledger().enabled(); }

void enable_debug_tokens() { debug_token_ledger().enable(); }

void record_token_usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
  debug_token_ledger().record(prompt_tokens, completion_tokens);
}

void write_debug_token_report(const std::filesystem::path& directory) {
  debug_token_ledger().write_report(directory, stderr);
}

}  // namespace torvik::global_state
