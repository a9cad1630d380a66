#include "global_state/token_ledger.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace torvik::global_state {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A temporary stream standing in for standard error.
class ErrStream {
 public:
  ErrStream() : file_(std::tmpfile()) {}
  std::FILE* get() const { return file_.get(); }
  std::string text() const {
    std::fflush(file_.get());
    std::rewind(file_.get());
    std::string out;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_.get())) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::unique_ptr<std::FILE, FileCloser> file_;
};

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

TEST(TokenLedger, DisabledLedgerCountsAndWritesNothing) {
  testing::TempHome home;
  DebugTokenLedger ledger;
  ledger.record(10, 5);
  ErrStream err;
  EXPECT_FALSE(ledger.write_report(home.work(), err.get()).has_value());
  EXPECT_EQ(ledger.totals().requests, 0u);
  EXPECT_TRUE(files_in(home.work()).empty());
  EXPECT_EQ(err.text(), "");
}

TEST(TokenLedger, ReportFileNameContentAndLine) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> usages;
    std::uint64_t prompt, completion, requests;
  };
  const std::vector<Case> cases = {
      {"no usage", {}, 0, 0, 0},
      {"two replies", {{10, 5}, {7, 3}}, 17, 8, 2},
      {"large counts do not wrap",
       {{4000000000u, 4000000000u}, {4000000000u, 1}},
       8000000000u,
       4000000001u,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    DebugTokenLedger ledger;
    ledger.enable();
    for (auto [p, comp] : c.usages) ledger.record(p, comp);

    ErrStream err;
    auto written = ledger.write_report(home.work(), err.get());
    ASSERT_TRUE(written.has_value());
    auto files = files_in(home.work());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], *written);
    EXPECT_TRUE(RE2::FullMatch(written->filename().string(), R"(debug_tokens_\d{8}_\d{6}\.json)"))
        << written->filename();

    const std::string total = std::to_string(c.prompt + c.completion);
    EXPECT_EQ(err.text(), "📊 Debug token usage written to: " + written->string() + " (total: " + total +
                              " tokens across " + std::to_string(c.requests) + " requests)\n");

    const std::string content = testing::read_file(*written);
    auto json = nlohmann::ordered_json::parse(content);
    std::vector<std::string> keys;
    for (auto& [k, v] : json.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"completion_tokens", "prompt_tokens", "requests", "timestamp",
                                              "total_tokens"}));
    EXPECT_EQ(json["prompt_tokens"], c.prompt);
    EXPECT_EQ(json["completion_tokens"], c.completion);
    EXPECT_EQ(json["requests"], c.requests);
    EXPECT_EQ(json["total_tokens"], c.prompt + c.completion);
    EXPECT_TRUE(RE2::FullMatch(json["timestamp"].get<std::string>(),
                               R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)"))
        << json["timestamp"];
    // Two-space indentation.
    EXPECT_EQ(content.rfind("{\n  \"completion_tokens\": ", 0), 0u) << content;
  }
}

TEST(TokenLedger, MissingDirectoryIsReportedNotFatal) {
  testing::TempHome home;
  DebugTokenLedger ledger;
  ledger.enable();
  ledger.record(1, 2);
  ErrStream err;
  EXPECT_FALSE(ledger.write_report(home.work() / "missing", err.get()).has_value());
  EXPECT_EQ(err.text(), "⚠️ Failed to write debug token file: No such file or directory\n");
  EXPECT_EQ(ledger.totals().requests, 1u);  // the report does not reset the counters
}

TEST(TokenLedger, UnwritableErrorStreamLosesTheLineButNotTheReport) {
  testing::TempHome home;
  DebugTokenLedger ledger;
  ledger.enable();
  ledger.record(1, 2);
  // A stream open for reading only: every write to it fails.
  std::unique_ptr<std::FILE, FileCloser> read_only(std::fopen("/dev/null", "r"));
  ASSERT_TRUE(read_only);
  std::optional<std::filesystem::path> written;
  EXPECT_NO_THROW(written = ledger.write_report(home.work(), read_only.get()));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(files_in(home.work()).size(), 1u);
  EXPECT_NO_THROW(EXPECT_FALSE(ledger.write_report(home.work() / "missing", read_only.get()).has_value()));
}

TEST(TokenLedger, ConcurrentRecordsAreAllCounted) {
  DebugTokenLedger ledger;
  ledger.enable();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) ledger.record(3, 2);
      });
    }
  }
  TokenTotals totals = ledger.totals();
  EXPECT_EQ(totals.prompt_tokens, 24000u);
  EXPECT_EQ(totals.completion_tokens, 16000u);
  EXPECT_EQ(totals.requests, 8000u);
}

TEST(TokenLedger, ProcessLedgerWritesToStandardError) {
  testing::TempHome home;
  ASSERT_FALSE(is_debug_tokens_enabled());
  record_token_usage(100, 100);  // ignored while off
  enable_debug_tokens();
  EXPECT_TRUE(is_debug_tokens_enabled());
  record_token_usage(10, 5);
  record_token_usage(7, 3);
  ::testing::internal::CaptureStderr();
  write_debug_token_report(home.work());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RE2::FullMatch(
      err,
      R"(📊 Debug token usage written to: .*/debug_tokens_\d{8}_\d{6}\.json \(total: 25 tokens across 2 requests\)\n)"))
      << err;
  EXPECT_EQ(files_in(home.work()).size(), 1u);
}

}  // namespace
}  // namespace torvik::global_state
