#pragma once

// Reading a word of a shell command as sh would expand it, for the command
// filter: which program a command word names when it is written through a
// variable, quoting, a command substitution or a pattern.
//
// The shell state that a text can change (variables, aliases) is kept as
// known or unknown. A variable's value is known only where every way the
// text may set or change it is one the reader follows: assignments
// (NAME=value, export and the like, for loops, ${NAME:=value}), eval of
// literal text. Anything else that may set it (read, printf -v, +=,
// arrays, namerefs, unset, a command whose name cannot be read, eval or
// source of text the reader cannot see) makes the name, or every name,
// unknown for the whole text. The reading ignores the order of the text
// (every value a name is given anywhere counts at every use), except that
// a value from outside the text (the environment) is ruled out only by an
// assignment that surely ran before the use.
//
// The work of one rating is bounded by a budget of steps that every part
// of the reading draws on; a reading that runs out reports that it gave up.
// Internal to the guards library.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/security/sh_tokens.h"

namespace torvik::tools::security {

// The steps that the reading of one command text may take. Every pass over
// a text costs kStepsPerPass a byte; every command rated, text read and
// expansion followed costs kStepsPerCall or a part of it. Once spent,
// nothing more is read and the rating says it gave up.
inline constexpr std::int64_t kStepsPerPass = 4;
inline constexpr std::int64_t kStepsPerCall = 64;

class ReadingBudget {
 public:
  explicit ReadingBudget(std::int64_t steps) : steps_(steps) {}

  // Takes `steps`; false once the budget is spent.
  bool spend(std::int64_t steps = 1) {
    steps_ -= steps;
    if (steps_ < 0) exhausted_ = true;
    return !exhausted_;
  }
  bool exhausted() const { return exhausted_; }

 private:
  std::int64_t steps_;
  bool exhausted_ = false;
};

// Where something stands: a text of the rating and an offset in it.
struct TextPlace {
  int text = 0;
  std::size_t offset = 0;
};

// What one rating knows of the shell state its texts can change.
class ShellState {
 public:
  explicit ShellState(ReadingBudget& budget) : budget_(budget) {}
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;

  ReadingBudget& budget() const { return budget_; }

  // Registers a text that runs at `anchor` (a place in an earlier text;
  // none for the rated text itself). `own_process`: it runs in a shell of
  // its own (sh -c), which sees the variables of the environment rather
  // than those its caller set. Returns its number.
  int add_text(std::string_view text, std::optional<TextPlace> anchor, bool own_process);
  std::string_view text(int id) const { return texts_[static_cast<std::size_t>(id)].text; }
  // The place of `part` (a view into text `id`) there; the text's start
  // when it lies elsewhere.
  TextPlace place_of(int id, std::string_view part) const;

  // Keeps a text made while reading for as long as the state lives.
  std::string_view keep(std::string text);

  // An assignment of `value` (as written; none when the text does not show
  // it) to `name` at `place`. `straight`: it surely runs before what
  // follows it in its text. `from_input`: the value is read from input
  // (read, mapfile). `fields`: the value is a word the shell expands into
  // fields, one of which the name holds (a for loop's list).
  void assign(std::string_view name, std::optional<std::string_view> value, TextPlace place, bool straight,
              bool from_input = false, bool fields = false);
  // The name may be set in a way the reader does not follow.
  void taint(std::string_view name);
  // Every name may be.
  void taint_all();
  bool all_tainted() const { return all_tainted_; }

  // An alias, or a name that a hashed path makes another program
  // ("hash -p /bin/rm ls"), and the text it stands for.
  void alias(std::string_view name, std::string_view value);
  // From `place` on, any command name may stand for another text (an
  // alias or hashed path that cannot be read, a builtin loaded from a
  // file, what eval or source of unknown text defines).
  void commands_unknown(TextPlace place);
  bool commands_unknown_at(TextPlace place) const;
  // The texts `name` stands for, as a copy: rating them may define the
  // name again.
  std::vector<std::string_view> alias_values(std::string_view name) const;
  bool has_aliases() const { return !aliases_.empty(); }
  // A function the text defines: a command of its name runs the
  // function, whose output is the text's own.
  void define_function(std::string_view name) {
    if (functions_.emplace(name).second) ++version_;
  }
  // Whether a command of `name` may run what the text defines under that
  // name (a function or an alias) rather than the program.
  bool defines_command(std::string_view name) const {
    return functions_.contains(name) || aliases_.contains(name);
  }

