#pragma once

// What the command filter knows of single programs: how they take their
// options, which of them run another command (wrappers), and the tests on
// their arguments that make a command destructive. Pure functions of the
// words of one command, given as spans of them. Internal to the guards
// library.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/security/sh_tokens.h"

namespace torvik::tools::security {

// How a program takes its options: which short letters and long names take
// a value. Long names match by any leading part, as getopt_long takes
// them ("--rec" for "--recursive").
struct OptionSpec {
  std::string_view value_letters;                 // "-u root", "-uroot"
  std::vector<std::string_view> value_longs;      // "--user root", "--user=root"
  std::string_view attached_letters = {};         // a value only when attached ("-i{}")
  std::vector<std::string_view> pair_longs = {};  // long options with two values
  bool plus_options = false;                      // "+o" is an option too

  bool takes_value(char letter) const { return value_letters.find(letter) != std::string_view::npos; }
  bool takes_long_value(std::string_view name) const;
};

bool is_option(std::string_view word);

// Whether `word` is the long option `name` or a leading part of it of at
// least three characters ("--f" for "--force"), before any "=".
bool long_option_is(std::string_view word, std::string_view name);

// The index after the option at words[i] and its value.
std::size_t skip_option(std::span<const ShWord> words, std::size_t i, const OptionSpec& spec);

// A program's arguments split into its options (each with its value) and
// its operands; GNU programs take options after operands too, so every
// word is looked at up to "--".
struct ParsedArguments {
  struct Option {
    std::string_view name;   // "-r" style letter as "r", or the long name as written before "="
    std::string_view value;  // empty when none
    bool long_form = false;
  };
  std::vector<Option> options;
  std::vector<const ShWord*> operands;

