#pragma once

// Reading program code given to an interpreter (Python, Perl, Node.js,
// Ruby, PHP, Tcl, Lua, awk) for the command filter: which programs it
// starts, which shell texts it runs, which files or trees it deletes and
// which processes it kills, when their arguments are literals it can read.
//
// The reading is lexical and bounded: it tokenizes the code once, follows
// simple assignments of literals to names, and recognises the calls of
// each language that run, delete or kill. A name is followed only when
// every binding of it is an assignment of a value it can read (the same
// one wherever it is assigned); loops, parameters, compound assignments and
// changes in place make it unknown. Anything it cannot read in such a call,
// a call reached some way it does not follow (a reference, a dynamic
// import, eval of text it cannot see), and code too large (over 1 MB), too
// deeply nested or too costly to read are reported as unknown. A change of
// the working folder (chdir, cwd=) is written before the commands it
// applies to ("cd '…' && …"). The home folder's spellings of each language
// read as `home` ($HOME when it is empty); code that changes HOME makes
// them unknown. A part the filter could not read (its unknown piece, a
// value the shell text does not show spliced into the code) stays unknown:
// in a command's words it is written as an expansion the filter does not
// follow, and where a statement begins it makes the code unknown. The work
// is linear in the code's size.
// Internal to the guards library.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::tools::security {

// What the reading knows of where the code runs.
struct CodeContext {
  std::string_view home;  // this user's home folder (absolute path)
  // awk -v NAME=VALUE values, as written after "=" (awk decodes their
  // escapes, and so does the reading).
  std::map<std::string, std::string, std::less<>> variables;
};

struct CodeReading {
  // Shell texts (each argument single-quoted) for what the code does with
  // literal arguments: a program it starts, a shell text it runs, a tree or
  // file it deletes (as `rm -r '…'` / `rm '…'`), a kill (as `kill -SIG PID`).
  // The filter rates each like a command of the text itself.
  std::vector<std::string> commands;
  // A call that starts a program, runs a shell text, deletes or kills, with
  // arguments it cannot read; or code too large or strange to read: the
  // filter asks.
  bool unknown = false;
  // Code that both opens a network connection and runs commands (a remote
  // shell).
  bool remote_shell = false;
};

// Reads `code` as the language of `program`, the lowercase program name
// (python, python3, python3.11, pypy3, perl, node, nodejs, ruby, php,
// tclsh, wish, expect, lua, awk, gawk, mawk, nawk, busybox awk…). nullopt
// when `program` is no language it reads.
std::optional<CodeReading> read_code(std::string_view program, std::string_view code,
                                     const CodeContext& context);

}  // namespace torvik::tools::security