  struct Assignment {
    std::optional<std::string_view> value;
    TextPlace place;
    bool straight;
    bool from_input;
    bool fields = false;
  };
  const std::vector<Assignment>* find(std::string_view name) const;
  bool tainted(std::string_view name) const { return all_tainted_ || tainted_.contains(name); }
  // Whether a straight assignment of `name` comes before `place` in its
  // text or in a text that runs it in the same shell.
  bool assigned_before(std::string_view name, TextPlace place) const;

  // The positional parameters may hold what the reader does not follow
  // (shift, a set it cannot read).
  void positional_unknown() {
    if (!positional_unknown_) ++version_;
    positional_unknown_ = true;
  }
  bool positional_unknown() const { return positional_unknown_; }

  // Shell options that change how patterns match (extglob, nocasematch)
  // may be set: patterns removed or replaced in values are not read.
  void change_patterns() {
    if (!patterns_changed_) ++version_;
    patterns_changed_ = true;
  }
  bool patterns_changed() const { return patterns_changed_; }

  // Grows with every assignment, taint and alias that was not known yet.
  std::size_t version() const { return version_; }

  // The values of every assignment of a name, read once for each version
  // of the state (their reading does not depend on where the name is used).
  struct ReadValues {
    std::vector<std::string> list;
    bool unknown = false;
    bool controlled = false;
    bool from_input = false;
    bool too_deep = false;
    std::size_t version = 0;
  };
  ReadValues* cached_values(std::string_view name) const;
  void cache_values(std::string_view name, ReadValues values) const;

 private:
  struct Text {
    std::string_view text;
    std::optional<TextPlace> anchor;
    bool own_process;
  };

  ReadingBudget& budget_;
  std::vector<Text> texts_;
  std::deque<std::string> kept_;
  // Hashing that finds a string key from a view of it.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  template <typename T>
  using ByName = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

  struct AssignmentKey {
    std::optional<std::string_view> value;
    int text;
    std::size_t offset;
    bool straight;
    bool from_input;
    bool fields;
    bool operator==(const AssignmentKey&) const = default;
  };
  struct AssignmentKeyHash {
    std::size_t operator()(const AssignmentKey& key) const;
  };
  struct Assignments {
    std::vector<Assignment> list;
    std::unordered_set<AssignmentKey, AssignmentKeyHash> keys;
  };
  ByName<Assignments> assignments_;
  // For each name and text, the offset of its first straight assignment.
  ByName<std::unordered_map<int, std::size_t>> first_straight_;
  mutable ByName<ReadValues> cache_;
  std::size_t version_ = 0;
  std::unordered_set<std::string, NameHash, std::equal_to<>> tainted_;
  bool all_tainted_ = false;
  bool positional_unknown_ = false;
  bool patterns_changed_ = false;
  // Where a place lies in the rated text: the offset of the text that
  // runs it there.
  std::size_t top_offset(TextPlace place) const;

  struct AliasValues {
    std::vector<std::string_view> list;
    std::unordered_set<std::string_view> known;
  };
  ByName<AliasValues> aliases_;
  std::unordered_set<std::string, NameHash, std::equal_to<>> functions_;
  std::optional<std::size_t> commands_unknown_from_;
};

// A word that expands to a value the reader does not follow (an
// indirection): it reads as unknown, and one the text may control.
inline constexpr std::string_view kUnknownWord = "${!__unknown_value}";

// Stands for a part of a value that the text does not show, in the texts
// and fields a reading gives.
inline constexpr std::string_view kUnknownPiece = "\x01";

// Stands for the name of a file or folder that mktemp has just made, in
// the texts and fields a reading gives: a new name, never one that was
// there before, in whatever folder it stands.
inline constexpr std::string_view kFreshName = "\x02";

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
  // Some of what it may read comes from input (read, mapfile).
  bool from_input = false;
  // An unquoted expansion whose value the text may control (a value it
  // sets but does not show, input, positional parameters) may split the
  // word into more words than it shows.
  bool split_unknown = false;
  // Reading went deeper or wider than the limits.
  bool too_deep = false;
  // The commands whose output is part of the word.
  std::vector<std::string> substitutions;
};

