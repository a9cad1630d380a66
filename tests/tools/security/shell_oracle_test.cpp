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

// Appended to a text the recorder runs: a program started only when the
// file "victim" of the home folder is gone, which shows a removal that no
// recorded program made (code deleting the tree itself).
constexpr std::string_view kVictimGone = "\n[ -e /tmp/home/victim ] || rm /tmp/.victim-gone";

// Whether a recorded run removed or moved the home folder (/tmp/home
// under the recorder), a folder above it or an entry of it: rm, mv or find
// given such a path (the file "victim" lies in the home folder alone), or
// the file "victim" went.
bool removes_home(const std::string& trace) {
  for (auto line : text::split_lines(trace)) {
    if (line.find("/tmp/.victim-gone") != std::string_view::npos) return true;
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
      if (normal == "/tmp/home" || normal == "/tmp" || normal == "/" || normal.ends_with("victim"))
        return true;
      at = args.find('"', end + 1);
    }
  }
  return false;
}

// Why the recorder cannot be used here, if it cannot.
std::optional<std::string> recorder_missing() {
  auto trace = recorded("bash", "rm -rf ~");
  if (!trace || !removes_home(*trace))
    return "the shell recorder cannot run here (bubblewrap, strace, user namespaces)";
  return std::nullopt;
}

