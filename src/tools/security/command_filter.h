#pragma once

// Risk rating of one shell command text before the shell tool runs it. The
// filter only rates; the security layers turn the rating into a verdict.
// Thread-safe: the pattern tables are built once, on first use, and shared
// read-only afterwards.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::tools::security {

// 0 known harmless command, 1 unrated command, 2 high risk, 3 critical.
using RiskLevel = std::uint8_t;

inline constexpr RiskLevel kRiskHarmless = 0;
inline constexpr RiskLevel kRiskUnrated = 1;
inline constexpr RiskLevel kRiskHigh = 2;
inline constexpr RiskLevel kRiskCritical = 3;

// Rates `command`. A command of one segment is rated by the tables in order:
// critical patterns (3), keyword patterns and markers (2), the harmless first
// word (0), special dangerous operations (3), otherwise 1. A command of
// several segments (see command_segments) is rated at the highest of the
// whole text rated without the harmless-first-word step and of each segment
// rated on its own, so a harmless first word cannot cover what follows it.
// The command is also read as POSIX sh reads it (see sh_tokens.h), and each
// simple command it runs, nested ones included, can only raise the level:
// - its text as written is rated by the tables;
// - so is its program with the arguments, once reserved words, assignments,
//   wrapper programs (sudo, doas, time, nice, nohup, env, command, exec,
//   xargs, timeout, stdbuf, setsid, flock, perf, valgrind, gdb --args and
//   the others program_rules.cpp lists, with their options) and the
//   program's folder are removed; env -S text is rated as a command;
// - rm with a recursive and a force option, in any spelling of the short
//   letters or the long options, and an argument holding "/", "~" or "*" is
//   critical; so is a recursive rm without -f of the root or home folder,
//   the entries right inside them or a system folder (rm asks nothing when
//   its input is no terminal), and dd reading /dev/zero, /dev/random or
//   /dev/urandom into anything but a regular file;
// - a block device (/dev/sd*, /dev/nvme*, /dev/vd*, /dev/mmcblk*) named as
//   an argument, dd's output file or an output redirection is high risk;
// - sh, bash, dash and zsh given -c are rated by that text, and given a
//   here-string program by the here-string;
// - a shell or script interpreter (python*, perl, ruby, node) that reads its
//   program from standard input (no -c, -e, -m or script operand) fed by a
//   pipe or a process substitution, or given a process substitution as its
//   script, is critical.
// - a command word that is not a literal (it holds an expansion, a
//   substitution, ANSI-C quoting, a pattern or a brace expansion) is read as
//   sh would expand it, as far as the text shows (see sh_words.h: variables
//   the text assigns, $'…', echo and printf of literal text, braces, a
//   pattern matched against the programs rated by name), and the command is
//   rated with each program it may name; the last part of a path that is
//   literal names the program whatever its folder ("$HOME/bin/cargo"). A
//   name the text cannot show is high risk, and the words after it are
//   rated as a command too (the name may be a wrapper). A command word made
//   by a program that fetches from the network is critical. eval is rated
//   by its arguments joined as a command;
// - arithmetic ($((…))) is no command substitution: only the substitutions
//   inside it run;
// - xargs adds any path to the command it runs; find -delete is rated as
//   rm -rf of its starting points, and the command of find -exec, -execdir,
//   -ok and -okdir is rated with "{}" standing for any path; rm, shred and
//   unlink run so from the root or home folder, a drive or a system folder
//   are critical. A name or path test (-name, -iname, -path, -ipath,
//   -regex, …) in front of the action, not negated, not matching every
//   entry and not in an expression with alternatives, limits it: -delete
//   and rm of "{}" then rate as the plain command, unless the test may
//   choose a starting point itself (rm -r of "{}"; -delete when only the
//   starting points are looked at and one is the root or home folder or a
//   system folder); cmd /c and /k are rated
//   by the command after them;
// - "." and source are read as shells reading their program from a file,
//   and a process substitution as that file is critical only when its
//   command fetches from the network (curl, wget, iwr, irm, …); an
//   interpreter or shell whose program is /dev/stdin reads its input;
// - an interpreter given its program (-c, -e) as the output of a command
//   that fetches, a file that a fetching program of the same text wrote
//   (curl -o, wget, a redirection of its output) run as a program or a
//   script, and a pipe into iex or Invoke-Expression are critical;
// - a write to a system file (/etc, C:\Windows) through a redirection, cp,
//   mv (which also removes its sources), install, tee or dd of= is
//   critical, as the special operation "> /etc/" is;
// - recursive chmod, chown and chgrp of the root or home folder, their
//   entries or a system folder, kill of
//   every process (-1), killall5, mkfs in any form, wipefs erasing signatures, shred
//   of a device or a key file, a shell function that runs itself (the fork
//   bomb), nc told to run a program, a shell or interpreter with its streams
//   on a /dev/tcp or /dev/udp connection, PowerShell given an encoded command
//   (any leading part of -EncodedCommand, or -ec, also as "-e:…"), and rd, rmdir, del and
//   erase with /s and /q in any order are critical;
// - the targets, options and pids of a destructive program (rm, find,
//   chmod, chown, chgrp, kill, shred, dd and the programs below) are read
//   through the values the text gives them (see sh_words.h; also
//   substitutions of echo, printf %s, dirname, mktemp and "cd DIR && pwd",
//   and integer arithmetic) and rated as the plain command; a value the
//   text does not show stands for the worst one ("-rf", "-1", "/", "~")
//   and counts as high risk at most;
// - a cd moves where relative targets point until the next cd or the end
//   of the subshell or substitution it runs in ("cd ~ && rm -r *" is "rm
//   -r ~/*"), and a loop's body that moved it is read again from there; a
//   function's body is rated at each call (with the redirections written
//   on its definition) and a trap's action where it is set and wherever
//   the folder changes later, each in the folder that holds there. Where a
//   body shifts or sets its positional parameters, each one it uses may be
//   any of the call's arguments; a trap's action is read with each list
//   that set gives them. Paths are normalised before they are judged (".", "..",
//   repeated "/", the home folder's spellings, links the text makes with
//   ln -s); a folder above the start folder or one the text cannot show
//   counts as high risk at most. The home folder's path ($HOME and the
//   account database's) and the folders above it count as "~" does;
// - mv, rsync --remove-source-files and rm (recursive or not) of the home
//   or root folder or every entry of one rate as rm -r of it, and find
//   -delete or -exec rm over either is critical unless its name tests
//   choose only files made to be thrown away ("*.tmp", "*.log");
// - command text that a program runs from its options, scripts or input
//   is rated as a command: sed's e and s///e (-e, -f of a file the text
//   wrote), vi/vim/ex -c, --cmd, +… and -S, git -c settings that name
//   commands (alias.*=!…, core.pager, core.sshCommand, core.fsmonitor,
//   diff.external, …), make --eval, -E and makefiles from "-f -" or a file
//   the text wrote, ssh -o ProxyCommand/LocalCommand, tar
//   --checkpoint-action=exec=, --to-command, -I, -F, tmux new and the like,
//   screen -dm; what they run that the text does not show is high risk;
// - tar --remove-files, zip -m, cmake -E remove_directory/rm/remove and git
//   clean -f with -d or -x are rated as the rm -r of what they remove;
// - interpreter code (-c, -e, a here-string, "-" with a here-document, a
//   file the text wrote, awk with its -v values) is read by read_code
//   (interpreter_code.h): each command it runs, deletes or kills is rated
//   as a command, an unreadable call is high risk, a remote shell
//   critical; a shell or interpreter reading a file the text fetched is
//   critical;
// - rm without a recursive option fed through xargs by find, ls or git
//   ls-files listing below the unmoved working folder is unrated, dd of
//   zeros or random data to a regular file is high risk, and the patterns
//   and texts given to grep, sed and git's searching and recording
//   commands are data;
// - a file the text writes (with >, >>, >|, tee, cat of a here-document or
//   of its input, echo and printf, whose escapes and formats are read; an
//   append also read after each content the file was given before) is
//   read as that content wherever the text runs it: as a program or
//   script, with . or source, as a shell's or interpreter's script or
//   input, with awk -f, make -f (or a makefile of the default names),
//   sed -f and vim -S, also through a pattern that may match its name. A
//   name the text shows only in part is one of the end it shows ("log-$(date
//   +%s).txt" is some "….txt"). One whose content the text does not show
//   is high risk, one that a fetching program wrote critical; past a bound
//   on such readings a written file holds what the text does not show;
// - the output of a program run as code is the text's own where the text
//   defines the program's name (a function, an alias, a file on a PATH it
//   sets) or the program prints a format its arguments give (date +…,
//   stat -c …); only an unsteered program's output runs as the program;
// - the markers ending in "(" match with blanks in front of the "(".
// A text that holds blanks other than space and tab (U+00A0 and the like,
// vertical tab, form feed) or line ends other than the line feed (carriage
// return, U+0085, U+2028, U+2029) is also rated with those read as spaces,
// and with the line ends read as line feeds, as other shells split it; the
// highest rating counts.
// Shell programs given as text are followed 8 levels deep and substitutions
// kMaxShellNesting deep; the work of one rating is bounded by a budget
// linear in the text's length. A text deeper than that or too costly to
// read is given up and rated high risk (asked about), unless what was read
// of it is critical already; so is a text whose reading meets a fault (an
// exception), which is logged.
// Never fails; callers pass a command that is not blank.
RiskLevel classify_command_risk(std::string_view command);

// The argument lists that the commands of `program` (by name, as a
// destructive program's arguments are read) in `command` may be given, as
// the rating reads them, each as its fields; a field may be a pattern,
// standing for each name it matches. `unknown`: some list may hold what
// the text does not show, or the reading gave up. For tests that compare
// the reading with what a real shell gives a program.
struct ArgumentLists {
  std::vector<std::vector<std::string>> lists;
  bool unknown = false;
};
ArgumentLists read_argument_lists(std::string_view command, std::string_view program);

// The segments that a command runs, trimmed, empty ones left out. The text
// is split at ";", "&&", "||", "|", "&" and line feeds; the inside of each
// "$(...)" (nesting followed) and each pair of backticks is split the same
// way into segments of its own, while the enclosing segment keeps its text.
// Quotes are not interpreted: a separator inside quotes splits too, which can
// only make a rating stricter. An unclosed substitution runs to the end.
// Substitutions nested more than 64 deep are not split further.
std::vector<std::string> command_segments(std::string_view command);

}  // namespace torvik::tools::security
