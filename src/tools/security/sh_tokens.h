#pragma once

// A POSIX sh tokeniser for the command filter: it splits a command line into
// the simple commands the shell would run and gives each one's words and
// redirections. It follows quotes ('…', "…"), backslash escapes, the
// operators ; & && || | |& and line feeds, subshells ( ), groups { } (the
// braces are ordinary words, as in sh), command substitutions $( ) and
// backticks, arithmetic expansions $(( )) and parameter expansions ${ } (a
// part of their word; the substitutions in them are read), process
// substitutions <( ) and >( ), comments and the redirection operators
// including here-strings (<<<). It expands nothing and never fails: unclosed
// quotes and substitutions run to the end of the text.
// Here-document bodies are not set apart: their lines are tokenised as
// commands, which can only make a rating stricter. Linear in the length of
// the text; nesting deeper than kMaxShellNesting is not descended into and
// is reported instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::tools::security {

inline constexpr int kMaxShellNesting = 64;

struct ShWord {
  std::string_view raw;  // as written, quotes and escapes included
  std::string value;     // quotes and escapes removed; substitutions kept as written
  // The word starts with a process substitution "<(" (the program sees a
  // file name that reads the inner command's output).
  bool process_substitution = false;
};

struct ShRedirect {
  std::optional<int> fd;  // the stream number written before the operator
  std::string_view op;    // "<", ">", ">|", ">>", "<>", "<&", ">&", "<<", "<<-", "<<<"
  ShWord target;          // the word after the operator (empty when missing)
};

struct SimpleCommand {
  std::string_view text;  // as written, from its first to its last token
  std::vector<ShWord> words;
  std::vector<ShRedirect> redirects;
  bool piped_in = false;  // its standard input comes from "|" or "|&"
  // How deep it is nested in substitutions and subshells: 0 in the text's
  // own list.
  int depth = 0;
  // It runs in the shell of the text itself, every time the text runs up
  // to it: not nested, not inside a compound command (the body of an if,
  // while, for or case; its condition or head counts, as does a brace
  // group), not after "&&" or "||", not in a pipeline and not in the
  // background. Only such assignments surely persist. (A brace group that
  // is a function's body does not run where it stands; the tokeniser does
  // not tell.)
  bool straight = false;
  // Commands joined by pipes share this number.
  int pipeline = 0;
  // It stands in a loop (the condition or body of a while or until, the
  // head or body of a for or select) of its list: it may run many times.
  bool in_loop = false;
};

struct ShTokens {
  // In the order their text ends: the commands inside a substitution come
  // before the command that holds it.
  std::vector<SimpleCommand> commands;
  bool too_deep = false;  // some nesting was deeper than kMaxShellNesting
  // The characters that words holding substitutions copied: nested
  // substitutions copy their text once for each level, so this may exceed
  // the text's length (by kMaxShellNesting times at most).
  std::size_t copied = 0;
};

ShTokens tokenize_sh(std::string_view command);

// Reserved words of sh that may stand before a command.
bool is_reserved_prefix(std::string_view word);

// The end of an arithmetic expansion "$((…))" that starts at `pos` (on the
// "$"): the position after its "))". npos when the text there is not one: a
// command substitution whose list starts with a subshell ("$((a); b)") ends
// in ")" alone, and sh reads it as that; an unclosed one is read the same way.
std::size_t arithmetic_end(std::string_view text, std::size_t pos);

}  // namespace torvik::tools::security