  // A short letter given alone or in a cluster.
  bool has_letter(char letter) const;
  // A long option written in full or as a leading part.
  bool has_long(std::string_view name) const;
};
ParsedArguments parse_arguments(std::span<const ShWord> args, const OptionSpec& spec,
                                bool options_after_operands = true);

// The values of words[from…] joined by spaces, as a shell text.
std::string joined_values(std::span<const ShWord> words, std::size_t from);

// The last part of a path ("/usr/bin/rm" -> "rm").
std::string_view program_name(std::string_view word);
// A program name as the filter compares it: the last part of its path, in
// lower case, without ".exe".
std::string lower_program_name(std::string_view word);

// What a wrapper in front of a program does with the words after it.
struct Unwrapped {
  // The word that runs as the program, words.size() when none does.
  std::size_t at = 0;
  // Shell texts the wrappers run (su -c, script -c, flock -c, env -S,
  // watch and ssh with their words joined, sudo -s).
  std::vector<std::string> shell_texts;
  // xargs or parallel stands in front: the program gets arguments read
  // from input.
  bool from_input = false;
  // The index of the first wrapper (words.size() when none).
  std::size_t first_wrapper = 0;
  // The shell a wrapper starts without a command, which reads its
  // commands from input (su and runuser with no -c, their -s shell; sudo
  // -s or -i with no command words); empty when none.
  std::string input_shell;
};

// Removes the reserved words, assignments and wrapper programs (sudo,
// env, nice, setsid, flock, chroot, timeout, xargs, …, with their options
// and operands) in front of the program.
Unwrapped unwrap(std::span<const ShWord> words);

// The names of the wrappers, for patterns in command words.
std::vector<std::string_view> wrapper_names();

// Whether the filter knows anything of a program (lower-case name without
// a folder or ".exe"): it wraps others, interprets a language, fetches,
// changes the shell state, has rules for its arguments, is rated by name
// or runs commands from input. One lookup for the common case of a program
// it knows nothing of.
bool is_known_program(std::string_view lower_name);

// Programs that only print or look at their arguments and never run them.
bool only_prints_arguments(std::string_view lower_name);

// Programs that fetch from the network.
bool is_fetcher(std::string_view lower_name);

bool is_shell(std::string_view name);

// How an interpreter takes its program.
struct Interpreter {
  std::string_view program_letters;  // options whose presence gives the program (-c, -e, -m)
  std::string_view stdin_letters;    // options that read the program from standard input (-s)
  OptionSpec arguments;
  std::vector<std::string_view> long_with_program;
};
const Interpreter* find_interpreter(std::string_view name);

// How an interpreter's arguments give its program.
struct ProgramSource {
  bool from_option = false;         // -c, -e, -m and the like
  bool from_stdin_option = false;   // -s
  const ShWord* operand = nullptr;  // the first operand: a script, or the -c text
};
ProgramSource program_source(const Interpreter& interpreter, std::span<const ShWord> args);

// rm with a recursive and a force option, in any spelling.
bool rm_forced_recursive(std::span<const ShWord> args);
// rm with a recursive option, in any spelling.
bool rm_recursive(std::span<const ShWord> args);
// chmod, chown or chgrp with a recursive option, in any spelling.
bool changes_recursively(std::span<const ShWord> args);

// `name` with `args` written in the plain spelling that the pattern tables
// know ("rm -fr x" -> "rm -rf x", "chown --recursive" -> "chown -R",
// "dd of=x if=/dev/zero" -> "dd if=/dev/zero of=x").
std::string plain_form(std::string_view name, std::span<const ShWord> args);

// A block device that a write would destroy.
bool names_block_device(std::string_view path);
// A system file whose overwriting is critical (/etc, C:\Windows).
bool names_system_file(std::string_view path);
bool names_system_file(const ShWord& word);
// This user's home folders as absolute paths, normalized: the one the
// account database gives and $HOME when it differs.
std::vector<std::string> home_folders();
// The absolute paths that `path` may name, for judging it: "." and ".."
// resolved and repeated separators collapsed, the home folder's spellings
// ("~", "~user", "$HOME", "${HOME…}") read both as a home folder whose
// place is not known and as each of this user's home folders. None for a
// relative path. Every judgement of a path below goes through it.
std::vector<std::string> path_forms(std::string_view path);
// The root folder or the home folder, in full ("/", "/*", "~/", "$HOME",
// "~/../alice", the home folder's path or a folder above it).
bool names_root_or_home(std::string_view path);
// The root or home folder, or a pattern that matches every entry right
// inside one, or every hidden one ("~/*", "~/.*", "/[!.]*/"): moving or
// deleting those takes all of the system or all of the user's files.
bool names_root_or_home_whole(std::string_view path);
// A name or path pattern (a regular expression when `regex`) that names no
// literal character, so that it matches every entry or nearly every one
// ("*", "?*", "*/*", "[!.]*", ".*" as a regular expression): only wildcards,
// separators and bracket expressions.
bool matches_everything(std::string_view pattern, bool regex);
// The root or home folder, or a pattern of the entries right inside one
// ("~/*", "/.*", "$HOME/[a-z]*", "~/*/"): removing those recursively takes
// all of the system or all of the user's files.
bool names_root_or_home_entries(std::string_view path);
// The root or home folder with their entries, or a system folder itself
// ("/etc", "/usr/", "C:\\Windows"), not what lies below it.
bool names_top_folder(std::string_view path);
// A starting point that covers the whole system or all of the user's
// files: the root or home folder, a drive, a system folder.
bool names_broad_start(std::string_view path);
// A folder inside a usual place of deployed programs ("/var/www/app",
// "/srv/site", "/opt/tool"), not that place itself.
bool names_deploy_folder(std::string_view path);
// A file of private keys.
bool names_key_file(std::string_view path);
// An argument that stands for a path the filter cannot confine: one that
// holds "/", "~" or "*".
bool names_wide_path(const ShWord& word);
// A network connection that bash opens for a redirection.
bool names_network_socket(std::string_view path);

// A short option cluster ("-Rf") that holds `letter`.
bool cluster_has(std::string_view word, char letter);

// The operands of a program: the words that are neither options nor their
// values, and every word after "--".
std::vector<const ShWord*> operands_of(std::span<const ShWord> args, const OptionSpec& spec);

// cp, mv and install writing a system file (mv also removing one).
bool copies_over_system_file(std::string_view name, std::span<const ShWord> args);
// kill given -1 as a process: every process the user may signal.
bool kills_every_process(std::span<const ShWord> args);
// pkill and killall choosing every process (of a user).
bool kills_every_process_by_name(std::string_view name, std::span<const ShWord> args);
// nc, ncat and netcat told to run a program for the connection.
bool connects_a_program(std::span<const ShWord> args);
// PowerShell given an encoded command.
bool runs_encoded_command(std::span<const ShWord> args);
// rd, rmdir, del and erase with /s and /q.
bool removes_tree_quietly(std::span<const ShWord> args);
// PowerShell's Remove-Item with -Recurse and -Force in any order and any
// leading part of their names.
bool removes_item_tree(std::span<const ShWord> args);

// Options and operands of programs with flag rules that make them
// destructive ("-r", "-f", "--force", "-9", "-R"), for a program given
// arguments it reads from input.
bool has_destructive_option(std::string_view program, std::string_view word);

// The programs the filter rates by name, which a pattern in a command word
// ("/bin/r?") may name and which, found among the arguments of an unknown
// command, start a command of their own.
const std::vector<std::string_view>& programs_rated_by_name();
bool is_program_rated_by_name(std::string_view lower_name);

// Programs that destroy what their arguments name, for xargs and the like.
bool is_destructive_program(std::string_view lower_name);

// The file name of an address's path ("https://x.test/i.sh?v=1" -> "i.sh").
std::string_view address_file_name(std::string_view address);

// The files that a fetching program writes, by base name: its output
// option (curl -o, wget -O, iwr -OutFile), the names taken from the
// addresses (curl -O, wget) and a redirection of its output.
void fetched_files(const SimpleCommand& command, std::size_t at, std::vector<std::string>& out);

}  // namespace torvik::tools::security
