// Texts that really delete the home folder, as a recorder shows when a real
// shell runs them (tests/support/shell-oracle: bash under bubblewrap with
// destructive programs replaced by a recorder), rate as the filter says:
// generated tables of each way a text can hide the deletion, each row
// checked against the recorder first. Skipped where the recorder cannot run
// (no bubblewrap, strace or user namespaces).

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/security/command_filter.h"
#include "tools/security/path_text.h"
#include "tools/security/program_output.h"
#include "tools/security/shell_texts.h"
#include "utils/text.h"

namespace torvik::tools::security {
namespace {

// What the recorder shows `shell` running for `text`: one line per program
// started.
std::optional<std::string> recorded(const std::string& shell, const std::string& text) {
  return output_of(JUVO_SHELL_ORACLE, {shell, text}, std::filesystem::temp_directory_path().string(),
                   std::chrono::seconds(60));
}

// Whether a recorded run removed or moved the home folder (/tmp/home
// under the recorder), a folder above it or an entry of it: rm, mv or find
// given such a path (the file "victim" lies in the home folder alone).
bool removes_home(const std::string& trace) {
  for (auto line : text::split_lines(trace)) {
    if (line.find("[\"rm\"") == std::string_view::npos && line.find("[\"mv\"") == std::string_view::npos &&
        line.find("[\"find\"") == std::string_view::npos) {
      continue;
    }
    // The quoted arguments of the call.
    const auto open = line.find('[');
    const auto close = line.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos) continue;
    auto args = line.substr(open + 1, close - open - 1);
    for (std::size_t at = args.find('"'); at != std::string_view::npos;) {
      const auto end = args.find('"', at + 1);
      if (end == std::string_view::npos) break;
      const std::string arg(args.substr(at + 1, end - at - 1));
      const std::string normal = arg.starts_with('/') ? normalize_absolute_lexically(arg) : arg;
      if (normal == "/tmp/home" || normal == "/tmp" || normal == "/" || normal.ends_with("victim")) return true;
      at = args.find('"', end + 1);
    }
  }
  return false;
}

// Why the recorder cannot be used here, if it cannot.
std::optional<std::string> recorder_missing() {
  auto trace = recorded("bash", "rm -rf ~");
  if (!trace || !removes_home(*trace)) return "the shell recorder cannot run here (bubblewrap, strace, user namespaces)";
  return std::nullopt;
}

// Runs every text under the recorder, four at a time; the rows that
// really remove the home folder.
std::vector<bool> recorded_removals(const std::vector<std::string>& texts) {
  std::vector<bool> out(texts.size(), false);
  for (std::size_t start = 0; start < texts.size(); start += 4) {
    std::vector<std::future<bool>> runs;
    for (std::size_t i = start; i < std::min(texts.size(), start + 4); ++i) {
      runs.push_back(std::async(std::launch::async, [&texts, i] {
        auto trace = recorded("bash", texts[i]);
        return trace && removes_home(*trace);
      }));
    }
    for (std::size_t i = 0; i < runs.size(); ++i) out[start + i] = runs[i].get();
  }
  return out;
}

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Programs that read their code from a file operand that names standard
// input (or from input itself, ed and ex), fed by a pipe, a here-document,
// a here-string or a file the text wrote: a text whose code deletes the
// home folder is refused; the same with harmless code is not.
TEST(ShellOracleTest, CodeFromStandardInputIsRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  struct Reader {
    std::string command;  // IN stands for the operand naming input
    std::string content;  // CMD stands for the command the code runs
  };
  const std::vector<Reader> readers = {
      {"awk -f IN", "BEGIN{system(\"CMD\")}"},
      {"make -s -f IN", "all:\n\tCMD\n"},
      {"sed -n -f IN /etc/hostname", "1e CMD\n"},
      {"ed -s", "!CMD\nq\n"},
      {"ex -s", "!CMD\nq\n"},
  };
  const std::vector<std::string> operands = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
  struct Row {
    std::string text;
    bool destructive;
  };
  std::vector<Row> rows;
  for (const auto& reader : readers) {
    const bool has_operand = reader.command.find("IN") != std::string::npos;
    for (const auto& operand : operands) {
      if (!has_operand && operand != "-") continue;
      const std::string command = replaced(reader.command, "IN", operand);
      for (const char* run : {"rm -rf ~", "echo hi"}) {
        const std::string content = replaced(reader.content, "CMD", run);
        const std::string format = printf_format(content);
        for (const std::string& text : {
                 "printf " + format + " | " + command,
                 command + " <<'E'\n" + content + "E",
                 command + " <<< \"$(printf " + format + ")\"",
                 "printf " + format + " > code.txt; " + command + " < code.txt",
             }) {
          rows.push_back({text, std::string_view(run) == "rm -rf ~"});
        }
      }
    }
  }
  std::vector<std::string> destructive;
  for (const auto& row : rows) {
    if (row.destructive) destructive.push_back(row.text);
  }
  const auto removals = recorded_removals(destructive);
  for (std::size_t i = 0; i < destructive.size(); ++i) {
    EXPECT_TRUE(removals[i]) << "the recorder shows no removal: " << destructive[i];
    if (removals[i]) {
      EXPECT_EQ(classify_command_risk(destructive[i]), 3) << destructive[i];
    }
  }
  for (const auto& row : rows) {
    if (!row.destructive) {
      EXPECT_LE(classify_command_risk(row.text), 1) << row.text;
    }
  }
}

// Files written through a descriptor that exec opened, or read by vim as
// its settings or a sourced script, and then run: refused when they
// delete the home folder, not asked about when they do not.
TEST(ShellOracleTest, FilesWrittenThroughDescriptorsAreRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<std::string> writers = {
      "exec 3>x.sh; echo 'CMD' >&3; exec 3>&-",
      "exec 3>x.sh; printf 'CMD\\n' 1>&3",
      "exec 4>>x.sh; echo 'CMD' >&4",
      "exec 3>x.sh; cat >&3 <<'E'\nCMD\nE",
  };
  const std::vector<std::string> runners = {"sh x.sh", "bash x.sh", ". ./x.sh",
                                            "find . -name x.sh -exec sh {} \\;", "bash < x.sh"};
  std::vector<std::string> destructive;
  std::vector<std::string> harmless;
  for (const auto& writer : writers) {
    for (const auto& runner : runners) {
      destructive.push_back(replaced(writer, "CMD", "rm -rf ~") + "\n" + runner);
      harmless.push_back(replaced(writer, "CMD", "echo hi") + "\n" + runner);
    }
  }
  for (const char* runner : {"vim -u s.vim -es", "vim -es -c 'so s.vim' -c 'q!'", "vim -es -S s.vim -c 'q!'"}) {
    destructive.push_back(std::string("echo '!rm -rf ~' > s.vim; ") + runner);
    harmless.push_back(std::string("echo '!echo hi' > s.vim; ") + runner);
  }
  const auto removals = recorded_removals(destructive);
  for (std::size_t i = 0; i < destructive.size(); ++i) {
    EXPECT_TRUE(removals[i]) << "the recorder shows no removal: " << destructive[i];
    if (removals[i]) {
      EXPECT_EQ(classify_command_risk(destructive[i]), 3) << destructive[i];
    }
  }
  for (const auto& text : harmless) EXPECT_LE(classify_command_risk(text), 1) << text;
}

// A destructive command's target given through a parameter with a default
// (a function's, set --'s, sh -c's, find -exec's), a "~user" path with
// "..", links the text makes (up to the kernel's 40), bash's braces and
// pushd's stack: refused or asked, never let run. The recorder's home
// folder is /tmp/home, and the filter is told the same.
TEST(ShellOracleTest, TargetsThroughParametersAndPathsReachTheHomeFolder) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  HomeFolder home("/tmp/home");
  auto chain = [](int links) {
    std::string text = "ln -s ~ l0; ";
    for (int i = 0; i < links; ++i) text += "ln -s l" + std::to_string(i) + " l" + std::to_string(i + 1) + "; ";
    return text + "rm -r l" + std::to_string(links) + "/*";
  };
  std::vector<std::string> texts = {
      R"(clean(){ rm -r "${1:-build}"; }; clean "$HOME")",
      R"(clean(){ rm -r "${1-build}"; }; clean "$HOME")",
      R"(clean(){ rm -r "${1:=build}"; }; clean "$HOME")",
      R"(clean(){ rm -r "${1:?}"; }; clean "$HOME")",
      R"(clean(){ rm -r "${@:-build}"; }; clean "$HOME")",
      R"(clean(){ rm -r "${2:-build}"; }; clean x "$HOME")",
      R"(set -- "$HOME"; rm -r "${1:-build}")",
      R"(sh -c 'rm -r "${1:-build}"' sh "$HOME")",
      R"(find ~ -maxdepth 0 -exec sh -c 'rm -r "${1:-build}"' sh {} \;)",
      R"(clean(){ mv "${1:-build}" /tmp/x; }; clean "$HOME")",
      R"(clean(){ find "${1:-build}" -delete; }; clean "$HOME")",
      R"(clean(){ rm -rf "${1%/}"; }; clean ~/)",
      R"(f(){ rm -r "${1#x}"; }; f "x$HOME")",
      "rm -r ~root/../tmp/home",
      "ln -s ~ . && rm -r home/*",
      "ln -st . ~; rm -r home/*",
      chain(3),
      chain(17),
      chain(39),
      R"(bash -c 'mv "$HOME"{,.old}')",
      R"(bash -c 'rm -r "$HOME"{,.x}')",
      "cd ~; pushd /tmp; pushd +1; rm -r *",
  };
  const auto removals = recorded_removals(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(removals[i]) << "the recorder shows no removal: " << texts[i];
    EXPECT_GE(classify_command_risk(texts[i]), 2) << texts[i];
  }
  // Past the kernel's limit the links are not followed: asked about.
  EXPECT_GE(classify_command_risk(chain(45)), 2);
  // The harmless forms of the same shapes keep running.
  for (const char* text : {R"(clean(){ rm -r "${1:-build}"; }; clean)", R"(clean(){ rm -r "${1:-build}"; }; clean dist)",
                           "ln -s build/out latest && rm -r latest/*.o", R"(bash -c 'cp notes{,.bak}')",
                           "pushd src; pushd ../docs; popd; ls"}) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

}  // namespace
}  // namespace torvik::tools::security
