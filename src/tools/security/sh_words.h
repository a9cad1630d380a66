#pragma once

// Reading a word of a shell command as sh would expand it, for the command
// filter: which program a command word names when it is written through a
// variable, quoting, a command substitution or a pattern. Only what the
// text itself shows is read: a variable that the text assigns a value to, a
// quoted or escaped name, ANSI-C quoting ($'…'), the output of echo and
// printf of literal text, brace expansion, and a pattern matched against
// the names of the programs the filter rates by name. Anything else (a
// variable the text does not set, another program's output, an arithmetic
// result) is reported as not readable.
// Internal to the guards library.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/security/sh_tokens.h"

namespace torvik::tools::security {

// The variables that one shell text assigns, and those of the texts it runs
// in (a text given to sh -c or eval sees its caller's).
class ShellVariables {
 public:
  // `budget` counts the reading steps left for the whole rating; it is
  // shared by every scope of one rating and keeps the work bounded.
  ShellVariables(std::string_view text, const ShellVariables* parent, int& budget);

  // Records the assignments of one simple command of the text: NAME=value
  // words in front of the program and after export, declare, local,
  // readonly and typeset, the names of a for loop, and the names that read,
  // mapfile and readarray set (values the text does not show).
  void note(const SimpleCommand& command);

  struct Assignment {
    std::optional<std::string_view> value;  // as written; none when not shown
    const char* end;                        // where the assignment ends in the text
  };

  std::string_view text() const { return text_; }
  const ShellVariables* parent() const { return parent_; }
  const std::vector<Assignment>* find(std::string_view name) const;
  int& budget() const { return budget_; }

 private:
  std::string_view text_;
  const ShellVariables* parent_;
  int& budget_;
  std::unordered_map<std::string, std::vector<Assignment>> assignments_;
};

// One field a word expands to.
struct ShField {
  std::string text;
  bool pattern = false;  // holds an unquoted "*", "?" or "["
};

struct WordReadings {
  // The ways the word may read, each as the fields it splits into. A
  // pattern that names the program is replaced by each name of a program
  // rated by name that it matches.
  std::vector<std::vector<ShField>> ways;
  // It may also read in a way the text does not show.
  bool unknown = false;
  // Reading went deeper or wider than the limits.
  bool too_deep = false;
  // The commands whose output is part of the word.
  std::vector<std::string> substitutions;
};

// The ways the command word `raw` (as written) reads with `variables`; a
// pattern is matched against `programs`.
WordReadings read_command_word(std::string_view raw, const ShellVariables& variables,
                               const std::vector<std::string_view>& programs);

// The texts the word `raw` may expand to, fields joined as eval joins
// them; none when the text does not show every one or there are more than
// the limits allow.
std::optional<std::vector<std::string>> read_word_texts(std::string_view raw,
                                                        const ShellVariables& variables);

// The words a brace expansion in `raw` ("{rm,-rf,~}", "x{a,b}y") makes, as
// shell text; none when `raw` has no brace expansion with alternatives.
std::optional<std::string> expand_braces(std::string_view raw);

// The name after the last "/" of `raw` outside any expansion, when that part
// is literal ("$HOME/bin/cargo", "$(npm bin)/eslint"): the program that runs
// whatever the folder is.
std::optional<std::string> literal_last_part(std::string_view raw);

// A command word that sh does not expand: no parameter expansion,
// substitution, ANSI-C quoting, unquoted pattern or brace. "[" and "[[" are
// the test commands. Only the part in front of a "(" that opens no
// substitution counts: sh runs no word that holds one, and what PowerShell
// runs ("iex($x)") is named in front of it.
bool is_literal_command_word(std::string_view raw);

// A variable assignment written before a command ("NAME=value", or bash's
// "NAME[index]=value").
bool is_assignment(std::string_view raw);

// Reserved words of sh that may stand before a command.
bool is_reserved_prefix(std::string_view word);

}  // namespace torvik::tools::security