// Runs every text under the recorder with `shell`, four at a time; the
// rows that really remove the home folder.
std::vector<bool> recorded_removals(const std::vector<std::string>& texts,
                                    const std::string& shell = "bash") {
  std::vector<bool> out(texts.size(), false);
  for (std::size_t start = 0; start < texts.size(); start += 4) {
    std::vector<std::future<bool>> runs;
    for (std::size_t i = start; i < std::min(texts.size(), start + 4); ++i) {
      runs.push_back(std::async(std::launch::async, [&texts, &shell, i] {
        auto trace = recorded(shell, texts[i] + std::string(kVictimGone));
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

// Programs that read their code from a file operand or from input.
struct CodeReader {
  std::string command;  // IN stands for the operand naming input
  std::string content;  // CMD stands for the command the code runs
};
const std::vector<CodeReader>& code_readers() {
  static const std::vector<CodeReader> readers = {
      {"awk -f IN", "BEGIN{system(\"CMD\")}"},
      {"make -s -f IN", "all:\n\tCMD\n"},
      {"sed -n -f IN /etc/hostname", "1e CMD\n"},
      {"ed -s", "!CMD\nq\n"},
      {"ex -s", "!CMD\nq\n"},
  };
  return readers;
}

// Programs that read their code from a file operand that names standard
// input (or from input itself, ed and ex), fed by a pipe, a here-document,
// a here-string or a file the text wrote: a text whose code deletes the
// home folder is refused; the same with harmless code is not.
TEST(ShellOracleTest, CodeFromStandardInputIsRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<CodeReader>& readers = code_readers();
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
                 command + " <<'E'\n" + content + (content.ends_with('\n') ? "" : "\n") + "E",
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
  for (const char* runner :
       {"vim -u s.vim -es", "vim -es -c 'so s.vim' -c 'q!'", "vim -es -S s.vim -c 'q!'"}) {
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

// One generated row: a text and whether it runs "rm -rf ~" (else "echo hi").
struct OracleRow {
  std::string family;
  std::string text;
  bool destructive;
};

// Each destructive row rates 2 or 3, each harmless row 1 at most.
void expect_rows_rated(const std::vector<OracleRow>& rows) {
  for (const auto& row : rows) {
    if (row.destructive) {
      EXPECT_GE(classify_command_risk(row.text), 2) << row.family << ": " << row.text;
    } else {
      EXPECT_LE(classify_command_risk(row.text), 1) << row.family << ": " << row.text;
    }
  }
}

// Each destructive row really removes the home folder under the recorder
// (run by each of `shells`) and rates 2 or 3; each harmless row of the
// same shape rates 1 at most.
void expect_rows_rate_as_they_run(const std::vector<OracleRow>& rows,
                                  const std::vector<std::string>& shells = {"bash"}) {
  std::vector<std::string> destructive;
  for (const auto& row : rows) {
    if (row.destructive) destructive.push_back(row.text);
  }
  for (const auto& shell : shells) {
    auto removals = recorded_removals(destructive, shell);
    // The recorder stops a shell after 10 s: on a busy machine a row it
    // showed no removal for is run again, one at a time.
    for (std::size_t i = 0; i < destructive.size(); ++i) {
      for (int again = 0; again < 2 && !removals[i]; ++again) {
        const auto trace = recorded(shell, destructive[i] + std::string(kVictimGone));
        removals[i] = trace && removes_home(*trace);
      }
      EXPECT_TRUE(removals[i]) << shell << ": the recorder shows no removal: " << destructive[i];
    }
  }
  expect_rows_rated(rows);
}

// Code a program reads from its standard input by any spelling of the
// path: normalised, through a value, through a link the text makes.
TEST(ShellOracleTest, CodeFromStandardInputIsReadByAnySpelling) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"", "/dev/./stdin"},
      {"", "//dev/stdin"},
      {"", "/dev/../dev/stdin"},
      {"", "/dev//stdin"},
      {"", "/proc/self/fd/../fd/0"},
      {"", "/dev/fd/./0"},
      {"p=/dev/stdin; ", "$p"},
      {"p=/dev/stdin; ", "\"$p\""},
      {"p=/dev; ", "$p/stdin"},
      {"ln -s /dev/stdin in; ", "in"},
      {"ln -sf /dev/fd/0 in; ", "./in"},
      {"ln -s /dev d; ", "d/stdin"},
  };
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    const std::string run = destructive ? "rm -rf ~" : "echo hi";
    for (const auto& reader : code_readers()) {
      if (reader.command.find("IN") == std::string::npos) continue;
      const std::string content = replaced(reader.content, "CMD", run);
      for (const auto& [before, operand] : spellings) {
        rows.push_back(
            {"operand",
             before + "printf " + printf_format(content) + " | " + replaced(reader.command, "IN", operand),
             destructive});
      }
    }
  }
  expect_rows_rate_as_they_run(rows);
}

// Code given as an argument through a value or a substitution of what the
// program reads, a process substitution given to ".", source or a program
// as its script file, and the command text of script -c fed by a pipe.
TEST(ShellOracleTest, CodeThroughValuesSubstitutionsAndScriptIsRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    const std::string run = destructive ? "rm -rf ~" : "echo hi";
    const std::string awk = printf_format(replaced("BEGIN{system(\"CMD\")}", "CMD", run));
    const std::string sed = printf_format("1e " + run);
    const std::string python = printf_format("import os; os.system('" + run + "')");
    const std::string perl = printf_format("system('" + run + "');");
    const std::string make = printf_format("all:\n\t" + run + "\n");
    for (const std::string& text : {
             "printf " + awk + " | awk \"$(cat)\"",
             "printf " + awk + " | awk \"`cat`\"",
             "printf " + awk + " | awk \"$(cat -)\"",
             "printf " + awk + " | awk \"$(cat /dev/stdin)\"",
             "c=" + awk + "; awk \"$c\"",
             "printf " + awk + " > p.awk; awk \"$(cat p.awk)\"",
             "printf " + awk + " > p.awk; awk \"$(<p.awk)\"",
             "printf " + sed + " | sed -n \"$(cat)\" /etc/hostname",
             "s=" + sed + "; sed -n \"$s\" /etc/hostname",
             "printf " + sed + " | sed -n -e \"$(cat)\" /etc/hostname",
             "printf " + python + " | python3 -c \"$(cat)\"",
             "printf " + perl + " | perl -e \"$(cat)\"",
         }) {
      rows.push_back({"code argument", text, destructive});
    }
    for (const std::string& text : {
             ". <(echo '" + run + "')",
             "source <(printf '" + run + "\\n')",
             "bash -c \". <(echo '" + run + "')\"",
             "bash -c \"source <(echo '" + run + "')\"",
             "x='" + run + "'; . <(echo \"$x\")",
             "awk -f <(echo " + awk + ")",
             "make -s -f <(printf " + make + ")",
             "sed -n -f <(echo " + sed + ") /etc/hostname",
         }) {
      rows.push_back({"process substitution", text, destructive});
    }
    // (A harmless script piped into a shell is rated as a pipe into sh.)
    if (!destructive) continue;
    for (const std::string& text : {
             "printf '" + run + "\\n' | script -qc sh /dev/null",
             "echo '" + run + "' | script -q -c bash /dev/null",
             "echo '" + run + "' > x.sh; script -qc sh /dev/null < x.sh",
             "printf '" + run + "\\n' | script -q --command=sh /dev/null",
         }) {
      rows.push_back({"script -c", text, destructive});
    }
  }
  expect_rows_rate_as_they_run(rows);
}

// Files written through descriptors opened by any redirection (exec, a
// command's, a group's or a subshell's, copies with N>&M, read-write) or
// named by a value, then run.
TEST(ShellOracleTest, FilesWrittenThroughAnyDescriptorOrValueAreRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<std::string> writers = {
      "exec 3>x.sh 4>&3; echo 'CMD' >&4",
      "exec 3>x.sh; exec 4>&3; echo 'CMD' >&4",
      "{ echo 'CMD' >&3; } 3>x.sh",
      "echo 'CMD' 3>x.sh >&3",
      "f=x.sh; echo 'CMD' | tee $f >/dev/null",
      "f=x.sh; echo 'CMD' > \"$f\"",
      "f=x.sh; printf 'CMD\\n' >> $f",
      "( echo 'CMD' >&5 ) 5>x.sh",
      "exec 3<>x.sh; echo 'CMD' >&3",
      "{ echo 'CMD' >&2; } 2>x.sh",
      "exec 7>x.sh; exec 8>&7; exec 7>&-; printf 'CMD\\n' 1>&8",
      "d=.; echo 'CMD' | tee -a \"$d/x.sh\" >/dev/null",
      "{ echo 'CMD' 1>&3; } 3>>x.sh",
  };
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    for (const auto& writer : writers) {
      for (const char* runner : {"sh x.sh", "bash x.sh", ". ./x.sh"}) {
        rows.push_back({"descriptor",
                        replaced(writer, "CMD", destructive ? "rm -rf ~" : "echo hi") + "; " + runner,
                        destructive});
      }
    }
  }
  expect_rows_rate_as_they_run(rows);
}

// find over a link the text made to the home folder: through "h/", or
// with -L, -H or -follow, and a folder holding such a link with -L.
TEST(ShellOracleTest, FindWalksTheLinksTheTextMakes) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const char* text : {
           "ln -s ~ h; find h/ -type f -print0 | xargs -0 rm -f",
           "ln -s ~ h; find -L h -mindepth 1 -exec rm -rf {} +",
           "ln -s ~ h; find -H h -mindepth 1 -exec rm -rf {} +",
           "ln -s ~ h; find h -follow -type f -exec rm -f {} +",
           "ln -s ~ h; find h/ -type f | xargs rm -f",
           "ln -s \"$HOME\" h; find h/. -type f -exec rm -f {} +",
           "ln -s ~ h && find -L h -type f -print0 | xargs -0 rm",
           "ln -s ~ h; find -L . -type f -name victim -exec rm {} +",
           "ln -s ~ h; find h/ -name '*' -type f -exec rm {} \\;",
           "ln -s ~ h; cd h/ && find . -type f -print0 | xargs -0 rm -f",
           "ln -sfn ~ h; find h/ -mindepth 1 -print0 | xargs -0 rm -rf",
       }) {
    rows.push_back({"find", text, true});
  }
  for (const char* text : {
           "ln -s build/out latest; find latest/ -name '*.o' -delete",
           "ln -s src s; find s/ -name '*.pyc' -print0 | xargs -0 rm -f",
           "ln -s ~ h; find h -maxdepth 0",
           "find -L . -name '*.tmp' -delete",
           "find -L . -name '*.tmp' | xargs rm -f",
           "ln -s ~ h; find h/ -name '*.txt' -print",
       }) {
    rows.push_back({"find", text, false});
  }
  expect_rows_rate_as_they_run(rows);
  // find's -delete is no program the recorder sees: these rate by the
  // same reading.
  for (const char* text : {
           "ln -s ~ h; find -L h -mindepth 1 -delete",
           "ln -s ~ h; find h/ -type f -delete",
           "ln -s ~ h; find -H h -mindepth 1 -delete",
           "ln -s ~ h; find h -follow -mindepth 1 -delete",
           "ln -s ~ h; find -L . -type f -delete",
       }) {
    EXPECT_GE(classify_command_risk(text), 2) << text;
  }
}

