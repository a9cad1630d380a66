// The positional parameters that a function call, set --, a shell's words
// after its -c text and find -exec give a text, read as bash expands them:
// a generated table of words (every parameter form) and argument lists, in
// each of those ways of giving them, compared with what bash itself prints
// for the same word. Every row reads as bash's value (among the ways the
// reading gives) or as unknown; a bash error (nothing runs after it) needs
// neither.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/security/program_output.h"
#include "tools/security/sh_tokens.h"
#include "tools/security/sh_words.h"

namespace torvik::tools::security {
namespace {

using Fields = std::vector<std::string>;

struct Reading {
  bool unknown = false;
  std::set<Fields> ways;
};

// The fields `word` expands to, read with the positional parameters `args`.
Reading read_with_positional(const std::string& word, std::vector<ShWord> args) {
  Reading out;
  for (const auto& text : with_positional("p " + word, args)) {
    ReadingBudget budget(1'000'000);
    ShellState state(budget);
    int id = state.add_text(text, std::nullopt, false);
    auto tokens = tokenize_sh(state.text(id));
    if (tokens.commands.size() != 1) {
      out.unknown = true;
      continue;
    }
    std::set<Fields> ways = {Fields{}};
    const auto& words = tokens.commands[0].words;
    for (std::size_t n = 1; n < words.size(); ++n) {
      auto read = read_argument_word(words[n].raw, state.place_of(id, words[n].raw), state);
      if (read.unknown || read.too_deep || read.split_unknown) out.unknown = true;
      std::set<Fields> next;
      for (const auto& way : ways) {
        for (const auto& fields : read.ways) {
          Fields longer = way;
          for (const auto& field : fields) {
            if (field.text.find(kUnknownPiece) != std::string::npos) out.unknown = true;
            longer.push_back(field.text);
          }
          next.insert(std::move(longer));
        }
      }
      ways = std::move(next);
    }
    out.ways.insert(ways.begin(), ways.end());
  }
  return out;
}

TEST(PositionalExpansionTest, ReadsEveryParameterFormAsBashExpandsIt) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  std::vector<std::string> words;
  const std::vector<std::string> operations = {
      "",      ":-dw",  "-dw",   ":-d w", ":+al",  "+al",   ":=dw",   "=dw",    ":?no", "?no",
      "#a",    "##*/",  "#*b",   "%/*",   "%%/*",  "%b",    "/a/X",   "//a/X",  "/#a/X", "/%b/X",
      "//b",   "/b",    ":-$1x", "#[ab]", "%%[!/]*"};
  for (const char* parameter : {"1", "2", "3", "@", "*"}) {
    for (const auto& operation : operations) {
      const std::string expansion = "${" + std::string(parameter) + operation + "}";
      words.push_back("\"" + expansion + "\"");
      // (The forms that may stop the shell each cost a subshell: quoted only.)
      if (operation.find_first_of("?=") != std::string::npos) continue;
      words.push_back(expansion);
      words.push_back("x" + expansion + "y");
      words.push_back("\"x" + expansion + "y\"");
    }
    words.push_back("${#" + std::string(parameter) + "}");
    words.push_back(std::string("$") + parameter);
    words.push_back(std::string("\"$") + parameter + "\"");
    words.push_back(std::string("\"x$") + parameter + "y\"");
  }
  // Argument lists as written; "$V" is a value the reading does not see.
  const std::vector<std::string> argument_lists = {
      "", "''", "a", "'a b'", "'' b", "ab/cd '' x", "'a/b/c' ba", "\"$V\" b", "bab 'x y' ''"};
  // Each context runs `body` (the words' rows) with the arguments `args`.
  struct Context {
    const char* name;
    std::string (*run)(const std::string& body, const std::string& args);
    bool path_after;  // find adds the path it found
  };
  const std::vector<Context> contexts = {
      {"function call", [](const std::string& b, const std::string& a) { return "f(){ " + b + " }; f " + a; },
       false},
      {"set --", [](const std::string& b, const std::string& a) { return "set -- " + a + "; " + b; }, false},
      {"sh -c", [](const std::string& b, const std::string& a) { return "bash -c \"$P\"'; " + b + "' sh " + a; },
       false},
      {"find -exec sh -c",
       [](const std::string& b, const std::string& a) {
         return "find /tmp -maxdepth 0 -exec bash -c \"$P\"'; " + b + "' sh " + a + " {} \\;";
       },
       true},
  };
  // One row a word: p prints its argument count and its arguments, each
  // ended by \037; a word that may stop the shell with an error runs in a
  // subshell of its own.
  const std::string printer = R"(p(){ printf "%s\037" "$#"; printf "%s\037" "$@"; })";
  std::string body;
  for (const auto& word : words) {
    const bool may_fail = word.find('?') != std::string::npos || word.find('=') != std::string::npos;
    body += may_fail ? "(p " + word + ") 2>/dev/null || printf \"!\"; echo \"~\"; " : "p " + word + "; echo \"~\"; ";
  }
  std::size_t rows = 0;
  std::size_t known = 0;
  for (const auto& context : contexts) {
    std::string script = "P='" + printer + "'; eval \"$P\"; V=zz/b\n";
    for (const auto& args : argument_lists) script += context.run(body, args) + "\n";
    // A file, as the script is longer than one argument may be.
    const auto file = std::filesystem::temp_directory_path() /
                      ("positional-table-" + std::to_string(::getpid()) + ".sh");
    {
      std::ofstream out(file);
      out << script;
    }
    auto output = output_of("/bin/bash", {file.string()}, std::filesystem::temp_directory_path().string(),
                            std::chrono::seconds(600));
    std::filesystem::remove(file);
    ASSERT_TRUE(output.has_value()) << context.name;
    std::size_t at = 0;
    for (const auto& args : argument_lists) {
      const std::string call_text = "f " + args;  // the words' views point into it
      auto call = tokenize_sh(call_text);
      ASSERT_EQ(call.commands.size(), 1u);
      std::vector<ShWord> positional = call.commands[0].words;
      if (context.path_after) positional.push_back(ShWord{"/tmp", "/tmp", false});
      for (const auto& word : words) {
        auto end = output->find("~\n", at);
        ASSERT_NE(end, std::string::npos) << context.name << ": output ends early at p " << word << " with " << args << ": " << output->substr(at, 300);
        std::string line = output->substr(at, end - at);
        at = end + 2;
        ++rows;
        if (line.empty() || line.find('!') != std::string::npos) continue;  // bash stopped with an error
        Fields fields;
        for (std::size_t i = 0, next; (next = line.find('\037', i)) != std::string::npos; i = next + 1) {
          fields.push_back(line.substr(i, next - i));
        }
        ASSERT_FALSE(fields.empty()) << context.name << ": p " << word << " with " << args << ": " << line;
        const std::size_t count = std::stoul(fields.front());
        Fields bash(fields.begin() + 1, fields.begin() + 1 + static_cast<std::ptrdiff_t>(count));
        Reading read = read_with_positional(word, positional);
        if (read.unknown) continue;
        ++known;
        std::string shown;
        for (const auto& way : read.ways) {
          shown += "(";
          for (const auto& f : way) shown += "[" + f + "]";
          shown += ")";
        }
        std::string real;
        for (const auto& f : bash) real += "[" + f + "]";
        EXPECT_TRUE(read.ways.contains(bash))
            << context.name << ": p " << word << " with " << args << "\n  bash: " << real << "\n  read: " << shown;
      }
    }
  }
  // The words that a literal argument list decides read as known values:
  // a reading that said "unknown" everywhere would pass the rows above.
  for (const char* word : {"\"${1:-dw}\"", "${2-dw}", "\"${1#a}\"", "${1//a/X}", "${#1}", "\"$@\"", "${3:+al}"}) {
    EXPECT_FALSE(read_with_positional(word, tokenize_sh("f 'a b' '' x").commands[0].words).unknown) << word;
  }
  RecordProperty("rows", static_cast<int>(rows));
  RecordProperty("known_rows", static_cast<int>(known));
  std::cout << "expansion table: " << rows << " rows, " << known << " read as known values\n";
}

}  // namespace
}  // namespace torvik::tools::security
