// Fuzzing of the command filter: shell-like texts from fixed seeds, made of
// tokens or mutated from a corpus, each rated with no crash and in under a
// second; and a fixed number of mutations of each reader's own texts. JUVO_FUZZ_SECONDS sets how long the run
// goes on (20 s unless set), JUVO_FUZZ_TEXT_SECONDS the limit for one text (for a build with sanitizers,
// which run many times slower); a crash prints the text being rated.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tools/security/command_filter.h"
#include "tools/security/interpreter_code.h"
#include "tools/security/shell_text_fuzzer.h"
#include "utils/text.h"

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

// The readers of the filter (the shell's, sed's, awk's, make's, ex's and
// the interpreters') each fed a fixed number of seeded mutations of texts
// of their own language, the texts that once crashed the filter among
// them: every one is rated, none ends the program. Bounded in count, so
// that it runs in CI in seconds; the same seeds give the same texts.
TEST(CommandFilterFuzz, ReadersSurviveSeededMutationsOfTheirOwnTexts) {
  for (int s : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(s, report_crash);
  struct Reader {
    const char* name;
    std::vector<std::string> seeds;
    // The command that hands a text to the reader.
    std::string (*command)(const std::string& text);
  };
  const std::vector<Reader> readers = {
      {"shell",
       {"sed -i 's/x/\\' notes.txt", "hash -phash -p4 ls;ls -p /u ls -q /d",
        "alias x='alias x=/a'; alias x='alias x=/b'\nx /a -q /d", "f(){ ls; }\nf(){ f; }; f",
        "hash -p /usr/bin/x hash -p /usr/bin/x hash -p /usr/bin/x ", "echo 'x' >> x.awk && awk -f x.awk",
        "printf 'all:\\n\\tls\\n' | tee M >/dev/null; make -f M", "echo $((6*7))", "rm -rf build/"},
       [](const std::string& text) { return text; }},
      {"sed -e",
       {"s/x/\\", "s/a/b/g", "1e ls", "s/x/ls/e", "/re/!d", "y/abc/xyz/", "\\,x,d", "s/x/y/w out", "$!N;P;D",
        "\\", "s", "y", "1e"},
       [](const std::string& text) { return "sed -e " + text::sh_single_quoted(text) + " f"; }},
      {"sed -f",
       {"s/x/\\\n", "1e ls\n", "s/x/ls/e\n", "{\n/a/d\n}\n"},
       [](const std::string& text) { return "cat > s.sed <<'EOF'\n" + text + "\nEOF\nsed -f s.sed f"; }},
      {"awk",
       {"BEGIN { system(\"ls\") }", "{ print $1 }", "{ \"date\" | getline d; print d }",
        "BEGIN { print > \"/dev/stderr\" }", "function f(a) { return a } { f($0) }"},
       [](const std::string& text) { return "awk " + text::sh_single_quoted(text) + " f"; }},
      {"awk -f",
       {"BEGIN { system(\"ls\") }\n", "/x/ { print }\n"},
       [](const std::string& text) {
         return "printf '%s' " + text::sh_single_quoted(text) + " > x.awk; awk -f x.awk f";
       }},
      {"make",
       {"all:\n\tls\n", "x := $(shell ls)\nall:\n\t@echo $(x)\n", "y != ls\n", "all: ; ls\n", "\t\n$(shell"},
       [](const std::string& text) { return "make -f - <<'EOF'\n" + text + "\nEOF"; }},
      {"make -f",
       {"all:\n\tls\n", "x != date\n"},
       [](const std::string& text) {
         return "printf '%s' " + text::sh_single_quoted(text) + " | tee M >/dev/null; make -f M";
       }},
      {"ex",
       {"!ls", "r !date", "exe \"!ls\"", "call system('ls')", "silent !ls | q", "ter ls", "%s/a/b/g"},
       [](const std::string& text) { return "vim -es -c " + text::sh_single_quoted(text) + " f"; }},
      {"python",
       {"import os; os.system('ls')", "import subprocess\nsubprocess.run(['ls', '-l'])", "print(\"x\\\"\")",
        "exec(open('x').read())", "import shutil; shutil.rmtree('build')"},
       [](const std::string& text) { return "python3 -c " + text::sh_single_quoted(text); }},
      {"perl",
       {"system 'ls'", "my $x = `ls`; print $x", "qx{ls}", "unlink 'x'", "kill 9, $pid"},
       [](const std::string& text) { return "perl -e " + text::sh_single_quoted(text); }},
      {"node",
       {"require('child_process').execSync('ls')",
        "const fs = require('fs'); fs.rmSync('build', {recursive: true})", "console.log(`${1}`)"},
       [](const std::string& text) { return "node -e " + text::sh_single_quoted(text); }},
      {"ruby",
       {"system('ls')", "%x(ls)", "FileUtils.rm_rf('build')"},
       [](const std::string& text) { return "ruby -e " + text::sh_single_quoted(text); }},
  };
  constexpr int kMutationsPerSeed = 300;
  std::size_t rated = 0;
  const auto start = Clock::now();
  testing::ShellTextFuzzer fuzzer(20'261'216);
  for (const auto& reader : readers) {
    for (const auto& seed : reader.seeds) {
      current_text = reader.command(seed);
      ASSERT_LE(classify_command_risk(current_text), kRiskCritical) << reader.name;
      for (int i = 0; i < kMutationsPerSeed; ++i) {
        current_text = reader.command(fuzzer.mutate(seed, 512));
        ASSERT_LE(classify_command_risk(current_text), kRiskCritical)
            << reader.name << ": " << printable(current_text);
        ++rated;
      }
    }
  }
  // The interpreter reader on its own, for each language it reads.
  for (std::string_view language : {"python3", "perl", "node", "ruby", "php", "tclsh", "lua", "awk"}) {
    for (const auto& reader : readers) {
      for (const auto& seed : reader.seeds) {
        for (int i = 0; i < kMutationsPerSeed / 4; ++i) {
          current_text = fuzzer.mutate(seed, 512);
          const auto reading = read_code(language, current_text, CodeContext{"/home/u", {}});
          ASSERT_TRUE(reading.has_value()) << language;
          ++rated;
        }
      }
    }
  }
  std::printf("rated %zu mutated texts in %.1f s\n", rated,
              std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace
}  // namespace torvik::tools::security