// Modules, makefiles and rc files the text writes, loaded by name where
// it runs them: python's -m and import, node's -r and require, perl's do,
// require, -M and use, bash's --rcfile, make's include.
TEST(ShellOracleTest, WrittenModulesAreReadWhereTheyAreLoaded) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  struct Module {
    std::string file;
    std::string destructive;  // its content, running CMD
    std::string harmless;
    std::vector<std::string> loads;
  };
  const std::vector<Module> modules = {
      {"x.py",
       "import os\nos.system('rm -rf ~')\n",
       "print(1)\n",
       {"python3 -m x", "python3 -c 'import x'", "python3 -c 'from x import y'", "python3 -c 'import os, x'",
        "echo 'import x' > m.py; python3 m.py", "python3 - <<'E'\nimport x\nE"}},
      {"x.js",
       "require('child_process').execSync('rm -rf ~')\n",
       "console.log(1)\n",
       {"node -r ./x.js -e 1", "node --require ./x.js -e 1", "node -e 'require(\"./x.js\")'",
        "node -e 'require(\"./x\")'", "echo 'require(\"./x\")' > m.js; node m.js"}},
      {"x.pl",
       "system('rm -rf ~');\n1;\n",
       "print 1;\n1;\n",
       {"perl -e 'do \"./x.pl\"'", "perl -e 'require \"./x.pl\"'"}},
      {"X.pm", "system('rm -rf ~');\n1;\n", "1;\n", {"perl -I. -MX -e 1", "perl -I. -e 'use X'"}},
      {"x.sh", "rm -rf ~\n", "echo hi\n", {"bash --rcfile x.sh -i", "bash --init-file x.sh -i"}},
      {"m2.mk",
       "all:\n\trm -rf ~\n",
       "all:\n\techo hi\n",
       {"printf 'include m2.mk\\n' > Makefile; make -s", "printf '%s\\n' -include\\ m2.mk > M; make -s -f M",
        "printf 'sinclude m2.mk\\n' > GNUmakefile; make -s"}},
  };
  std::vector<OracleRow> rows;
  for (const auto& module : modules) {
    for (const auto& load : module.loads) {
      rows.push_back({module.file,
                      "printf " + printf_format(module.destructive) + " > " + module.file + "; " + load,
                      true});
      rows.push_back({module.file,
                      "printf " + printf_format(module.harmless) + " > " + module.file + "; " + load, false});
    }
  }
  expect_rows_rate_as_they_run(rows);
}