// The ways the command word `raw` (as written, at `place`) reads; a pattern
// is matched against `programs`.
WordReadings read_command_word(std::string_view raw, TextPlace place, const ShellState& state,
                               const std::vector<std::string_view>& programs);

// The ways the argument word `raw` (at `place`) reads, each as the fields
// it splits into; what the text does not show is kUnknownPiece in a field.
// A pattern stays as written.
WordReadings read_argument_word(std::string_view raw, TextPlace place, const ShellState& state);

// The texts the word `raw` may expand to, fields joined as eval joins
// them; none when the text does not show every one or there are more than
// the limits allow.
std::optional<std::vector<std::string>> read_word_texts(std::string_view raw, TextPlace place,
                                                        const ShellState& state);

// The texts the word `raw` may expand to, with what the text does not show
// as an unknown piece in them; none when there are more than the limits
// allow.
std::optional<std::vector<std::string>> read_word_values(std::string_view raw, TextPlace place,
                                                         const ShellState& state);

// Records the assignments that "${NAME:=value}" and "${NAME=value}" make
// anywhere in `text` (quoted or not, which can only add values).
void note_default_assignments(std::string_view text, int text_id, ShellState& state);

// The words the first brace expansion in `raw` ("{rm,-rf,~}", "x{a,b}y")
// makes, as shell text; none when `raw` has no brace expansion with
// alternatives. The size of the result counts against `budget`; an empty
// text when it is spent.
std::optional<std::string> expand_braces(std::string_view raw, ReadingBudget& budget);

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

// A word that expands to itself alone: no expansion, substitution or
// pattern anywhere in it (quotes and escapes allowed).
bool is_literal_word(std::string_view raw);

// A variable assignment written before a command ("NAME=value", or bash's
// "NAME[index]=value" and "NAME+=value").
bool is_assignment(std::string_view raw);
// The name an assignment word assigns.
std::string_view assignment_name(std::string_view raw);

// What echo prints of `text` where it reads backslash escapes (echo -e,
// and dash's echo always): "\0NNN" in octal, and "\c" ends the output,
// which `ended` tells.
std::string echo_escapes(std::string_view text, bool& ended);

// What printf prints for `format` and `arguments` (their values): the
// format's escapes decoded, "%s" and "%b" given the arguments in turn (the
// format used again while any are left), "%%" a "%"; any other conversion
// prints an unknown piece. The format's size counts against `budget` for
// each use; none when it is spent.
std::optional<std::string> printf_output(std::string_view format, std::span<const std::string> arguments,
                                         ReadingBudget& budget);

// Whether a command substitution's text is a program whose output the text
// does not choose: a literal command of a program that does not repeat
// what it is given (its words, its input, a file), as "npm bin" does not.
bool output_outside_text(std::string_view inner);

// `text` with its positional parameters ($1, "$@", ${1:-word}, ${#1},
// ${1#pattern} and the other forms) written out as the words `words` (as
// written; the first is $0) that a function call, set or a shell's words
// after its -c text give it, so that a reading sees what they hold. A
// default that depends on whether a word the text does not show is empty
// gives a text for each way (up to eight texts); a form whose value cannot
// be told is written as an expansion the reader does not follow (unknown).
// A single-quoted part is left as it is. `separators`: characters besides
// the blanks that IFS may hold where the text runs; each way is also
// written split at them, as an unquoted expansion then is.
std::vector<std::string> with_positional(std::string_view text, std::span<const ShWord> words,
                                         std::string_view separators = {});

// Whether `text` refers to a positional parameter ($0, $1…, "$@", $*,
// ${1…}, ${@…}, ${#…}).
bool has_positional(std::string_view text);

// `value` with a pattern removed or replaced as "${x#p}", "${x##p}",
// "${x%p}", "${x%%p}", "${x/p/r}", "${x//p/r}", "${x/#p/r}" and
// "${x/%p/r}" give it (`op` is the part after the name); none when the
// pattern or replacement holds quotes, escapes or expansions, or the value
// is longer than this reads.
std::optional<std::string> apply_pattern_operation(std::string_view value, std::string_view op);

}  // namespace torvik::tools::security
