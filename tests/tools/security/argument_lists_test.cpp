// The argument lists a destructive program is given, as the filter reads
// them, against what bash really gives it: a generated table of values
// (blanks, separators, patterns, the home folder, empty ones) written in
// words of every quoting, in the contexts that make fields of them (for
// lists, unquoted expansions, command substitutions, positional parameters
// of a function, set -- and sh -c, loops that change a value, IFS the text
// sets). bash runs each row with a recorder in place of rm that prints its
// arguments; every list bash gives must be among the lists the reading
// gives (a pattern field standing for each name it matches), or the
// reading must say it does not know.

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/security/command_filter.h"
#include "tools/security/program_output.h"

namespace torvik::tools::security {
namespace {

namespace fs = std::filesystem;
using Fields = std::vector<std::string>;

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The rows: each a text that runs rm (the recorder) some number of times.
std::vector<std::string> generated_rows() {
  // Values as written in an assignment's value.
  const std::vector<std::string> values = {
      "\"build $HOME\"",     "'a  b  c'", "' lead trail '", "''",
      "\"$(echo build ~)\"", "'a*'",      "'a:b c'",        "\"$HOME/x y\"",
  };
  // Ways of handing a value `$p` to rm through a for list.
  const std::vector<std::string> lists = {"$p",
                                          "\"$p\"",
                                          "$p z",
                                          "\"$p\" $p",
                                          "${p}",
                                          "$(echo $p)",
                                          "\"$(echo $p)\"",
                                          "`echo $p`",
                                          "$(printf '%s\\n' $p)",
                                          "x$p",
                                          "${p:-d}",
                                          "${q:-$p}"};
  // Words that expand `$p` as an argument of rm itself.
  const std::vector<std::string> words = {"$p",      "\"$p\"",     "x$p",      "\"$p\"y",
                                          "${p:-z}", "$(echo $p)", "`echo $p`"};
  // Positional words in a body, and the argument lists given to it.
  const std::vector<std::string> positional = {"$1", "\"$1\"", "$@", "\"$@\"", "$*", "\"$*\"", "x$1", "${1}"};
  const std::vector<std::string> arguments = {"\"$p\"", "$p", "\"$p\" z"};

  std::vector<std::string> rows;
  for (const auto& value : values) {
    const std::string set = "p=" + value + "; ";
    for (const auto& list : lists) rows.push_back(set + "for d in " + list + "; do rm -r \"$d\"; done");
    for (const auto& list : {"$p", "\"$p\""}) {
      rows.push_back(set + "for d in " + std::string(list) + "; do rm -r $d; done");
      rows.push_back(set + "for d in " + std::string(list) + "; do rm -r \"$d\"/x; done");
    }
    for (const auto& word : words) rows.push_back(set + "rm -r " + word);
    for (const auto& body : positional) {
      for (const auto& args : arguments) {
        rows.push_back(set + "f(){ rm -r " + body + "; }; f " + args);
        rows.push_back(set + "set -- " + args + "; rm -r " + body);
      }
      // sh -c with the value given after its text.
      rows.push_back(set + "sh -c 'rm -r " + body + "' sh \"$p\"");
      rows.push_back(set + "sh -c 'rm -r " + body + "' sh $p");
    }
  }
  // IFS the text sets.
  for (const std::string ifs : {"IFS=:", "IFS=': '", "IFS=,"}) {
    for (const std::string value : {"'a:b c'", "'x,y:z'"}) {
      rows.push_back(ifs + "; p=" + value + "; for d in $p; do rm -r \"$d\"; done");
      rows.push_back(ifs + "; p=" + value + "; rm -r $p");
    }
  }
  // Loops that change a value.
  for (const std::string start : {"$HOME/proj/build", "a/b/c"}) {
    const std::string set = "d=" + start + "; ";
    rows.push_back(set + "for i in 1 2; do d=${d%/*}; done; rm -r \"$d\"");
    rows.push_back(set + "while [ \"${d#*/}\" != \"$d\" ]; do d=${d%/*}; done; rm -r \"$d\"");
    rows.push_back(set +
                   "until [ \"$d\" = . ] || [ \"$d\" = / ]; do d=$(dirname \"$d\"); done; rm -r \"$d\"");
    rows.push_back(set + "for i in 1; do d=$d/x; done; rm -r \"$d\"");
    rows.push_back(set + "n=0; while [ $n -lt 2 ]; do n=$((n+1)); done; rm -r \"$d$n\"");
  }
  return rows;
}

// The reading's field `field` matches bash's `real`: alike once the home
// folder's spellings are written out ("~" is read as the home folder
// wherever it stands, which a literal "~" is not), or a pattern matching
// it.
bool field_matches(const std::string& field, const std::string& real, const std::string& home) {
  for (std::string candidate : {field, replaced(field, "~", home)}) {
    candidate = replaced(candidate, "$HOME", home);
    if (candidate == real) return true;
    if (candidate.find_first_of("*?[") != std::string::npos &&
        ::fnmatch(candidate.c_str(), real.c_str(), 0) == 0)
      return true;
  }
  return false;
}

bool is_pattern(const std::string& field) { return field.find_first_of("*?[") != std::string::npos; }

// The reading's list `read` matches bash's `real` from the given fields on:
// a pattern field stands for one or more names it matches (the names the
// shell found), any other field for one.
bool list_matches(const Fields& read, const Fields& real, const std::string& home, std::size_t r = 0,
                  std::size_t b = 0) {
  if (r == read.size() || b == real.size()) return r == read.size() && b == real.size();
  if (!field_matches(read[r], real[b], home)) return false;
  if (list_matches(read, real, home, r + 1, b + 1)) return true;
  return is_pattern(read[r]) && list_matches(read, real, home, r, b + 1);
}

TEST(ArgumentListsTest, ReadsTheArgumentsBashGivesAProgram) {
  if (::access("/bin/bash", X_OK) != 0 || ::access("/bin/sh", X_OK) != 0) GTEST_SKIP() << "no bash";
  const auto rows = generated_rows();
  // A folder of its own: the home folder, the working folder with files a
  // pattern matches, and the recorder standing for rm.
  const fs::path top = fs::temp_directory_path() / ("argument-lists-" + std::to_string(::getpid()));
  fs::remove_all(top);
  const fs::path home = top / "home";
  const fs::path work = top / "work";
  const fs::path bin = top / "bin";
  for (const auto& folder : {home, work, bin}) fs::create_directories(folder);
  for (const char* name : {"a1", "a2", "q1"}) std::ofstream(work / name) << "x\n";
  {
    std::ofstream recorder(bin / "rm");
    recorder << "#!/bin/sh\nprintf '\\036'; for a in \"$@\"; do printf '%s\\037' \"$a\"; done\n";
  }
  fs::permissions(bin / "rm", fs::perms::owner_all);
  // Each row in a subshell of its own, ended by a line "~". The recorder
  // is also a function of the shell, which saves starting a program where
  // no other shell runs.
  std::string script = "export PATH='" + bin.string() + "':$PATH HOME='" + home.string() + "'; cd '" +
                       work.string() + "' || exit 1\n" +
                       "rm(){ printf '\\036'; for a in \"$@\"; do printf '%s\\037' \"$a\"; done; }\n";
  for (const auto& row : rows) script += "(" + row + "\n) 2>/dev/null; echo '~'\n";
  const fs::path file = top / "rows.sh";
  std::ofstream(file) << script;
  auto output = output_of("/bin/bash", {file.string()}, home.string(), std::chrono::seconds(600));
  fs::remove_all(top);
  ASSERT_TRUE(output.has_value());

  std::size_t at = 0;
  std::size_t known = 0;
  std::size_t lists = 0;
  for (const auto& row : rows) {
    const auto end = output->find("~\n", at);
    ASSERT_NE(end, std::string::npos) << "output ends early at " << row;
    const std::string line = output->substr(at, end - at);
    at = end + 2;
    // bash's lists: one per run of the recorder.
    std::vector<Fields> real;
    for (std::size_t call = line.find('\036'); call != std::string::npos;) {
      const std::size_t next = line.find('\036', call + 1);
      const std::string args =
          line.substr(call + 1, next == std::string::npos ? std::string::npos : next - call - 1);
      Fields fields;
      for (std::size_t i = 0, stop; (stop = args.find('\037', i)) != std::string::npos; i = stop + 1) {
        fields.push_back(args.substr(i, stop - i));
      }
      real.push_back(std::move(fields));
      call = next;
    }
    const ArgumentLists read = read_argument_lists(row, "rm");
    if (read.unknown) continue;
    ++known;
    lists += real.size();
    for (const auto& fields : real) {
      const bool found = std::any_of(read.lists.begin(), read.lists.end(), [&](const Fields& way) {
        return list_matches(way, fields, home.string());
      });
      std::string shown;
      for (const auto& way : read.lists) {
        shown += "(";
        for (const auto& f : way) shown += "[" + f + "]";
        shown += ")";
      }
      std::string bash;
      for (const auto& f : fields) bash += "[" + f + "]";
      EXPECT_TRUE(found) << row << "\n  bash: " << bash << "\n  read: " << shown;
    }
  }
  // A reading that said "unknown" everywhere would pass the rows above.
  EXPECT_GT(known * 2, rows.size());
  RecordProperty("rows", static_cast<int>(rows.size()));
  RecordProperty("known_rows", static_cast<int>(known));
  std::cout << "argument list table: " << rows.size() << " rows, " << known << " read as known lists ("
            << lists << " runs of rm compared)\n";
}

// The lists the texts that removed the home folder were read as: the home
// folder among them, or unknown.
TEST(ArgumentListsTest, ValuesSplitIntoFieldsReachTheHomeFolder) {
  for (const char* text : {
           R"(p="build $HOME"; for d in $p; do rm -r "$d"; done)",
           R"(for d in $(echo build ~); do rm -r "$d"; done)",
           R"(for d in `printf '%s\n' build ~`; do rm -r "$d"; done)",
           R"(f(){ rm -r $1; }; f "build $HOME")",
           R"(sh -c 'rm -r $1' sh "build $HOME")",
       }) {
    const auto read = read_argument_lists(text, "rm");
    const bool home = std::any_of(read.lists.begin(), read.lists.end(), [](const Fields& list) {
      return std::any_of(list.begin(), list.end(),
                         [](const std::string& f) { return f == "$HOME" || f == "~"; });
    });
    EXPECT_TRUE(home || read.unknown) << text;
  }
}

}  // namespace
}  // namespace torvik::tools::security
