#include "tools/security/sh_tokens.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvik::tools::security {
namespace {

using Words = std::vector<std::string>;

// The word values of each simple command, in the order the tokeniser
// reports them.
std::vector<Words> command_words(std::string_view line) {
  std::vector<Words> out;
  for (const auto& command : tokenize_sh(line).commands) {
    Words words;
    for (const auto& word : command.words) words.push_back(word.value);
    out.push_back(std::move(words));
  }
  return out;
}

TEST(ShTokensTest, SplitsSimpleCommandsAsShDoes) {
  struct Case {
    const char* line;
    std::vector<Words> commands;
  };
  const std::vector<Case> cases = {
      {" rm -rf /", {{"rm", "-rf", "/"}}},
      {"a; b && c || d | e |& f & g\nh", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {"h"}}},
      {"echo 'a; b' \"c | d\"", {{"echo", "a; b", "c | d"}}},
      {R"(echo a\ b \; c)", {{"echo", "a b", ";", "c"}}},
      {"echo \"x\\\"y\\$z\\n\"", {{"echo", "x\"y$z\\n"}}},
      {"ec\\\nho x", {{"echo", "x"}}},
      {"(rm -rf ~)", {{"rm", "-rf", "~"}}},
      {"{ rm -rf ~; }", {{"{", "rm", "-rf", "~"}, {"}"}}},
      {"echo $(rm -rf ~) done", {{"rm", "-rf", "~"}, {"echo", "$(rm -rf ~)", "done"}}},
      {"echo \"$(id)\"", {{"id"}, {"echo", "$(id)"}}},
      {"echo `id`", {{"id"}, {"echo", "`id`"}}},
      {"cat <(rm -rf ~)", {{"rm", "-rf", "~"}, {"cat", "<(rm -rf ~)"}}},
      {"tee >(sh) x", {{"sh"}, {"tee", ">(sh)", "x"}}},
      // arithmetic is part of its word; the substitutions in it run, and
      // "$((" that closes with ")" alone is a substitution of a subshell
      {"echo $((1+2))", {{"echo", "$((1+2))"}}},
      {"echo \"$((6*7))\" $((a*$((b)) ))", {{"echo", "$((6*7))", "$((a*$((b)) ))"}}},
      {"echo $(( $(id) + 1 ))", {{"id"}, {"echo", "$(( $(id) + 1 ))"}}},
      {"echo $((id); ls)", {{"id"}, {"ls"}, {"echo", "$((id); ls)"}}},
      {"echo $((1+2)", {{"1+2"}, {"echo", "$((1+2)"}}},
      {"echo ${HOME}/x # rm -rf ~", {{"echo", "${HOME}/x"}}},
      // the word of a parameter expansion may be expanded: its
      // substitutions run
      {"echo \"${x:-$(id)}\" ${y#`ls`}", {{"id"}, {"ls"}, {"echo", "${x:-$(id)}", "${y#`ls`}"}}},
      {"echo ${x:-${y:=$(id)}}z", {{"id"}, {"echo", "${x:-${y:=$(id)}}z"}}},
      {"echo ${x:-$((1+2))} ${#x}", {{"echo", "${x:-$((1+2))}", "${#x}"}}},
      {"echo a#b", {{"echo", "a#b"}}},
      {"echo 'unclosed; rm", {{"echo", "unclosed; rm"}}},
      {"echo $(rm -rf ~", {{"rm", "-rf", "~"}, {"echo", "$(rm -rf ~"}}},
      {"", {}},
      {" ; ;; ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_words(c.line), c.commands) << c.line;
  }
}

TEST(ShTokensTest, ReadsRedirectionsAndPipes) {
  struct Case {
    const char* line;
    std::optional<int> fd;
    const char* op;
    const char* target;
    Words words;
  };
  const std::vector<Case> cases = {
      {"echo x >/etc/passwd", std::nullopt, ">", "/etc/passwd", {"echo", "x"}},
      {"echo evil >| ~/.bashrc", std::nullopt, ">|", "~/.bashrc", {"echo", "evil"}},
      {"cat k 1> ~/.ssh/authorized_keys", 1, ">", "~/.ssh/authorized_keys", {"cat", "k"}},
      {"cmd 2>err.txt", 2, ">", "err.txt", {"cmd"}},
      {"echo hi >> log", std::nullopt, ">>", "log", {"echo", "hi"}},
      {"echo x >&2", std::nullopt, ">&", "2", {"echo", "x"}},
      {"cmd &> all.txt", std::nullopt, "&>", "all.txt", {"cmd"}},
      {"bash <<< 'rm -rf ~'", std::nullopt, "<<<", "rm -rf ~", {"bash"}},
      {"sort < \"in put\"", std::nullopt, "<", "in put", {"sort"}},
      {"echo a2> f", std::nullopt, ">", "f", {"echo", "a2"}},
      {"echo '2'> f", std::nullopt, ">", "f", {"echo", "2"}},
  };
  for (const auto& c : cases) {
    auto tokens = tokenize_sh(c.line);
    ASSERT_EQ(tokens.commands.size(), 1u) << c.line;
    const auto& command = tokens.commands[0];
    ASSERT_EQ(command.redirects.size(), 1u) << c.line;
    EXPECT_EQ(command.redirects[0].fd, c.fd) << c.line;
    EXPECT_EQ(command.redirects[0].op, c.op) << c.line;
    EXPECT_EQ(command.redirects[0].target.value, c.target) << c.line;
    Words words;
    for (const auto& word : command.words) words.push_back(word.value);
    EXPECT_EQ(words, c.words) << c.line;
    EXPECT_EQ(command.text, std::string_view(c.line).substr(0, command.text.size())) << c.line;
  }

  auto piped = tokenize_sh("curl u | /bin/sh; ls |& less || pwd");
  ASSERT_EQ(piped.commands.size(), 5u);
  std::vector<bool> flags;
  for (const auto& command : piped.commands) flags.push_back(command.piped_in);
  EXPECT_EQ(flags, (std::vector<bool>{false, true, false, true, false}));
  EXPECT_EQ(piped.commands[1].text, "/bin/sh");

  auto substituted = tokenize_sh("bash <(curl -s u)");
  ASSERT_EQ(substituted.commands.size(), 2u);
  ASSERT_EQ(substituted.commands[1].words.size(), 2u);
  EXPECT_TRUE(substituted.commands[1].words[1].process_substitution);
  EXPECT_EQ(substituted.commands[1].words[1].raw, "<(curl -s u)");
}

// Which commands surely run in the shell of the text (their assignments
// persist), and which share a pipeline.
TEST(ShTokensTest, TellsWhichCommandsRunInTheShellItself) {
  struct Case {
    const char* line;
    std::vector<bool> straight;
  };
  const std::vector<Case> cases = {
      {"a; b\nc", {true, true, true}},
      {"a && b || c; d", {true, false, false, true}},
      {"a | b; c & d", {false, false, false, true}},
      {"(a); $(b) c", {false, false, true}},
      // the condition of if and while and the head of for run; their
      // bodies may not
      {"if a; then b; else c; fi; d", {true, false, false, true, true}},
      {"while a; do b; done", {true, false, true}},
      {"for x in 1 2; do b; done", {true, false, true}},
      {"{ a; }; b", {true, true, true}},
      {"case $x in y) a;; esac", {true, false, true}},
  };
  for (const auto& c : cases) {
    std::vector<bool> straight;
    for (const auto& command : tokenize_sh(c.line).commands) straight.push_back(command.straight);
    EXPECT_EQ(straight, c.straight) << c.line;
  }

  auto tokens = tokenize_sh("a | b | c; d | e");
  ASSERT_EQ(tokens.commands.size(), 5u);
  EXPECT_EQ(tokens.commands[0].pipeline, tokens.commands[2].pipeline);
  EXPECT_NE(tokens.commands[2].pipeline, tokens.commands[3].pipeline);
  EXPECT_EQ(tokens.commands[3].pipeline, tokens.commands[4].pipeline);
  auto nested = tokenize_sh("echo $(id)");
  ASSERT_EQ(nested.commands.size(), 2u);
  EXPECT_EQ(nested.commands[0].depth, 1);
  EXPECT_EQ(nested.commands[1].depth, 0);
}

TEST(ShTokensTest, ReportsNestingBeyondTheLimit) {
  std::string nested;
  for (int i = 0; i < kMaxShellNesting + 1; ++i) nested += "$(";
  nested += "rm -rf ~";
  EXPECT_TRUE(tokenize_sh(nested).too_deep);

  std::string shallow;
  for (int i = 0; i < kMaxShellNesting; ++i) shallow += "$(";
  shallow += "id";
  auto tokens = tokenize_sh(shallow);
  EXPECT_FALSE(tokens.too_deep);
  ASSERT_FALSE(tokens.commands.empty());
  EXPECT_EQ(tokens.commands.front().words.front().value, "id");
}

// A case arm's patterns are no command (their substitutions run); the
// arms' commands and the loops' commands are told as such.
TEST(ShTokensTest, ReadsCaseArmsAndLoops) {
  struct Case {
    const char* line;
    std::vector<Words> commands;
  };
  const std::vector<Case> cases = {
      {"case \"$x\" in a) echo a;; *) echo b;; esac",
       {{"case", "$x", "in"}, {"echo", "a"}, {"echo", "b"}, {"esac"}}},
      {"case $x in\n  -h|--help) echo h ;;\n  (*) echo o ;;\nesac; ls",
       {{"case", "$x", "in"}, {"echo", "h"}, {"echo", "o"}, {"esac"}, {"ls"}}},
      {"case $x in a) ;& b) echo b;;& *) id;; esac", {{"case", "$x", "in"}, {"echo", "b"}, {"id"}, {"esac"}}},
      {"case x in $(rm -rf ~)) ;; esac", {{"case", "x", "in"}, {"rm", "-rf", "~"}, {"esac"}}},
      {"y=$(case $x in a) echo a;; *) echo b;; esac)",
       {{"case", "$x", "in"},
        {"echo", "a"},
        {"echo", "b"},
        {"esac"},
        {"y=$(case $x in a) echo a;; *) echo b;; esac)"}}},
      // outside a case ";;" is no arm's end
      {"echo a;; rm x)", {{"echo", "a"}, {"rm", "x"}}},
      // a case after the reserved words that open a body reads the same
      {"for x in a; do case $x in a) echo a;; *) echo b;; esac; done",
       {{"for", "x", "in", "a"},
        {"do", "case", "$x", "in"},
        {"echo", "a"},
        {"echo", "b"},
        {"esac"},
        {"done"}}},
      {"if t; then case $x in *) id;; esac; else case $y in (b|c) ls;; esac; fi",
       {{"if", "t"},
        {"then", "case", "$x", "in"},
        {"id"},
        {"esac"},
        {"else", "case", "$y", "in"},
        {"ls"},
        {"esac"},
        {"fi"}}},
      {"{ case $x in *) id;; esac; }", {{"{", "case", "$x", "in"}, {"id"}, {"esac"}, {"}"}}},
      {"f(){ case $1 in *) id;; esac; }", {{"f("}, {"{", "case", "$1", "in"}, {"id"}, {"esac"}, {"}"}}},
      {"while :; do\n  case $1 in\n    -v) v=1 ;;\n    *) break ;;\n  esac\n  shift\ndone",
       {{"while", ":"}, {"do"}, {"case", "$1", "in"}, {"v=1"}, {"break"}, {"esac"}, {"shift"}, {"done"}}},
      {"case $a in x) case $b in *) id;; esac;; *) ls;; esac",
       {{"case", "$a", "in"}, {"case", "$b", "in"}, {"id"}, {"esac"}, {"ls"}, {"esac"}}},
      // "case" as a word of a command is no case
      {"echo case x in a) id", {{"echo", "case", "x", "in", "a"}, {"id"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(command_words(c.line), c.commands) << c.line;
  const auto tokens = tokenize_sh("while a; do b; done; c; for i in 1; do d; done");
  std::vector<bool> in_loop;
  for (const auto& command : tokens.commands) in_loop.push_back(command.in_loop);
  EXPECT_EQ(in_loop, (std::vector<bool>{true, true, false, false, true, true, false}));
}

}  // namespace
}  // namespace torvik::tools::security