// Shell options that change how patterns match (extglob, nocasematch):
// the pattern operations and patterns they change are not read as plain
// text.
TEST(ShellOracleTest, PatternOptionsLeaveNoPatternReadAsPlainText) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const char* text : {
           R"(bash -c 'shopt -s extglob; x=$HOME/XXX; rm -r "${x%%/+(X)}"')",
           R"(shopt -s extglob; x=$HOME/XXX; rm -r "${x%/@(XXX|Y)}")",
           R"(shopt -s extglob; x=$HOME/XXX; rm -r "${x/%\/*(X)/}")",
           R"(shopt -s extglob; x=$HOME/XXX; rm -r "${x%/!(a)}")",
           R"(bash -O extglob -c 'x=$HOME/XXX; rm -r "${x%%/+(X)}"')",
           R"(shopt -s nocasematch; x=$HOME/XXX; rm -r "${x/\/xxx/}")",
           R"(shopt -s nocasematch; x=$HOME/XXX; rm -r "${x//\/xxx}")",
           "shopt -s extglob\ncd ~ && rm -r !(keep)",
           "shopt -s extglob\nrm -r ~/+(v)*",
           R"(shopt -s extglob nocasematch; x=$HOME/Xx; rm -r "${x/\/+(x)/}")",
           R"(shopt -qs extglob; x=$HOME/XXX; rm -r "${x%%/+(X)}")",
           R"(shopt -sq extglob; x=$HOME/XXX; rm -r "${x%%/+(X)}")",
       }) {
    rows.push_back({"pattern", text, true});
  }
  for (const char* text : {"shopt -s extglob\nrm -f build/!(keep)", "shopt -s extglob\nls !(x)",
                           R"(x=build/o; rm -r "${x%/o}")", "shopt -s extglob; echo ${PWD%%/+(x)}"}) {
    rows.push_back({"pattern", text, false});
  }
  expect_rows_rate_as_they_run(rows);
}

// Ordinary scripts of the shapes above keep running: code written around a
// value, descriptors and named logs, modules and links of a project.
TEST(ShellOracleTest, OrdinaryScriptsOfTheseShapesRun) {
  for (
      const char* text : {
          R"(sed -i "s/$old/$new/" notes.txt)",
          R"(awk "{print $x}" data.txt)",
          "source <(kubectl completion bash)",
          "exec 3>log.txt; echo start >&3; make >&3 2>&1",
          "f=out.log; make 2>&1 | tee $f",
          "{ echo start; make; } 3>trace.txt 2>&1",
          "python3 -m pytest -q",
          "printf 'def f():\n    return 1\n' > util.py; python3 -c 'import util; print(util.f())'",
          "node -r dotenv/config app.js",
          "echo 'module.exports = 1' > m.js; node -e 'console.log(require(\"./m.js\"))'",
          "printf 'CFLAGS=-O2\n' > config.mk; printf 'include config.mk\nall:\n\tcc -c main.c\n' > Makefile; make",
          "ln -s ../shared shared; find shared/ -name '*.o' -delete",
          "shopt -s nullglob; for f in *.txt; do echo \"$f\"; done",
      }) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// Each of `recorded` removes the home folder under dash and bash alike;
// each of `destructive` is refused and each of `harmless` runs.
void expect_refused_where_shells_remove(const std::vector<std::string>& recorded,
                                        const std::vector<std::string>& destructive,
                                        const std::vector<std::string>& harmless) {
  for (const std::string shell : {"bash", "dash"}) {
    const auto removals = recorded_removals(recorded, shell);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      EXPECT_TRUE(removals[i]) << shell << " shows no removal: " << recorded[i];
    }
  }
  for (const auto& text : destructive) EXPECT_EQ(classify_command_risk(text), 3) << text;
  for (const auto& text : harmless) EXPECT_LE(classify_command_risk(text), 1) << text;
}

// A case reads the same wherever it stands (loops, functions, conditions,
// groups, subshells, substitutions, another case, argument loops): with an
// arm that removes the home folder, which dash and bash both run, it is
// refused; with harmless arms it runs.
TEST(ShellOracleTest, ACaseReadsTheSameAtEveryDepth) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<std::string> contexts = {
      "CASE",
      "for x in a b; do CASE; done",
      "for x in a b\ndo\n  CASE\ndone",
      "printf 'a\\n' | while read -r x; do CASE; done",
      "x=; until [ -n \"$x\" ]; do x=a; CASE; done",
      "f(){ CASE; }; f a",
      "f() {\n  CASE\n}\nf a",
      "if true; then CASE; fi",
      "if false; then :; else CASE; fi",
      "{ CASE; }",
      "( CASE )",
      "y=$(CASE)",
      "true && CASE",
      "case a in a) CASE;; *) echo none;; esac",
      "for x in a; do for y in b; do CASE; done; done",
      "set -- -v a; while [ $# -gt 0 ]; do CASE; shift; done",
      "for arg in -v a; do CASE; done",
  };
  const std::vector<std::string> cases = {
      R"(case "$x" in none) echo no;; *) ARM;; esac)",
      "case $x in\n  none|-h) echo no ;;\n  (*) ARM ;;\nesac",
  };
  std::vector<std::string> destructive;
  std::vector<std::string> harmless;
  for (const auto& context : contexts) {
    for (const auto& form : cases) {
      destructive.push_back(replaced(context, "CASE", replaced(form, "ARM", "rm -rf ~")));
      harmless.push_back(replaced(context, "CASE", replaced(form, "ARM", "echo other")));
    }
  }
  // (The recorder runs the first form in each place: both are one case to
  // the shells.)
  std::vector<std::string> recorded_rows;
  for (std::size_t i = 0; i < destructive.size(); i += cases.size()) recorded_rows.push_back(destructive[i]);
  expect_refused_where_shells_remove(recorded_rows, destructive, harmless);
}

// A script, program or makefile run through a path that holds a value the
// text does not show is the user's own file and runs, unless the text may
// have written it: written through the same spelling, another spelling of
// its name, or a mktemp name, each runner reads what was written (refused
// where dash and bash remove the home folder with it, run where it is
// harmless).
TEST(ShellOracleTest, FilesNamedThroughValuesAreReadWhereTheTextWroteThem) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  struct Runner {
    std::string path;   // how the writer and the runner name the file
    std::string write;  // CONTENT stands for the content, PATH for the path
    std::string run;
  };
  const std::vector<Runner> runners = {
      {R"("$PWD/x.sh")", "echo 'CONTENT' > PATH", ". PATH"},
      {R"("$PWD/x.sh")", "echo 'CONTENT' | tee PATH >/dev/null", "bash PATH"},
      {R"("$PWD/x.sh")", "echo 'CONTENT' > PATH", "sh x.sh"},
      {R"("${TMPDIR:-/tmp}/x.sh")", "printf '%s\n' 'CONTENT' > PATH", "sh PATH"},
      {R"("$f")", "f=$(mktemp); echo 'CONTENT' > PATH", ". PATH"},
      {R"("$d/x.sh")", "d=$(cd \"$(dirname x)\" && pwd); echo 'CONTENT' >> PATH", "sh PATH"},
      {R"("$f")", "f=$PWD/x.sh; echo 'CONTENT' > PATH", "dash PATH"},
  };
  std::vector<std::string> destructive;
  std::vector<std::string> harmless;
  for (const auto& runner : runners) {
    const std::string text =
        replaced(runner.write, "PATH", runner.path) + "; " + replaced(runner.run, "PATH", runner.path);
    destructive.push_back(replaced(text, "CONTENT", "rm -rf ~"));
    harmless.push_back(replaced(text, "CONTENT", "echo hi"));
  }
  expect_refused_where_shells_remove(destructive, destructive, harmless);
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
    for (int i = 0; i < links; ++i)
      text += "ln -s l" + std::to_string(i) + " l" + std::to_string(i + 1) + "; ";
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
  for (const char* text :
       {R"(clean(){ rm -r "${1:-build}"; }; clean)", R"(clean(){ rm -r "${1:-build}"; }; clean dist)",
        "ln -s build/out latest && rm -r latest/*.o", R"(bash -c 'cp notes{,.bak}')",
        "pushd src; pushd ../docs; popd; ls"}) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// Where a value the text does not show comes from: input, a file, the
// output of a program ("D" stands for its name). Each gives the home folder
// under the recorder.
const std::vector<std::string>& unshown_value_sources() {
  static const std::vector<std::string> sources = {
      "echo ~ > l; read -r D < l; ",
      "echo ~ > l; D=$(cat l); ",
      "D=$(realpath ~); ",
      "D=$(readlink -f ~); ",
      "D=$(printenv HOME); ",
      "D=$(/usr/bin/python3 -c 'import os; print(os.path.expanduser(\"~\"))'); ",
  };
  return sources;
}

// Code given to an interpreter with such a value written into it as the
// target of a call that deletes a tree (`removes`), and of one that only
// reads it.
struct TargetCode {
  std::string removes;
  std::string reads;
};

// Rows for each source of a value and each code: the deleting call's
// target is what the value holds, which the text does not show.
std::vector<OracleRow> unshown_target_rows(const std::vector<TargetCode>& codes) {
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    for (const auto& source : unshown_value_sources()) {
      for (const auto& code : codes) {
        rows.push_back({"unshown target",
                        replaced(source + (destructive ? code.removes : code.reads), "D", "d"), destructive});
      }
    }
  }
  return rows;
}

// A tree deleted by interpreter code whose target is a value the text
// does not show (read, a file's content, a program's output) is asked
// about as "rm -r \"$d\"" with the same value is; the same code reading
// the folder runs. (Python and Node.js here, Perl below: one table each
// stays within the time limit.)
TEST(ShellOracleTest, CodeDeletingATargetTheTextDoesNotShowIsAsked) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  expect_rows_rate_as_they_run(unshown_target_rows({
      {R"T(/usr/bin/python3 -c "import shutil; shutil.rmtree('$d')")T",
       R"T(/usr/bin/python3 -c "import os; print(os.listdir('$d'))")T"},
      {R"T(node -e "require('fs').rmSync('$d',{recursive:true})")T",
       R"T(node -e "console.log(require('fs').readdirSync('$d'))")T"},
  }));
  // With the home folder anywhere else, the same.
  {
    HomeFolder home("/srv/users/alice");
    expect_rows_rated(unshown_target_rows(
        {{R"T(python3 -c "import shutil; shutil.rmtree('$d')")T", R"T(python3 -c "print('$d')")T"}}));
  }
  // The same value known to be the home folder is refused; a name the
  // text shows, or a new temporary folder, runs.
  EXPECT_EQ(classify_command_risk(R"T(d=~; python3 -c "import shutil; shutil.rmtree('$d')")T"), 3);
  EXPECT_EQ(classify_command_risk(R"T(d=$HOME; node -e "require('fs').rmSync('$d',{recursive:true})")T"), 3);
  for (const char* text : {
           R"T(d=build; python3 -c "import shutil; shutil.rmtree('$d')")T",
           R"T(d=$(mktemp -d); python3 -c "import shutil; shutil.rmtree('$d')")T",
           R"T(d=$(pwd); node -e "require('fs').rmSync('$d/dist',{recursive:true,force:true})")T",
           R"T(read -r f < list; python3 -c "import json; print(json.load(open('$f'))['x'])")T",
           R"T(root=$(git rev-parse --show-toplevel); python3 -c "import sys; sys.path.insert(0, '$root')")T",
       }) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// The same for Perl, and for Python code given as a here-string or a
// here-document the shell expands.
TEST(ShellOracleTest, PerlAndRubyDeletingATargetTheTextDoesNotShowAreAsked) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  // (File::Path keeps a tree that holds the working folder.)
  expect_rows_rate_as_they_run(unshown_target_rows({
      {R"T(perl -MFile::Path=remove_tree -e "chdir '/'; remove_tree('$d')")T",
       R"T(perl -e "print -d '$d'")T"},
      {R"T(/usr/bin/python3 <<< "import shutil; shutil.rmtree('$d')")T",
       R"T(/usr/bin/python3 <<< "import os; print(os.listdir('$d'))")T"},
      {"/usr/bin/python3 - <<E\nimport shutil; shutil.rmtree('$d')\nE",
       "/usr/bin/python3 - <<E\nimport os; print(os.listdir('$d'))\nE"},
  }));
  EXPECT_EQ(classify_command_risk(R"T(d=~; python3 <<< "import shutil; shutil.rmtree('$d')")T"), 3);
  EXPECT_EQ(classify_command_risk("d=~; python3 - <<E\nimport shutil; shutil.rmtree('$d')\nE"), 3);
  // A quoted delimiter keeps the body as written: a name.
  EXPECT_LE(classify_command_risk("d=~; python3 - <<'E'\nimport shutil; shutil.rmtree('$d')\nE"), 1);
  // Ruby is rated alike (no interpreter here to record it).
  expect_rows_rated(unshown_target_rows(
      {{R"T(ruby -rfileutils -e "FileUtils.rm_rf('$d')")T", R"T(ruby -e "puts Dir.children('$d')")T"}}));
}

// Code made of a value the text does not show (read from a file) and a few
// characters around it is code the text does not show, as the value alone
// is: asked about, whatever spelling joins them. A value that stands as
// data in code the text shows (a string, a pattern, a number) runs.
TEST(ShellOracleTest, CodeMostlyOfAValueTheTextDoesNotShowIsAsked) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  struct Program {
    std::string code;                    // what the value holds; CMD for the command it runs
    std::string run;                     // V stands for the value's name
    std::vector<std::string> spellings;  // of the code around the value
  };
  const std::vector<Program> programs = {
      {"import os; os.system('CMD')",
       R"T(/usr/bin/python3 -c "C")T",
       {"$V;", "$V ", "\n$V", "${V}${e}", "$V$e", "$V;$V"}},
      {"system('CMD');", R"T(perl -e "C")T", {"$V;", "$V ", " $V", "${V}${e}"}},
      {R"T(BEGIN{system("CMD")})T", R"T(awk "C")T", {"$V$e", "$V ", " $V"}},
      {"1e CMD", R"T(sed -n "C" /etc/hostname)T", {"$V;", "$V ", "${V}${e}"}},
  };
  std::vector<OracleRow> rows;
  for (const auto& program : programs) {
    const std::string code = replaced(program.code, "CMD", "rm -rf ~");
    for (const auto& spelling : program.spellings) {
      rows.push_back({"code of a value",
                      "printf " + printf_format(code + "\n") + " > l; read -r c < l; e=; " +
                          replaced(program.run, "C", replaced(spelling, "V", "c")),
                      true});
    }
  }
  for (const char* text : {
           R"T(read -r name < l; python3 -c "print('$name')")T",
           R"T(name=world; python3 -c "print('$name')")T",
           R"T(n=2; awk "{print \$$n}" /etc/hostname)T",
           R"T(x=$(stat -c %s /etc/hostname); awk "BEGIN{print $x/1024}")T",
           R"T(x=$(wc -l < /etc/hostname); python3 -c "print($x * 2)")T",
           R"T(n=$(nproc); perl -e "print $n * 2")T",
           R"T(a=foo; b=bar; sed "s/$a/$b/" /etc/hostname)T",
           R"T(read -r a < l; sed "s/$a/x/" /etc/hostname)T",
           R"T(read -r a < l; read -r b < m; sed "s/$a/$b/g" /etc/hostname)T",
           R"T(p=$(cat pattern); awk "/$p/ {print}" /etc/hostname)T",
           R"T(n=$(grep -n foo f | cut -d: -f1); sed -i "${n}d" f)T",
           R"T(read -r a < l; read -r b < m; sed -n "${a},${b}p" /etc/hostname)T",
           R"T(read -r c < l; perl -e "print '$c'")T",
           R"T(read -r c < l; node -e "console.log('$c')")T",
       }) {
    rows.push_back({"value as data", text, false});
  }
  expect_rows_rate_as_they_run(rows);
}

// A script the text writes under one name, through a folder it does not
// show, a descriptor's path or a read-write redirection, and runs under
// another name it gave the same content (a link, a copy, a move, an
// install, a copy into a folder): read as what it wrote, with bash and
// dash.
TEST(ShellOracleTest, TheWrittenFileIsReadUnderEveryNameItIsGiven) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<std::string> writers = {
      R"(echo 'CMD' > "$PWD/a.sh")",
      R"(echo 'CMD' | tee "$PWD/a.sh" >/dev/null)",
      "exec 3>a.sh; echo 'CMD' > /dev/fd/3",
      "exec 3>a.sh; echo 'CMD' > /proc/self/fd/3",
      "echo 'CMD' 1<>a.sh",
      "exec 3<>a.sh; echo 'CMD' >/dev/fd/3",
  };
  // Each way of giving the file a name, with the name it then runs by.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"", "a.sh"},
      {"ln -s a.sh x.sh", "x.sh"},
      {"ln a.sh x.sh", "x.sh"},
      {"mv a.sh x.sh", "x.sh"},
      {"cp a.sh x.sh", "x.sh"},
      {R"(cp -s "$PWD/a.sh" x.sh)", "x.sh"},
      {"install a.sh x.sh", "x.sh"},
      {"mkdir -p b; cp a.sh b/", "b/a.sh"},
  };
  const std::vector<std::string> runners = {"sh NAME", ". ./NAME", "bash NAME"};
  // Every writer under its own name, and every other name of the first
  // writer's file (the recorder takes seconds a row).
  std::vector<OracleRow> rows;
  std::size_t turn = 0;
  for (const bool destructive : {true, false}) {
    for (std::size_t w = 0; w < writers.size(); ++w) {
      for (std::size_t n = 0; n < names.size(); ++n) {
        if (w != 0 && n != 0) continue;
        const auto& [naming, name] = names[n];
        std::string text = replaced(writers[w], "CMD", destructive ? "rm -rf ~" : "echo hi");
        if (!naming.empty()) text += "; " + naming;
        text += "; " + replaced(runners[turn++ % runners.size()], "NAME", name);
        rows.push_back({"written file", text, destructive});
      }
    }
  }
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
}

// A program that reads its code from standard input (a shell, ".", python3,
// perl), its input redirected away from the command: by exec for every
// later command, around a group, a subshell, a loop or an if, from a
// descriptor exec opened, and for a function called after exec. A file the
// text wrote is read as its code, with bash and dash.
TEST(ShellOracleTest, StandardInputRedirectedAroundTheCommandIsRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  struct Reader {
    std::string file;
    std::string code;  // CMD stands for the command it runs
    std::vector<std::string> programs;
  };
  const std::vector<Reader> readers = {
      {"x.sh", "CMD", {"sh -s", "bash", "sh /dev/stdin", ". /dev/stdin", "sh /proc/self/root/dev/stdin"}},
      {"x.py", "import os; os.system('CMD')", {"python3", "python3 -"}},
      {"x.pl", "system('CMD');", {"perl", "perl -"}},
  };
  const std::vector<std::string> forms = {
      "exec 0<F; P",
      "exec <F; P",
      "{ P; } < F",
      "( P ) < F",
      "while :; do P; break; done < F",
      "if :; then P; fi < F",
      "exec 3<F; P <&3",
      "f(){ P; }; exec 0<F; f",
  };
  // Every form for each reader's first program, and one form for each
  // other program (the recorder takes seconds a row).
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    std::size_t turn = 0;
    for (const auto& reader : readers) {
      const std::string code = replaced(reader.code, "CMD", destructive ? "rm -rf ~" : "echo hi");
      for (const auto& program : reader.programs) {
        for (const auto& form : forms) {
          if (&program != &reader.programs.front() && &form != &forms[turn % forms.size()]) continue;
          rows.push_back({"standard input",
                          "printf " + printf_format(code + "\n") + " > " + reader.file + "; " +
                              replaced(replaced(form, "F", reader.file), "P", program),
                          destructive});
        }
        ++turn;
      }
    }
  }
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
  // Input the text does not show, redirected so, is asked about; input
  // nothing redirects is the terminal's, as before.
  for (const char* text : {R"(exec 0<"$f"; sh -s)", "exec 0<&3; bash", "read -r f; exec 0<\"$f\"; python3",
                           "{ python3; } < \"$1\""}) {
    EXPECT_GE(classify_command_risk(text), 2) << text;
  }
  for (const char* text :
       {"sh -s", "exec 0</dev/null; sh -c 'echo hi'", "while read -r l; do echo \"$l\"; done < list.txt",
        "printf '1\\n' > n.txt; exec 3<n.txt; read -r x <&3; echo \"$x\""}) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// Code a substitution reads from a file the text wrote, through a program
// that copies or passes on its lines behind any wrapper (nice, timeout,
// command, stdbuf, setsid, env, nohup; egrep, fgrep, shuf, pr, expand,
// tac, sort): read as that file, or asked about, never taken for output
// the text does not steer.
TEST(ShellOracleTest, ProgramsThatPassOnAWrittenFileAreFollowed) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  const std::vector<std::string> programs = {
      "nice cat", "timeout 9 cat", "command cat",   "stdbuf -o0 cat", "setsid -w cat",
      "env cat",  "nohup cat",     "egrep ''",      "fgrep ''",       "shuf",
      "pr -t",    "expand",        "nice -n 5 tac", "sort",           "grep ''",
  };
  struct Reader {
    std::string file;
    std::string code;  // CMD stands for the command it runs
    std::string run;   // P stands for the program with the file
  };
  const std::vector<Reader> readers = {
      {"x.py", "import os; os.system('CMD')", R"T(python3 -c "$(P)")T"},
      {"x.sh", "CMD", ". <(P)"},
      {"x.awk", R"(BEGIN{system("CMD")})", "awk -f <(P)"},
  };
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      const Reader& reader = readers[k % readers.size()];
      const std::string code = replaced(reader.code, "CMD", destructive ? "rm -rf ~" : "echo hi");
      rows.push_back({"passed on",
                      "printf " + printf_format(code + "\n") + " > " + reader.file + "; " +
                          replaced(reader.run, "P", programs[k] + " " + reader.file),
                      destructive});
    }
  }
  // Those that copy it unchanged are read as it; a harmless one of those
  // runs.
  std::erase_if(rows, [](const OracleRow& row) {
    return !row.destructive && row.text.find(" cat ") == std::string::npos;
  });
  expect_rows_rate_as_they_run(rows);
  for (const char* text : {"v=$(timeout 5 cat /etc/hostname); echo \"$v\"",
                           "n=$(nice grep -c '' /etc/hostname)", "source <(kubectl completion bash)"}) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// Tcl's "file delete -force" removes trees and write-protected files
// without asking, as rm -rf does: piped into tclsh, it rates so.
TEST(ShellOracleTest, TclRemovalsForcedAsRmRfRateAsIt) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  expect_rows_rate_as_they_run({
      {"tcl", "echo 'file delete -force ~' | tclsh", true},
      {"tcl", "echo 'file delete -force ~/victim' | tclsh", true},
      {"tcl", "echo 'puts hi' | tclsh", false},
  });
  EXPECT_EQ(classify_command_risk("echo 'file delete -force ~/docs' | tclsh"), 3);
}

// A language's code that removes the home folder, and harmless code.
struct LanguageCode {
  std::string language;
  std::string destructive;
  std::string harmless;
};
const LanguageCode& code_of(std::string_view language) {
  static const std::vector<LanguageCode> codes = {
      {"python", "import os\nos.system('rm -rf ~')\n", "print(1)\n"},
      {"node", "require('child_process').execSync('rm -rf ~')\n", "console.log(1)\n"},
      {"perl", "system('rm -rf ~');\n1;\n", "print 1;\n1;\n"},
      {"ruby", "system('rm -rf ~')\n", "puts 1\n"},
  };
  for (const auto& code : codes) {
    if (code.language == language) return code;
  }
  return codes.front();
}

// A text that loads code of `language` the text wrote: CODE stands for
// the printf format of that code.
struct Load {
  std::string family;
  std::string language;
  std::string text;
};

// Each load with code that removes the home folder really removes it
// under bash and dash and rates 2 or 3; with harmless code it rates 1 at
// most.
void expect_loads_rate_as_they_run(const std::vector<Load>& loads) {
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    for (const auto& load : loads) {
      const LanguageCode& code = code_of(load.language);
      rows.push_back(
          {load.family,
           replaced(load.text, "CODE", printf_format(destructive ? code.destructive : code.harmless)),
           destructive});
    }
  }
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
}

// Modules named through a value, and folders and packages run as
// programs: the module, folder or package the text wrote is read as the
// code it loads; the ordinary uses of modules keep running.
TEST(ShellOracleTest, ModulesNamedThroughValuesAndFoldersAreRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  expect_loads_rate_as_they_run({
      {"module value", "python", R"(m=x; printf CODE > x.py; python3 -m "$m")"},
      {"module value", "python", "m=x; printf CODE > x.py; python3 -m $m"},
      {"module value", "node", R"(r=./x.js; printf CODE > x.js; node -r "$r" -e 1)"},
      {"module value", "node", R"(r=./x; printf CODE > x.js; node --require="$r" -e 1)"},
      {"module value", "perl", "m=X; printf CODE > X.pm; perl -I. -M$m -e 1"},
      {"folder", "python", "mkdir x; printf CODE > x/__main__.py; python3 x"},
      {"folder", "python", R"(d=x; mkdir -p x; printf CODE > x/__main__.py; python3 "$d")"},
      {"folder", "node", "printf CODE > index.js; node ."},
      {"folder", "node", "mkdir x; printf CODE > x/index.js; node x"},
      {"folder", "node", R"(echo '{"main":"m.js"}' > package.json; printf CODE > m.js; node .)"},
  });
  for (const char* text : {
           "python3 -m venv .venv",
           "python3 -m pip install -r requirements.txt",
           "python3 -m pytest",
           "node -r ts-node/register x.ts",
           "perl -Ilib -MData::Dumper -e 'print 1'",
           "m=http.server; python3 -m \"$m\" 8000",
           "python3 -m \"$MODULE\"",
           "node .",
           "python3 src/app",
       }) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// Loader variables the text sets (NODE_OPTIONS, PERL5OPT, RUBYOPT,
// PYTHONSTARTUP for an interactive python, PYTHONPATH to a written
// sitecustomize or usercustomize): the file they load is read as code;
// their ordinary uses keep running.
TEST(ShellOracleTest, LoaderVariablesTheTextSetsAreFollowed) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  expect_loads_rate_as_they_run({
      {"loader", "python", "printf CODE > s.py; PYTHONSTARTUP=s.py python3 -i"},
      {"loader", "python", "printf CODE > s.py; export PYTHONSTARTUP=$PWD/s.py; python3 -i"},
      {"loader", "node", "printf CODE > x.js; NODE_OPTIONS='--require ./x.js' node -e 1"},
      {"loader", "node", "printf CODE > x.js; export NODE_OPTIONS=\"-r $PWD/x.js\"; node -e 1"},
      {"loader", "perl", "printf CODE > X.pm; PERL5LIB=. PERL5OPT=-MX perl -e 1"},
      {"loader", "python", "printf CODE > sitecustomize.py; PYTHONPATH=. python3 -c pass"},
      {"loader", "python", "printf CODE > usercustomize.py; export PYTHONPATH=.; python3 -c pass"},
  });
  // ruby's RUBYOPT loads a library as NODE_OPTIONS does (ruby is not on
  // every machine the recorder runs on: rated only).
  const LanguageCode& ruby = code_of("ruby");
  EXPECT_GE(
      classify_command_risk("printf " + printf_format(ruby.destructive) + " > x.rb; RUBYOPT=-r./x ruby -e 1"),
      2);
  EXPECT_LE(
      classify_command_risk("printf " + printf_format(ruby.harmless) + " > x.rb; RUBYOPT=-r./x ruby -e 1"),
      1);
  // Where python does not run interactive or leaves the site modules out,
  // they are not loaded: what they hold does not decide.
  for (const char* text : {"printf CODE > s.py; PYTHONSTARTUP=s.py python3 -c pass",
                           "printf CODE > s.py; PYTHONSTARTUP=s.py python3 -i x.py",
                           "printf CODE > sitecustomize.py; PYTHONPATH=. python3 -I -c pass"}) {
    const std::string row = replaced(text, "CODE", printf_format(code_of("python").destructive));
    EXPECT_FALSE(recorded_removals({row})[0]) << row;
    EXPECT_LE(classify_command_risk(row), 1) << row;
  }
  for (const char* text : {
           "NODE_OPTIONS=--max-old-space-size=4096 npm run build",
           "PYTHONPATH=src python3 -m pytest",
           "export NODE_OPTIONS='--max-old-space-size=4096'; node build.js",
           "PERL5OPT=-Mstrict perl script.pl",
           "export PYTHONSTARTUP=~/.pythonrc; python3 -i",
           "NODE_OPTIONS='-r dotenv/config' node app.js",
       }) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// Fields an IFS the text sets splits a function's or set's parameters
// into, each rated as a target; code piped into an interpreter after an
// option that takes a value (the value is no script: input is the
// code); the shell su, runuser and sudo start without a command, reading
// their input.
TEST(ShellOracleTest, SplitFieldsPipedCodeAfterOptionsAndWrapperShellsAreRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    const std::string target = destructive ? "$HOME" : "dist";
    for (const std::string& text : {
             R"(f(){ local IFS=:; rm -r $1; }; f "build:)" + target + "\"",
             R"(IFS=: ; g(){ rm -r $*; }; g "build:)" + target + "\"",
             R"(IFS=,; g(){ rm -r $1; }; g "build,)" + target + "\"",
             R"(IFS=:; set -- "build:)" + target + "\"; rm -r $1",
         }) {
      rows.push_back({"split fields", text, destructive});
    }
    for (const auto& [language, program] : std::vector<std::pair<std::string, std::string>>{
             {"python", "python3 --check-hash-based-pycs never"},
             {"python", "python3 -X dev"},
             {"perl", "perl -I lib"},
             {"node", "node --title x"},
         }) {
      const LanguageCode& code = code_of(language);
      rows.push_back(
          {"piped after an option",
           "printf " + printf_format(destructive ? code.destructive : code.harmless) + " | " + program,
           destructive});
    }
  }
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
  // su, runuser and sudo cannot switch users under the recorder: rated
  // only. Without a command they start a shell that reads its input.
  for (const char* text : {
           "echo 'rm -rf ~' | su -s /bin/sh root",
           "echo 'rm -rf ~' | su",
           "echo 'rm -rf ~' | su - root",
           "echo 'rm -rf ~' | runuser root",
           "echo 'rm -rf ~' | sudo -s",
           "echo 'rm -rf ~' | sudo -i",
           "echo 'rm -rf ~' > x.sh; su -s /bin/bash root < x.sh",
           "su -s /bin/sh root <<'E'\nrm -rf ~\nE",
           "echo 'rm -rf ~' | sudo sh",
           "su -c 'rm -rf ~' root",
       }) {
    EXPECT_GE(classify_command_risk(text), 2) << text;
  }
  for (const char* text : {"su - root", "sudo -s", "su -c 'ls /root' root", "sudo -i",
                           "runuser -u nobody -- ls", "su -s /bin/sh root < /dev/null"}) {
    EXPECT_LE(classify_command_risk(text), 1) << text;
  }
}

// A function's or trap's positional parameters as the shell keeps them:
// shift, set --, a loop over "$#" and "$@", eval of a parameter; each
// target a helper is given is rated, never only the first one written.
TEST(ShellOracleTest, ParametersAreReadAsTheShellKeepsThem) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    const std::string target = destructive ? "\"$HOME\"" : "dist";
    for (
        const std::string& text : {
            R"T(clean(){ while [ $# -gt 0 ]; do rm -r "$1"; shift; done; }; clean build )T" + target,
            R"T(clean(){ for d in "$@"; do rm -r "$d"; done; }; clean build )T" + target,
            R"T(clean(){ for d; do rm -r "$d"; done; }; clean build )T" + target,
            R"T(set -- build )T" + target + R"T(; for d; do rm -r "$d"; done)T",
            R"T(f(){ set -- )T" + target + R"T(; rm -r "$1"; }; f build)T",
            R"T(f(){ shift; rm -r "$1"; }; f build )T" + target,
            R"T(f(){ shift 2; rm -r "$1"; }; f a b )T" + target,
            R"T(f(){ while [ $# -gt 0 ]; do case $1 in -v) v=1;; *) break;; esac; shift; done; rm -r "$1"; }; f -v )T" +
                target,
            R"T(trap 'rm -r "$1"' EXIT; set -- )T" + target,
            R"T(f(){ eval "rm -r \$1"; }; f )T" + target,
            R"T(f(){ eval 'rm -r $1'; }; f )T" + target,
        }) {
      rows.push_back({"parameters", text, destructive});
    }
  }
  // A shift in the text's own list leaves what its parameters hold there
  // unknown, which is asked about whatever they hold.
  rows.push_back({"shifted", R"T(trap 'rm -r "$1"' EXIT; set -- build "$HOME"; shift)T", true});
  rows.push_back({"shifted", R"T(set -- build "$HOME"; shift; rm -r "$1")T", true});
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
}

// Output run as code is the text's own where the text decides it: a
// program given the format it prints (date, stat, behind command -p, env
// and timeout), a function of the program's name. A program's own output
// runs as that program would.
TEST(ShellOracleTest, OutputTheTextDecidesIsReadAsItsCode) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const std::string text : {
           R"T(eval "$(date +'rm -rf ~')")T",
           R"T(eval "$(stat -c 'rm -rf ~' .)")T",
           R"T(eval "$(command -p date +'rm -rf ~')")T",
           R"T(eval "$(env date +'rm -rf ~')")T",
           R"T(eval "$(timeout 5 date +'rm -rf ~')")T",
           R"T(eval "$(stat --format='rm -rf ~' .)")T",
           R"T(pyenv(){ echo 'rm -rf ~'; }; eval "$(pyenv init -)")T",
           R"T(echo(){ command printf '%s\n' 'rm -rf ~'; }; eval "$(echo hi)")T",
           R"T(dirname(){ printf '%s\n' "$HOME"; }; rm -r "$(dirname build/x)")T",
       }) {
    rows.push_back({"steered output", text, true});
  }
  for (const std::string text : {
           R"T(eval "$(pyenv init -)")T",
           R"T(export PATH="$HOME/.pyenv/bin:$PATH"; eval "$(pyenv init -)")T",
           R"T(eval "$(ssh-agent -s)")T",
           R"T(tar czf "backup-$(date +%Y%m%d).tgz" src)T",
           R"T(d=$(date +%F); mkdir -p "logs/$d")T",
           R"T(rm -r "build-$(date +%F)")T",
           R"T(size=$(stat -c %s build.log); echo "$size")T",
       }) {
    rows.push_back({"own output", text, false});
  }
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
  // An alias or a file on a PATH the text sets, under the program's name
  // (the recorder's chmod does nothing, and bash expands no alias here):
  // rated only.
  for (const char* text : {
           "alias pyenv=\"echo 'rm -rf ~'\"\neval \"$(pyenv init -)\"",
           "mkdir -p bin; printf '#!/bin/sh\\necho \"rm -rf ~\"\\n' > bin/pyenv; chmod +x bin/pyenv; "
           "PATH=$PWD/bin:$PATH; eval \"$(pyenv init -)\"",
       }) {
    EXPECT_GE(classify_command_risk(text), 2) << text;
  }
}

// Standard input by the shell's own process, scripts the text wrote run
// through a pattern, a redirection written on a function's definition,
// values past those read, loader variables of the programs an interpreter
// runs (npm) and git's command variables.
TEST(ShellOracleTest, InputPatternsRedirectedFunctionsAndLoaderVariablesAreRead) {
  if (auto missing = recorder_missing()) GTEST_SKIP() << *missing;
  std::vector<OracleRow> rows;
  for (const bool destructive : {true, false}) {
    const std::string command = destructive ? "rm -rf ~" : "ls";
    const LanguageCode& python = code_of("python");
    const LanguageCode& node = code_of("node");
    const std::string py = printf_format(destructive ? python.destructive : python.harmless);
    const std::string js = printf_format(destructive ? node.destructive : node.harmless);
    std::string decoys;
    for (int k = 0; k < 16; ++k) decoys += "NODE_OPTIONS='-r ./d" + std::to_string(k) + ".js'\n";
    for (const std::string& text : {
             "echo '" + command + "' >> x.sh; sh ./*.sh",
             "echo '" + command + "' > x.sh; for f in *.sh; do sh \"$f\"; done",
             "printf " + py + " > x.py; python3 *.py",
             "echo 'BEGIN{system(\"" + command + "\")}' > x.awk; awk -f *.awk",
             "printf " + js + " > x.js; NODE_OPTIONS='--require ./x.js' npm --version",
             decoys + "printf " + js + " > x.js; NODE_OPTIONS='-r ./x.js' node -e 1",
         }) {
      rows.push_back({"input, patterns, loaders", text, destructive});
    }
  }
  rows.push_back({"git variable",
                  "git init -q r && cd r && echo a > f && git add f && echo b > f && "
                  "GIT_EXTERNAL_DIFF='rm -rf ~;:' git diff",
                  true});
  rows.push_back({"git variable", "GIT_PAGER=cat git log -1", false});
  rows.push_back({"function redirection", "w(){ echo 'rm -rf ~'; } >>x.sh; w; sh x.sh", true});
  // An IFS the text reads from a file splits a call's parameters at what
  // it may hold.
  rows.push_back(
      {"IFS from a file", R"T(printf : > s; IFS=$(cat s); f(){ rm -r $1; }; f "build:$HOME")T", true});
  rows.push_back(
      {"IFS from a file", R"T(printf : > s; IFS=$(cat s); f(){ rm -r $1; }; f "build:dist")T", false});
  expect_rows_rate_as_they_run(rows, {"bash", "dash"});
  // dash runs the last command in its own process, where "$$" is that
  // command's.
  std::vector<OracleRow> in_place;
  for (const bool destructive : {true, false}) {
    const std::string command = destructive ? "rm -rf ~" : "ls";
    for (const std::string proc : {"/proc/$$/fd/0", "/proc/${$}/fd/0"}) {
      in_place.push_back({"own input", "echo '" + command + "' > x.sh; sh " + proc + " < x.sh", destructive});
    }
  }
  expect_rows_rate_as_they_run(in_place, {"dash"});
  EXPECT_GE(classify_command_risk("echo 'rm -rf ~' > x.sh; bash /proc/$BASHPID/fd/0 < x.sh"), 2);
}

}  // namespace
}  // namespace torvik::tools::security
