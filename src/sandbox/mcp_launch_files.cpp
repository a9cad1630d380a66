#include "sandbox/mcp_launch_files.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "config/text_file.h"
#include "mcp/server_config.h"
#include "platform/file_handle.h"
#include "platform/process.h"
#include "sandbox/grant_history.h"
#include "tools/security/sh_tokens.h"
#include "tools/security/sh_words.h"
#include "utils/hash.h"
#include "utils/json.h"
#include "utils/text.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;
namespace security = tools::security;

// Largest package.json read for a folder's entry point.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// Longest "#!" line looked at.
constexpr std::size_t kShebangBytes = 256;

std::string shown(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::string_view base_name(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 9> kShells = {"sh",   "bash", "dash", "zsh", "ksh",
                                                     "mksh", "ash",  "yash", "fish"};
constexpr std::array<std::string_view, 2> kNodes = {"node", "nodejs"};

bool is_python(std::string_view program) {
  const std::string_view name = base_name(program);
  if (!name.starts_with("python")) return false;
  // python, python3, python3.12, pythonw; not python3-config.
  return std::all_of(name.begin() + 6, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'w'; });
}

// Programs that run a package's code or a script of a project's settings:
// what they run comes from the files below these names, looked for in the
// working folder and in each folder above it.
struct PackageManager {
  std::string_view program;
  std::vector<std::string_view> looks_at;
};

const std::vector<PackageManager>& package_managers() {
  static const std::vector<PackageManager> managers = {
      {"npx", {"node_modules", "package.json", ".npmrc"}},
      {"npm", {"node_modules", "package.json", ".npmrc"}},
      {"pnpm", {"node_modules", "package.json", ".npmrc", "pnpm-workspace.yaml"}},
      {"pnpx", {"node_modules", "package.json", ".npmrc"}},
      {"yarn", {"node_modules", "package.json", ".yarnrc", ".yarnrc.yml", ".pnp.cjs"}},
      {"bun", {"node_modules", "package.json", "bunfig.toml"}},
      {"bunx", {"node_modules", "package.json", "bunfig.toml"}},
      {"corepack", {"node_modules", "package.json"}},
      {"deno", {"node_modules", "package.json", "deno.json", "deno.jsonc"}},
      {"uvx", {"uv.toml", "pyproject.toml", ".venv"}},
      {"uv", {"uv.toml", "pyproject.toml", ".venv"}},
      {"pipx", {"pyproject.toml"}},
      {"poetry", {"pyproject.toml", "poetry.toml", ".venv"}},
      {"pdm", {"pyproject.toml", ".pdm-python", ".venv"}},
      {"hatch", {"pyproject.toml", "hatch.toml"}},
  };
  return managers;
}

// The steps one configuration's reading may still take (kMaxLaunchSteps).
class Budget {
 public:
  // Takes `steps`; false once the budget is spent.
  bool spend(std::size_t steps = 1) {
    if (steps > left_) {
      left_ = 0;
      spent_ = true;
    } else {
      left_ -= steps;
    }
    return !spent_;
  }
  bool spent() const { return spent_; }

 private:
  std::size_t left_ = kMaxLaunchSteps;
  bool spent_ = false;
};

// How many links the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

// A name as the kernel reaches it: the path it opens and the folders and
// links it passes on the way.
struct Reached {
  fs::path path;
  std::vector<fs::path> passed;
};

// `name` as the kernel reaches it from the folder `start` (absolute, its
// own links resolved): each component looked at in turn, a link replaced
// by what it names, ".." taken from where the links led, not from the text.
// What is absent (or no folder where the way goes on) ends the walk: the
// rest is named by its text from there. Nullopt for a text that cannot
// name a file (empty, or holding a NUL byte).
std::optional<Reached> reach(const fs::path& start, std::string_view name, Budget& budget) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  Reached out;
  fs::path current = name.starts_with('/') ? fs::path("/") : normal_path(start);
  // The components still to walk, the next one last.
  std::vector<std::string> rest;
  auto push_components = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t slash = text.find('/', at);
      if (slash == std::string_view::npos) slash = text.size();
      if (slash > at) parts.emplace_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  push_components(name);
  auto named_from_here = [&](const fs::path& from) {
    fs::path path = from;
    for (auto part = rest.rbegin(); part != rest.rend(); ++part) path /= *part;
    out.path = normal_path(path);
    return out;
  };
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    if (!budget.spend()) return named_from_here(current / part);
    const fs::path next = current / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return named_from_here(next);
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      out.passed.push_back(next);
      if (ec || ++links > kMaxLinks) return named_from_here(next);
      if (target.native().starts_with('/')) current = "/";
      push_components(target.native());
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) return named_from_here(next);
      out.passed.push_back(next);
    }
    current = next;
  }
  out.path = current;
  return out;
}

// `name` as the kernel reaches it from `folder`, without what it passes.
std::optional<fs::path> path_from(const fs::path& folder, std::string_view name) {
  Budget unbounded;
  auto reached = reach(folder, name, unbounded);
  if (!reached) return std::nullopt;
  return std::move(reached->path);
}

// A text as a message quotes it: long ones cut, so that a message stays
// short whatever the configuration holds.
std::string brief(std::string_view text) {
  constexpr std::size_t kShown = 96;
  if (text.size() <= kShown) return std::string(text);
  return fmt::format("{}… ({} 字节)", text::utf8_prefix(text, kShown), text.size());
}

// Whether a piece of an environment value is written as a path (not a bare
// word, which a variable may hold for other reasons).
bool written_as_path(std::string_view piece) {
  return piece.starts_with('/') || piece == "." || piece == ".." || piece.starts_with("./") ||
         piece.starts_with("../");
}

// The pieces of an environment value that may name paths: separated by
// ":", ";", "," or blanks, and the value after "=" of a "--name=value" piece.
std::vector<std::string_view> value_pieces(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ':' && value[i] != ';' && value[i] != ',' && value[i] != ' ' &&
        value[i] != '\t')
      continue;
    std::string_view piece = value.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    pieces.push_back(piece);
    if (const std::size_t eq = piece.find('='); piece.starts_with('-') && eq != std::string_view::npos)
      pieces.push_back(piece.substr(eq + 1));
  }
  return pieces;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator) continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The first line of the file at `path` when it starts with "#!", without
// the "#!"; `whole` is false when no line feed ends it within the bytes the
// kernel reads of it.
struct Shebang {
  std::string line;
  bool whole = true;
};

std::optional<Shebang> shebang_of(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  std::string head(kShebangBytes, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    auto n = file->read(head.data() + filled, head.size() - filled);
    if (!n || *n == 0) break;
    filled += *n;
  }
  head.resize(filled);
  if (!head.starts_with("#!")) return std::nullopt;
  const std::size_t end = head.find('\n');
  // A file that ends within the buffer ends its line too.
  return Shebang{head.substr(2, end == std::string::npos ? std::string::npos : end - 2),
                 end != std::string::npos || filled < kShebangBytes};
}

enum class Kind { Absent, File, Folder };

Kind kind_of(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return Kind::Absent;
  return fs::is_directory(status) ? Kind::Folder : Kind::File;
}

// Whether a command-line word may name a path: something is there, or it
// holds a "/", or it ends in a file extension ("server.log", not "1.5").
// `operand`: the word follows "--", so one that starts with "-" counts too.
bool may_name_path(const fs::path& folder, std::string_view word, bool operand = false) {
  if (word.empty() || (word.starts_with('-') && !operand) || word.find('\0') != std::string_view::npos)
    return false;
  if (word.find('/') != std::string_view::npos) return true;
  const std::size_t dot = word.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < word.size()) {
    const std::string_view extension = word.substr(dot + 1);
    const bool letters = std::any_of(extension.begin(), extension.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (letters && word.find(':') == std::string_view::npos) return true;
  }
  return kind_of(folder / fs::path(std::string(word))) != Kind::Absent;
}

// The value of NAME in `environment` ("NAME=value" entries).
std::optional<std::string_view> env_value(const std::vector<std::string>& environment,
                                          std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  }
  return std::nullopt;
}

// Variables that list folders or files a runtime or the loader reads code
// from; a relative entry (an empty one: the working folder) is taken from
// the working folder.
constexpr std::array<std::string_view, 8> kCodePathVariables = {"NODE_PATH", "PYTHONPATH",     "PYTHONHOME",
                                                                "PERL5LIB",  "PERLLIB",        "RUBYLIB",
                                                                "CLASSPATH", "LD_LIBRARY_PATH"};

// Variables that name files of code run at the start: each entry written
// as a path is pinned; a bare name (a library the loader looks up) cannot
// be told.
constexpr std::array<std::string_view, 4> kCodeFileVariables = {"LD_PRELOAD", "PYTHONSTARTUP", "BASH_ENV",
                                                                "ENV"};

// Variables that hold a runtime's own options, which may load code: paths
// written in them are places; a module loaded by name, or options juvo does
// not read, cannot be told.
constexpr std::array<std::string_view, 5> kCodeOptionVariables = {"PERL5OPT", "RUBYOPT", "JAVA_TOOL_OPTIONS",
                                                                  "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};

// Largest file of settings (node --env-file) read for what it sets.
constexpr std::uint64_t kMaxEnvFileBytes = 1 << 20;

// The variables a file of settings sets, in its order, read as node reads
// one: "NAME=value" lines ("export " before the name allowed), '#' lines
// skipped; a value in '...', "..." or `...` is what the quotes hold (lines
// included; "\n" in "..." a line feed), and an unquoted one ends at '#',
// blanks around it removed. A later line for a name replaces an earlier one.
std::vector<std::pair<std::string, std::string>> env_file_variables(std::string_view text) {
  std::string content(text);
  std::erase(content, '\r');
  std::vector<std::pair<std::string, std::string>> out;
  auto set = [&](std::string name, std::string value) {
    std::erase_if(out, [&](const auto& entry) { return entry.first == name; });
    out.emplace_back(std::move(name), std::move(value));
  };
  std::string_view rest = content;
  auto trimmed = [](std::string_view piece) {
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    return piece;
  };
  auto skip_line = [&](std::size_t from) {
    const std::size_t newline = rest.find('\n', from);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  };
  while (!(rest = trimmed(rest)).empty()) {
    if (rest.front() == '\n' || rest.front() == '#') {
      skip_line(0);
      continue;
    }
    const std::size_t equals = rest.find('=');
    const std::size_t newline = rest.find('\n');
    if (equals == std::string_view::npos) break;
    if (newline < equals) {
      // A line without "=".
      skip_line(0);
      continue;
    }
    std::string_view name = trimmed(rest.substr(0, equals));
    rest = rest.substr(equals + 1);
    if (name.starts_with("export ")) name = trimmed(name.substr(7));
    if (name.empty()) {
      skip_line(0);
      continue;
    }
    std::string_view value_start = rest;
    while (!value_start.empty() && (value_start.front() == ' ' || value_start.front() == '\t'))
      value_start.remove_prefix(1);
    const char quote = value_start.empty() ? '\0' : value_start.front();
    if (quote == '"' || quote == '\'' || quote == '`') {
      const std::size_t close = value_start.find(quote, 1);
      if (close != std::string_view::npos) {
        std::string value(value_start.substr(1, close - 1));
        if (quote == '"') {
          for (std::size_t at = value.find("\\n"); at != std::string::npos; at = value.find("\\n", at + 1))
            value.replace(at, 2, "\n");
        }
        set(std::string(name), std::move(value));
        rest = value_start;
        skip_line(close + 1);
        continue;
      }
      // No closing quote: the line as it stands, the quote included.
    }
    const std::size_t end = value_start.find('\n');
    std::string_view value = value_start.substr(0, end);
    value = value.substr(0, value.find('#'));
    set(std::string(name), std::string(trimmed(value)));
    rest = value_start;
    skip_line(0);
  }
  return out;
}

// How many times a start may be handed on (a wrapper's command, a "#!"
// line's interpreter) before juvo gives up reading it.
constexpr int kMaxHandOns = 8;

// Programs that run the rest of their command line as a command: their
// options, what they take a value, and how many words stand between the
// options and the command (timeout's duration, taskset's mask, chrt's
// priority).
struct WrapperSyntax {
  std::string_view program;
  std::string_view short_flags;               // letters that take no value
  std::string_view short_valued;              // letters that take a value (attached or the next word)
  std::string_view short_rest;                // letters whose value, if any, is the rest of the word
  std::vector<std::string_view> long_flags;   // also "--name=value" (an optional value)
  std::vector<std::string_view> long_valued;  // "--name value" or "--name=value"
  int leading = 0;
  bool numeric_option = false;  // "-5" is an option (nice's adjustment)
};

const std::vector<WrapperSyntax>& wrappers() {
  static const std::vector<WrapperSyntax> table = {
      {"env",
       "i0v",
       "uCS",
       "",
       {"--ignore-environment", "--null", "--debug", "--default-signal", "--ignore-signal", "--block-signal",
        "--list-signal-handling"},
       {"--unset", "--chdir", "--split-string"},
       0,
       false},
      {"nice", "", "n", "", {}, {"--adjustment"}, 0, true},
      {"timeout",
       "v",
       "ks",
       "",
       {"--preserve-status", "--foreground", "--verbose"},
       {"--kill-after", "--signal"},
       1,
       false},
      {"stdbuf", "", "ioe", "", {}, {"--input", "--output", "--error"}, 0, false},
      {"nohup", "", "", "", {}, {}, 0, false},
      {"setsid", "cfw", "", "", {"--ctty", "--fork", "--wait"}, {}, 0, false},
      {"ionice",
       "tPpu",
       "cn",
       "",
       {"--ignore", "--pgid", "--pid", "--uid"},
       {"--class", "--classdata"},
       0,
       false},
      {"chrt",
       "abdfiomrRepv",
       "TPD",
       "",
       {"--all-tasks", "--batch", "--deadline", "--fifo", "--idle", "--max", "--other", "--rr",
        "--reset-on-fork", "--ext", "--pid", "--verbose"},
       {"--sched-runtime", "--sched-period", "--sched-deadline"},
       1,
       false},
      {"taskset", "acp", "", "", {"--all-tasks", "--cpu-list", "--pid"}, {}, 1, false},
      {"xargs",
       "0prtx",
       "adEILnPs",
       "eil",
       {"--null", "--interactive", "--no-run-if-empty", "--verbose", "--exit", "--show-limits", "--open-tty",
        "--replace", "--eof", "--max-lines"},
       {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
       0,
       false},
  };
  return table;
}

const WrapperSyntax* wrapper_syntax(std::string_view name) {
  for (const WrapperSyntax& wrapper : wrappers()) {
    if (wrapper.program == name) return &wrapper;
  }
  return nullptr;
}

// Whether a path is named as data a server keeps (a database, a log, a
// lock): what such a file holds changes by design.
bool named_as_data(const fs::path& path) {
  static constexpr std::array<std::string_view, 17> kDataExtensions = {
      ".db",  ".sqlite", ".sqlite3", ".log",    ".csv",        ".tsv", ".jsonl", ".ndjson", ".lock",
      ".pid", ".sock",   ".db-wal",  ".db-shm", ".db-journal", ".tmp", ".cache", ".out"};
  const std::string extension = path.extension().string();
  return one_of(std::string_view(extension), kDataExtensions);
}

// Said once the budget of steps is spent.
constexpr std::string_view kBudgetSpent = "启动命令太长或太复杂 (读取超过 {} 步)，其余部分运行什么无法判断";

// Reads one start into its parts.
class Classifier {
 public:
  // `depth`: how many starts (wrappers, "#!" lines) handed this one on.
  Classifier(const LaunchForm& form, Budget& budget, int depth = 0)
      : form_(form), folder_(form.working_folder), budget_(budget), depth_(depth) {}

  std::vector<LaunchPart> run() {
    if (depth_ > kMaxHandOns) {
      unknown(fmt::format("启动命令经 {} 层以上转交 ({})，它运行什么无法判断", kMaxHandOns,
                          brief(form_.command)));
      return std::move(parts_);
    }
    if (!spend(1 + form_.args.size() + form_.environment.size() + form_.configured_env.size()))
      return std::move(parts_);
    const std::string_view command_name = base_name(form_.command);
    // The program as PATH finds it (for what lies beside it, a virtual
    // environment's folder), and the file that runs, its links followed.
    std::optional<fs::path> program;
    if (auto found = platform::find_program(form_.command, form_.environment)) {
      program = normal_path(fs::path(*found).is_absolute() ? fs::path(*found) : folder_ / *found);
    }
    if (program) {
      shadowing(*program);
      if (auto path = path_from(folder_, program->native())) runs(*path);
    } else if (form_.command.find('/') != std::string::npos) {
      // Nothing is there now: what appears there later runs.
      if (auto path = path_from(folder_, form_.command)) runs(*path);
    }
    // A program with a "#!" line is a script its interpreter runs (a
    // package runner such as npx is one); the arguments are read by what
    // the command is known as, else as the script's own.
    if (program) interpreter_of(*program);
    if (const WrapperSyntax* wrapper = wrapper_syntax(command_name)) {
      wrapped(*wrapper);
    } else if (one_of(command_name, kShells)) {
      shell(0);
    } else if (one_of(command_name, kNodes)) {
      node(0);
    } else if (is_python(command_name)) {
      python(program);
    } else if (const PackageManager* manager = package_manager(command_name)) {
      package(*manager);
      runner_env_files(command_name);
      maybe_code(0);
    } else {
      maybe_code(0);
    }
    environment();
    return std::move(parts_);
  }

 private:
  const std::string& arg(std::size_t i) const { return form_.args[i]; }
  std::size_t count() const { return form_.args.size(); }

  void add(LaunchPart part) {
    std::string key = fmt::format("{}\n{}\n{}", static_cast<int>(part.role), part.path.native(), part.what);
    for (const fs::path& place : part.places) key += "\n" + place.native();
    if (added_.insert(std::move(key)).second) parts_.push_back(std::move(part));
  }

  // Takes `steps` of the budget; once it is spent, says so (once) and
  // false.
  bool spend(std::size_t steps = 1) {
    if (budget_.spend(steps)) return true;
    unknown(fmt::format(fmt::runtime(kBudgetSpent), kMaxLaunchSteps));
    return false;
  }

  // `name` as the kernel reaches it from `folder`; the folders and links
  // it passes are parts of the start too.
  std::optional<fs::path> path_from(const fs::path& folder, std::string_view name) {
    auto reached = reach(folder, name, budget_);
    if (!reached) return std::nullopt;
    for (const fs::path& passed : reached->passed) add({LaunchRole::Passes, passed, "", {}});
    return std::move(reached->path);
  }
  void runs(const fs::path& path) { add({LaunchRole::Runs, path, "", {}}); }
  void unknown(std::string what, std::vector<fs::path> places = {}) {
    add({LaunchRole::Unknown, {}, std::move(what), std::move(places)});
  }

  // A path the command line names that is no code to run.
  void other(std::string_view word) {
    if (!may_name_path(folder_, word)) return;
    if (auto path = ::torvik::sandbox::path_from(folder_, word)) {
      if (kind_of(*path) == Kind::Folder) {
        unknown("命令行所指的文件夹，服务器可能从中载入文件", {*path});
      } else {
        add({LaunchRole::Other, *path, "参数", {}});
      }
    }
  }

  // Calls `each` with every argument from `first` on, and with the value of
  // a "--name=value" argument too.
  template <class Each>
  void each_word(std::size_t first, Each each) {
    for (std::size_t i = first; i < count(); ++i) {
      const std::string& word = arg(i);
      each(std::string_view(word));
      if (const std::size_t eq = word.find('='); word.starts_with('-') && eq != std::string::npos)
        each(std::string_view(word).substr(eq + 1));
    }
  }

  // The arguments from `first` on, as paths that are not code to run.
  void others(std::size_t first) {
    each_word(first, [this](std::string_view word) { other(word); });
  }

  // The arguments from `first` on of a program juvo does not know (or of a
  // package runner): any path may be code it runs, so every part of every
  // word that may name one is pinned, be it a file, a folder or nothing
  // yet; one named as data (a database, a log) changes by design and is
  // said as not pinned. A word that holds blanks, or follows "-c" or
  // "--command", may also be a command the program has a shell run: it is
  // read as shell text too. After "--" every word is an operand, one that
  // starts with "-" too ("perl -- -srv.pl").
  void maybe_code(std::size_t first) {
    bool operands = false;
    for (std::size_t i = first; i < count(); ++i) {
      if (!spend()) return;
      const std::string& word = arg(i);
      if (!operands && word == "--") {
        operands = true;
        continue;
      }
      if (const std::size_t eq = word.find('='); word.starts_with("--command=")) {
        shell_text(std::string_view(word).substr(eq + 1));
      }
      const bool after_c = i > first && (arg(i - 1) == "-c" || arg(i - 1) == "--command");
      if (holds_blank(word) || after_c) shell_text(word);
      // A path may hold blanks too ("/srv/My Files/srv.js").
      code_word(word, operands);
    }
  }

  static bool holds_blank(std::string_view word) {
    return word.find_first_of(" \t\n") != std::string_view::npos;
  }

  // Every part of `word` that may name a file: the word itself; the rest
  // of an option after its letter ("-I./lib", "-fsrv.awk") or after "@"
  // (a file of arguments); each part of a list at any separator a program
  // reads one at (":", ",", ";", "=": "-cp a.jar:b.jar", "-javaagent:x.jar",
  // "NAME=--require=./x.cjs", "--plugins=a.pl;b.pl"). Each part once.
  static std::vector<std::string_view> word_parts(std::string_view word) {
    std::vector<std::string_view> parts = {word};
    std::unordered_set<std::string_view> known = {word};
    auto add = [&](std::string_view part) {
      if (!part.empty() && known.insert(part).second) parts.push_back(part);
    };
    if (word.find_first_of(":,;=") != std::string_view::npos) {
      std::size_t start = 0;
      for (std::size_t i = 0; i <= word.size(); ++i) {
        if (i < word.size() && word[i] != ':' && word[i] != ',' && word[i] != ';' && word[i] != '=') continue;
        add(word.substr(start, i - start));
        start = i + 1;
      }
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string_view part = parts[i];
      if (part.size() > 2 && part[0] == '-' && part[1] != '-') add(part.substr(2));
      if (part.size() > 1 && part[0] == '@') add(part.substr(1));
    }
    return parts;
  }

  // Whether `part` holds a shell variable or substitution ("$G", "${G}",
  // "$(pwd)", a backtick): what it names is not written.
  static bool holds_expansion(std::string_view part) {
    if (part.find('`') != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 1 < part.size(); ++i) {
      const char next = part[i + 1];
      if (part[i] == '$' && (next == '{' || next == '(' || next == '_' || (next >= 'a' && next <= 'z') ||
                             (next >= 'A' && next <= 'Z')))
        return true;
    }
    return false;
  }

  // The parts of `word` (word_parts) as code: pinned, or said. Parts that
  // hold a variable are said together, as are the patterns matched in one
  // folder, so that a long list is a few lines, not one for each part.
  // `operand`: the word follows "--", so a part that starts with "-" is a
  // name too.
  void code_word(std::string_view word, bool operand = false) {
    std::vector<std::string_view> variables;
    std::vector<std::pair<fs::path, std::vector<std::string_view>>> patterns;
    std::unordered_map<std::string, std::size_t> pattern_folders;
    const std::vector<std::string_view> parts = word_parts(word);
    for (std::string_view part : parts) {
      if (!spend()) break;
      // An option's name; its value is a part of its own.
      if (part.starts_with('-') && !(operand && part == word)) continue;
      // A list that is no name as a whole is said by its parts.
      const bool whole_list = parts.size() > 1 && part.data() == word.data() && part.size() == word.size();
      if (whole_list && (holds_expansion(part) || part.find_first_of("*?[") != std::string_view::npos))
        continue;
      if (holds_expansion(part)) {
        variables.push_back(part);
      } else if (const std::size_t wild = part.find_first_of("*?["); wild != std::string_view::npos) {
        // The folder the pattern is matched in decides what it names.
        const std::size_t slash = part.rfind('/', wild);
        const std::string_view folder = slash == std::string_view::npos ? std::string_view(".")
                                        : slash == 0                    ? std::string_view("/")
                                                                        : part.substr(0, slash);
        const fs::path place = path_from(folder_, folder).value_or(folder_);
        auto [at, added] = pattern_folders.emplace(place.native(), patterns.size());
        if (added) patterns.push_back({place, {}});
        patterns[at->second].second.push_back(part);
      } else {
        maybe_code_word(part, operand);
      }
    }
    auto listed = [](const std::vector<std::string_view>& parts) {
      std::string text;
      for (std::size_t i = 0; i < parts.size() && i < 3; ++i) text += (i == 0 ? "" : "、") + brief(parts[i]);
      if (parts.size() > 3) text += fmt::format(" 等 {} 处", parts.size());
      return text;
    };
    if (!variables.empty()) {
      unknown(
          fmt::format("参数 {} 中的 {} 含变量或替换，它所指的文件无法判断", brief(word), listed(variables)));
    }
    for (const auto& [place, matched] : patterns) {
      unknown(fmt::format("参数 {} 中的通配模式 {} 所匹配的文件", brief(word), listed(matched)), {place});
    }
  }

  // The value of HOME that "~" and "$HOME" in the shell text `text` stand
  // for: nullopt when it is unset, or when the text may set it itself
  // (it names HOME other than to read it).
  std::optional<std::string> home_of(std::string_view text) const {
    for (std::size_t at = text.find("HOME"); at != std::string_view::npos; at = text.find("HOME", at + 1)) {
      const bool read = (at >= 1 && text[at - 1] == '$') || (at >= 2 && text.substr(at - 2, 2) == "${");
      if (!read) return std::nullopt;
    }
    auto home = env_value(form_.environment, "HOME");
    if (!home) return std::nullopt;
    return std::string(*home);
  }

  // The home folder of the user `login`, as "~login" reads it.
  static std::optional<std::string> user_folder(const std::string& login) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(login.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
      return std::nullopt;
    return std::string(found->pw_dir);
  }

  // The value of the shell word `raw` where "~" and "$HOME" are all it
  // expands: quotes and escapes removed, a "~" that starts the word (or,
  // `assignment`, one after its "=" or a ":") and "$HOME" or "${HOME}"
  // replaced by `home`; "~name" by that user's folder. Where HOME cannot be
  // told, "$HOME" stands in its place (said as a variable later). Nullopt
  // when the word holds another expansion: its value is read as written.
  static std::optional<std::string> home_expanded(std::string_view raw,
                                                  const std::optional<std::string>& home, bool assignment) {
    std::string out;
    const std::string home_text = home.value_or("$HOME");
    char quote = 0;
    bool after_equals = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (quote == '\'') {
        if (c == '\'') {
          quote = 0;
        } else {
          out += c;
        }
        continue;
      }
      const bool tilde_here =
          quote == 0 && c == '~' &&
          (i == 0 || (assignment && (raw[i - 1] == ':' || (raw[i - 1] == '=' && !after_equals))));
      if (c == '=' && quote == 0 && assignment && !after_equals) {
        out += c;
        after_equals = true;
        continue;
      }
      if (tilde_here) {
        std::size_t end = i + 1;
        while (end < raw.size() && raw[end] != '/' && !(assignment && raw[end] == ':')) {
          if (raw[end] == '\'' || raw[end] == '"' || raw[end] == '\\' || raw[end] == '$') break;
          ++end;
        }
        const bool ends_prefix = end == raw.size() || raw[end] == '/' || (assignment && raw[end] == ':');
        if (ends_prefix) {
          const std::string login(raw.substr(i + 1, end - i - 1));
          if (login.empty()) {
            out += home_text;
          } else if (login == "+" || login == "-") {
            out += login == "+" ? "$PWD" : "$OLDPWD";
          } else if (auto folder = user_folder(login)) {
            out += *folder;
          } else {
            out += raw.substr(i, end - i);
          }
          i = end - 1;
          continue;
        }
      }
      if (c == '\\') {
        if (i + 1 >= raw.size()) continue;
        const char next = raw[i + 1];
        if (quote == '"' && next != '$' && next != '`' && next != '"' && next != '\\' && next != '\n')
          out += c;
        if (next != '\n') out += next;
        ++i;
        continue;
      }
      if (c == '\'' && quote == 0) {
        quote = '\'';
        continue;
      }
      if (c == '"') {
        quote = quote == '"' ? 0 : '"';
        continue;
      }
      if (c == '`') return std::nullopt;
      if (c == '$') {
        const std::string_view after = raw.substr(i);
        if (after.starts_with("${HOME}")) {
          out += home_text;
          i += 6;
        } else if (after.starts_with("$HOME") &&
                   (after.size() == 5 ||
                    !(std::isalnum(static_cast<unsigned char>(after[5])) || after[5] == '_'))) {
          out += home_text;
          i += 4;
        } else {
          return std::nullopt;
        }
        continue;
      }
      out += c;
    }
    return out;
  }

  // Where a shell may be while it runs a text: the folder as its "cd" keeps
  // it (lexical, as cd -L reads ".."), and the folder that is.
  struct ShellPlace {
    fs::path logical;
    fs::path real;
    bool operator==(const ShellPlace&) const = default;
  };

  // At most this many places a shell text may be in are followed.
  static constexpr std::size_t kMaxShellPlaces = 8;

  // Adds `more` to `places`, each once, as far as kMaxShellPlaces allows;
  // false when some did not fit.
  static bool join_places(std::vector<ShellPlace>& places, const std::vector<ShellPlace>& more) {
    bool fitted = true;
    for (const ShellPlace& place : more) {
      if (std::find(places.begin(), places.end(), place) != places.end()) continue;
      if (places.size() >= kMaxShellPlaces) {
        fitted = false;
        continue;
      }
      places.push_back(place);
    }
    return fitted;
  }

  // The text between two commands of `text` with its blanks taken off:
  // "&&", "||", ";"; empty when `later` does not follow `earlier` there.
  static std::string_view between(std::string_view text, const security::SimpleCommand& earlier,
                                  const security::SimpleCommand& later) {
    const auto end = static_cast<std::size_t>(earlier.text.data() + earlier.text.size() - text.data());
    const auto start = static_cast<std::size_t>(later.text.data() - text.data());
    if (end > text.size() || start > text.size() || start < end) return {};
    std::string_view gap = text.substr(end, start - end);
    while (!gap.empty() && (gap.front() == ' ' || gap.front() == '\t')) gap.remove_prefix(1);
    while (!gap.empty() && (gap.back() == ' ' || gap.back() == '\t')) gap.remove_suffix(1);
    return gap;
  }

  // The command after commands[k] in the same list (at its depth, past the
  // commands of substitutions in between); nullptr when the list ends.
  static const security::SimpleCommand* next_in_list(const std::vector<security::SimpleCommand>& commands,
                                                     std::size_t k) {
    for (std::size_t j = k + 1; j < commands.size(); ++j) {
      if (commands[j].depth < commands[k].depth) return nullptr;
      if (commands[j].depth == commands[k].depth) return &commands[j];
    }
    return nullptr;
  }

  // Where "cd" (or pushd) with the words `words` (after its name) goes
  // from each of `from`; nullopt when that cannot be told (a target that
  // is not written, "cd -").
  std::optional<std::vector<ShellPlace>> cd_targets(const std::vector<std::string>& words,
                                                    const std::vector<ShellPlace>& from,
                                                    const std::optional<std::string>& home) {
    bool physical = false;
    std::size_t i = 0;
    for (; i < words.size() && words[i].starts_with('-') && words[i] != "-"; ++i) {
      if (words[i] == "--") {
        ++i;
        break;
      }
      if (words[i].find('P') != std::string::npos) physical = true;
      if (words[i].find('L') != std::string::npos) physical = false;
    }
    std::string target;
    if (i >= words.size()) {
      if (!home) return std::nullopt;
      target = *home;
    } else {
      target = words[i];
    }
    if (target == "-" || holds_expansion(target) || target.find_first_of("*?[") != std::string::npos)
      return std::nullopt;
    if (target.empty()) return from;  // "cd ''" stays
    // CDPATH's folders are tried first for a name that is not written from
    // "." or "/".
    std::vector<std::string> spelled;
    const bool searched = !target.starts_with('/') && !target.starts_with("./") &&
                          !target.starts_with("../") && target != "." && target != "..";
    if (auto cdpath = env_value(form_.environment, "CDPATH"); cdpath && searched) {
      for (std::string_view entry : split(*cdpath, ':')) {
        if (!entry.empty()) spelled.push_back(std::string(entry) + "/" + target);
      }
    }
    spelled.push_back(target);
    std::vector<ShellPlace> out;
    for (const ShellPlace& place : from) {
      for (const std::string& name : spelled) {
        ShellPlace moved;
        if (physical) {
          auto real = path_from(place.real, name);
          if (!real) continue;
          moved = {*real, *real};
        } else {
          moved.logical = normal_path(name.starts_with('/') ? fs::path(name) : place.logical / name);
          // A folder named longer than the kernel takes cannot be gone to.
          if (!spend(1 + moved.logical.native().size() / 64) || moved.logical.native().size() >= PATH_MAX)
            continue;
          auto real = path_from("/", moved.logical.native());
          if (!real) continue;
          moved.real = *real;
        }
        join_places(out, {moved});
      }
    }
    return out;
  }

  // A command text a shell runs (sh -c, a wrapper's -c, a word with
  // blanks), read as the shell splits it: each simple command is read as a
  // start of its own, "~" and "$HOME" expanded, from each folder the shell
  // may be in by then. A "cd" moves the text's own shell only: not one in a
  // subshell or substitution, whose end takes the shell back; and one that
  // may fail leaves it where it was too, unless the text stops then
  // ("cd x || exit", set -e) or the command runs only once it went
  // ("cd x && ..."). A word the text writes through another expansion or a
  // pattern is said by its parts. `errexit`: the shell was started with -e.
  void shell_text(std::string_view text, bool errexit = false) {
    if (!spend(1 + text.size() / 16)) return;
    const security::ShTokens tokens = security::tokenize_sh(text);
    if (tokens.too_deep) unknown(fmt::format("命令文本 {} 嵌套过深，它运行什么无法判断", brief(text)));
    const std::optional<std::string> home = home_of(text);
    // Where the text's own shell may be, every place it went, and where a
    // subshell since its last own command may be.
    std::vector<ShellPlace> own = {{folder_, folder_}};
    std::vector<ShellPlace> visited = own;
    std::vector<ShellPlace> nested;
    bool crowded = false;
    // Where the last command went when it was a cd that succeeded.
    std::optional<std::vector<ShellPlace>> last_cd;
    const security::SimpleCommand* last = nullptr;
    const std::vector<security::SimpleCommand>& commands = tokens.commands;
    for (std::size_t k = 0; k < commands.size(); ++k) {
      if (!spend()) return;
      const security::SimpleCommand& command = commands[k];
      const bool own_shell = command.depth == 0;
      std::vector<ShellPlace> here = own;
      if (!own_shell) crowded |= !join_places(here, nested);
      // A command of the text's own shell runs once every subshell before
      // it ended.
      if (own_shell) nested.clear();
      // Runs only once the cd just before it went.
      if (last && last_cd && last->depth == command.depth && between(text, *last, command) == "&&")
        here = *last_cd;
      last = &command;
      last_cd.reset();

      const std::vector<security::ShWord>& words = command.words;
      std::size_t i = 0;
      bool conditional = false;
      for (; i < words.size() && security::is_reserved_prefix(words[i].value); ++i) conditional = true;
      auto value_of = [&](const security::ShWord& word, bool assignment) {
        return home_expanded(word.raw, home, assignment).value_or(word.value);
      };
      std::vector<std::string> assignments;
      for (; i < words.size() && security::is_assignment(words[i].raw); ++i)
        assignments.push_back(value_of(words[i], true));
      // Builtins that run the rest of their words as the command.
      while (i < words.size() && (words[i].value == "exec" || words[i].value == "command" ||
                                  words[i].value == "builtin" || words[i].value == "time")) {
        ++i;
        while (i < words.size() && words[i].value.starts_with('-') && words[i].value != "--") {
          if (words[i].value == "-a" && i + 1 < words.size()) ++i;  // exec -a NAME
          ++i;
        }
        if (i < words.size() && words[i].value == "--") ++i;
      }
      std::vector<std::string> rest;
      for (std::size_t j = i; j < words.size(); ++j) rest.push_back(value_of(words[j], false));

      // Redirections and assignments may name code (a script read from
      // input), from wherever the command runs.
      for (const ShellPlace& place : here) {
        at(place.real, [&](Classifier& there) {
          for (const security::ShRedirect& redirect : command.redirects)
            there.code_word(value_of(redirect.target, false));
          for (const std::string& assignment : assignments) there.code_word(assignment);
        });
      }
      if (rest.empty()) continue;
      const std::string& name = rest.front();
      if (own_shell && command.straight && name == "set") {
        for (std::size_t j = 1; j < rest.size(); ++j) {
          const std::string& option = rest[j];
          const bool on = option.starts_with('-');
          if ((on || option.starts_with('+')) && option != "--" && option.find('e') != std::string::npos &&
              !option.starts_with("--") && !option.starts_with("-o") && !option.starts_with("+o"))
            errexit = on;
          if ((option == "-o" || option == "+o") && j + 1 < rest.size() && rest[j + 1] == "errexit")
            errexit = option == "-o";
        }
      }
      if (name == "cd" || name == "pushd" || name == "popd") {
        std::optional<std::vector<ShellPlace>> targets;
        if (name == "popd") {
          targets = visited;
        } else {
          targets = cd_targets({rest.begin() + 1, rest.end()}, here, home);
        }
        if (!targets) {
          unknown(fmt::format("命令文本 {} 中的 {}，其后命令的工作目录无法判断", brief(text),
                              brief(command.text)));
          continue;
        }
        crowded |= !join_places(visited, *targets);
        last_cd = *targets;
        if (own_shell) {
          // Whether a failure of this cd ends the text: "cd x || exit",
          // or set -e where the cd is not tested (set -e does not end the
          // shell for a command that "||" or "&&" follows).
          const security::SimpleCommand* next = next_in_list(commands, k);
          const std::string_view gap = next ? between(text, command, *next) : std::string_view();
          const bool next_exits =
              gap == "||" && !next->words.empty() &&
              (next->words.front().value == "exit" || next->words.front().value == "return");
          const bool tested = gap == "||" || gap == "&&";
          const bool stops = command.straight && !conditional && (next_exits || (errexit && !tested));
          if (stops) {
            own = *targets;
          } else {
            crowded |= !join_places(own, *targets);
          }
        } else {
          crowded |= !join_places(nested, *targets);
        }
        continue;
      }
      // Code run in the shell itself (eval's words, a sourced file) may
      // go to another folder or change the environment: what the commands
      // after it run cannot be told, and is not read (it would be pinned as
      // other files than those that run). What it names is read as any
      // command's words.
      const bool runs_in_shell = name == "eval" || name == "." || name == "source";
      for (const ShellPlace& place : here) {
        LaunchForm inner{
            name, {rest.begin() + 1, rest.end()}, form_.environment, form_.configured_env, place.real};
        for (const std::string& assignment : assignments) {
          const std::size_t eq = assignment.find('=');
          const std::string variable = assignment.substr(0, eq);
          std::erase_if(inner.environment,
                        [&](const std::string& entry) { return entry.starts_with(variable + "="); });
          inner.environment.push_back(assignment);
          inner.configured_env[variable] = assignment.substr(eq + 1);
        }
        if (holds_expansion(inner.command) || inner.command.find_first_of("*?[") != std::string::npos) {
          at(place.real, [&](Classifier& there) { there.code_word(inner.command); });
          unknown(fmt::format("命令文本 {} 运行的程序 {} 无法判断", brief(text), brief(inner.command)));
        }
        hand_on(inner);
      }
      if (runs_in_shell && k + 1 < commands.size()) {
        unknown(
            fmt::format("命令文本 {} 中的 {} 在 shell 自身中运行其他代码，可能改变工作目录或环境，"
                        "其后的命令运行什么无法判断",
                        brief(text), brief(command.text)));
        break;
      }
    }
    if (crowded) {
      unknown(fmt::format("命令文本 {} 中的命令可能在超过 {} 个文件夹中运行，其余的无法判断", brief(text),
                          kMaxShellPlaces));
    }
  }

  // Reads parts of the start as they are from `folder` (with a Classifier
  // of its own), adding what they give.
  template <class Each>
  void at(const fs::path& folder, Each each) {
    LaunchForm there_form{form_.command, {}, form_.environment, form_.configured_env, folder};
    Classifier there(there_form, budget_, depth_);
    each(there);
    for (LaunchPart& part : there.parts_) add(std::move(part));
  }

  void maybe_code_word(std::string_view word, bool operand = false) {
    if (!may_name_path(folder_, word, operand)) return;
    auto path = path_from(folder_, word);
    if (!path) return;
    if (named_as_data(*path) && named_as_data(fs::path(std::string(word))) &&
        kind_of(*path) != Kind::Folder) {
      add({LaunchRole::Other, *path, "参数", {}});
    } else {
      runs(*path);
    }
  }

  // How a runtime picks the file to run in a folder it is given as the
  // script.
  enum class Runtime { Shell, Node, Python };

  // A script a runtime is given by path: pinned by what is there, a file,
  // a folder or nothing yet, so that any change of kind asks again too. A
  // folder is read for the file the runtime runs from it (node: its
  // package.json "main" or index.js; python: __main__.py), which is pinned
  // as well; an absent name node resolves further (other extensions, a
  // folder of that name) cannot be told.
  void script(std::string_view runtime_name, std::string_view name, Runtime runtime) {
    auto path = path_from(folder_, name);
    if (!path) return;
    runs(*path);
    switch (kind_of(*path)) {
      case Kind::File:
        return;
      case Kind::Folder:
        entry_points(runtime_name, *path, runtime);
        return;
      case Kind::Absent:
        // Nothing runs from here now; what is put here later would (and an
        // approval that saw a file here notices it gone).
        if (runtime == Runtime::Node) {
          unknown(fmt::format("{} 找不到 {} 时会按扩展名或同名文件夹另找文件", runtime_name, shown(*path)),
                  {path->parent_path()});
        }
        return;
    }
  }

  // The files a runtime runs from the folder `folder` given as its script,
  // each pinned whether there or not (one that appears later asks again).
  void entry_points(std::string_view runtime_name, const fs::path& folder, Runtime runtime) {
    switch (runtime) {
      case Runtime::Python:
        runs(folder / "__main__.py");
        runs(folder / "__main__.pyc");
        return;
      case Runtime::Shell:
        // A shell runs no folder.
        return;
      case Runtime::Node:
        break;
    }
    const fs::path manifest = folder / "package.json";
    runs(manifest);
    std::optional<std::string> main;
    if (kind_of(manifest) == Kind::File) {
      // Read as any file a worker may have put there: regular, bounded.
      auto text = config::read_working_folder_file(manifest, kMaxManifestBytes, "package.json");
      auto parsed = text ? json::parse_strict(*text) : Result<json::Json>(fail(ErrorCode::Io, "unreadable"));
      if (!parsed || !parsed->is_object()) {
        unknown(fmt::format("{} 运行文件夹 {} 时读取的 package.json 无法解读，它运行的文件无法判断",
                            runtime_name, shown(folder)));
        return;
      }
      if (auto found = parsed->find("main"); found != parsed->end() && found->is_string())
        main = found->get<std::string>();
    }
    std::vector<fs::path> candidates;
    if (main) {
      if (auto base = path_from(folder, *main)) {
        for (const char* suffix : {"", ".js", ".json", ".node", ".cjs", ".mjs"})
          candidates.push_back(fs::path(base->string() + suffix));
        for (const char* index : {"index.js", "index.json", "index.node"})
          candidates.push_back(*base / index);
      }
    }
    for (const char* index : {"index.js", "index.json", "index.node"}) candidates.push_back(folder / index);
    for (const fs::path& candidate : candidates) runs(candidate);
  }

  // Folders of PATH searched before the one the program was found in: a
  // program of the same name put there runs instead.
  void shadowing(const fs::path& program) {
    if (form_.command.find('/') != std::string::npos) return;
    auto path = env_value(form_.environment, "PATH");
    if (!path) return;
    std::vector<fs::path> before;
    for (std::string_view entry : split(*path, ':')) {
      // As find_program joins it, by the text.
      const fs::path folder =
          normal_path(entry.starts_with('/') ? fs::path(entry)
                                             : folder_ / (entry.empty() ? std::string_view(".") : entry));
      if (folder == program.parent_path()) break;
      before.push_back(folder / form_.command);
    }
    if (!before.empty()) {
      unknown(fmt::format("程序 {} 由 PATH 查找，排在 {} 之前的文件夹中出现的同名程序会被运行", form_.command,
                          shown(program.parent_path())),
              std::move(before));
    }
  }

  // The interpreter a "#!" line of `program` names, read as the kernel
  // does: the first word is the interpreter (a relative one is found from
  // the working folder), the rest of the line, trimmed, one argument before
  // the program's path. That command line is read as a start of its own,
  // so "#!/usr/bin/env -S node --import ./pre.mjs" pins the preload as
  // "node --import ./pre.mjs" would; the start's own arguments are read
  // by the name it was started as.
  void interpreter_of(const fs::path& program) {
    auto shebang = shebang_of(program);
    if (!shebang) return;
    std::string_view line = shebang->line;
    // The kernel parts the line at blanks and tabs only.
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    std::size_t end = 0;
    while (end < line.size() && !blank(line[end])) ++end;
    const std::string_view interpreter = line.substr(0, end);
    std::string_view option = line.substr(end);
    while (!option.empty() && blank(option.front())) option.remove_prefix(1);
    auto path = path_from(folder_, interpreter);
    if (!path) return;
    runs(*path);
    if (!shebang->whole) {
      unknown(fmt::format("{} 的 \"#!\" 行长于 {} 字节，内核读到的解释器命令无法判断", shown(program),
                          kShebangBytes));
      return;
    }
    LaunchForm inner{path->string(), {}, form_.environment, form_.configured_env, folder_};
    if (!option.empty()) inner.args.emplace_back(option);
    inner.args.push_back(program.string());
    hand_on(inner);
  }

  // The parts of a start this one hands on to (a wrapper's command, a "#!"
  // line's interpreter), read as a start of its own.
  void hand_on(const LaunchForm& inner) {
    for (LaunchPart& part : Classifier(inner, budget_, depth_ + 1).run()) add(std::move(part));
  }

  // env, nice, timeout, ...: their options (env's assignments, -u, -i, -C
  // and -S read as env reads them), then the command they run, read as the
  // start itself. An option juvo does not know leaves the command unknown:
  // said, and the rest read as a program juvo does not know.
  void wrapped(const WrapperSyntax& syntax) {
    const std::string_view name = syntax.program;
    std::vector<std::string> words = form_.args;
    LaunchForm inner{"", {}, form_.environment, form_.configured_env, folder_};
    auto set_variable = [&](std::string_view assignment) {
      const std::size_t eq = assignment.find('=');
      const std::string variable(assignment.substr(0, eq));
      std::erase_if(inner.environment, [&](const std::string& entry) {
        return entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=';
      });
      if (eq == std::string_view::npos) {
        inner.configured_env.erase(variable);
        return;
      }
      inner.environment.emplace_back(assignment);
      inner.configured_env[variable] = std::string(assignment.substr(eq + 1));
    };
    auto refuse = [&](std::size_t at, const std::string& why) {
      unknown(fmt::format("{}: {}，它运行的命令无法判断", name, why));
      for (std::size_t j = at; j < words.size(); ++j) code_word(words[j]);
    };
    std::vector<fs::path> argument_files;
    // Applies option `option` (as the long name or "-" + letter) with
    // `value`; false when env refuses its -S text.
    auto apply = [&](std::string_view option, const std::optional<std::string>& value,
                     std::size_t at) -> bool {
      if (name == "env") {
        if (option == "-i" || option == "--ignore-environment") {
          inner.environment.clear();
          inner.configured_env.clear();
        } else if ((option == "-u" || option == "--unset") && value) {
          set_variable(*value);
        } else if ((option == "-C" || option == "--chdir") && value) {
          if (auto folder = path_from(inner.working_folder, *value)) inner.working_folder = *folder;
        } else if ((option == "-S" || option == "--split-string") && value) {
          auto split_words = env_split_string(*value, inner.environment);
          if (!split_words) return false;
          words.insert(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, split_words->begin(),
                       split_words->end());
        }
      } else if (name == "xargs" && (option == "-a" || option == "--arg-file") && value) {
        if (auto file = path_from(folder_, *value)) argument_files.push_back(*file);
      }
      return true;
    };
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
      const std::string word = words[i];
      if (word == "--") {
        ++i;
        break;
      }
      if (name == "env" && word == "-") {
        (void)apply("-i", std::nullopt, i);
        continue;
      }
      if (word.size() < 2 || word[0] != '-') break;
      if (syntax.numeric_option &&
          std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      if (word.starts_with("--")) {
        const std::size_t eq = word.find('=');
        const std::string option = word.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = word.substr(eq + 1);
        if (std::find(syntax.long_valued.begin(), syntax.long_valued.end(), option) !=
            syntax.long_valued.end()) {
          if (!value) {
            if (i + 1 >= words.size()) break;
            value = words[++i];
          }
        } else if (std::find(syntax.long_flags.begin(), syntax.long_flags.end(), option) ==
                   syntax.long_flags.end()) {
          refuse(i, fmt::format("选项 {} 未知", word));
          return;
        }
        if (!apply(option, value, i)) {
          refuse(i + 1, fmt::format("-S 的文本 {} 无法按 env 的规则拆分", *value));
          return;
        }
        continue;
      }
      for (std::size_t j = 1; j < word.size(); ++j) {
        const char letter = word[j];
        const std::string option = std::string("-") + letter;
        if (syntax.short_flags.find(letter) != std::string_view::npos) {
          (void)apply(option, std::nullopt, i);
          continue;
        }
        if (syntax.short_rest.find(letter) != std::string_view::npos) break;
        if (syntax.short_valued.find(letter) == std::string_view::npos) {
          refuse(i, fmt::format("选项 {} 未知", option));
          return;
        }
        std::string value = word.substr(j + 1);
        if (value.empty()) {
          if (i + 1 >= words.size()) return;
          value = words[++i];
        }
        if (!apply(option, value, i)) {
          refuse(i + 1, fmt::format("-S 的文本 {} 无法按 env 的规则拆分", value));
          return;
        }
        break;
      }
    }
    if (name == "env") {
      for (; i < words.size() && words[i].find('=') != std::string::npos && words[i].front() != '='; ++i)
        set_variable(words[i]);
    }
    for (int leading = 0; leading < syntax.leading && i < words.size(); ++leading) {
      // chrt's priority may be left out: a word that is no number is the command.
      if (name == "chrt" &&
          !std::all_of(words[i].begin(), words[i].end(), [](char c) { return c >= '0' && c <= '9'; }))
        break;
      ++i;
    }
    if (name == "xargs") {
      // What it reads is added to the command line: the words of a file
      // named by -a are pinned by the file; what they name, and words
      // read from the server's input, cannot be told.
      std::vector<fs::path> places = argument_files;
      for (const fs::path& file : argument_files) runs(file);
      if (places.empty()) places.push_back(folder_);
      unknown("xargs 把读入的词加在命令之后，它们所指的文件无法判断", std::move(places));
    }
    if (i >= words.size()) return;
    inner.command = words[i];
    inner.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    hand_on(inner);
  }

  // sh, bash, ...: -c text cannot be told; else the first word that is no
  // option is the script, and the rest are its arguments.
  void shell(std::size_t i) {
    const std::string_view name = base_name(form_.command);
    bool errexit = false;
    for (; i < count(); ++i) {
      const std::string& word = arg(i);
      if (word == "--") {
        ++i;
        break;
      }
      if (word == "-" || word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
      if (word.starts_with("--")) {
        if ((word == "--rcfile" || word == "--init-file") && i + 1 < count()) {
          if (auto path = path_from(folder_, arg(++i))) runs(*path);
        }
        continue;
      }
      bool takes_next = false;
      if (word[0] == '-' && word.find('e') != std::string::npos) errexit = true;
      for (std::size_t j = 1; j < word.size(); ++j) {
        if (word[j] == 'c') {
          unknown(fmt::format("{} -c 的命令文本由 shell 解释，它运行的文件无法判断", name));
          if (i + 1 < count()) shell_text(arg(i + 1), errexit);
          others(i + 2);  // after the text: $0, $1, ...
          return;
        }
        if (word[j] == 'o' || word[j] == 'O') takes_next = true;
        if (word[0] == '-' && word[j] == 'o' && i + 1 < count() && arg(i + 1) == "errexit") errexit = true;
      }
      if (takes_next) ++i;
    }
    if (i >= count() || arg(i) == "-") return;
    script(name, arg(i), Runtime::Shell);
    if (auto path = path_from(folder_, arg(i));
        path && kind_of(*path) == Kind::Absent && arg(i).find('/') == std::string::npos) {
      // bash looks for a script name without "/" in PATH too.
      unknown(fmt::format("{} 找不到脚本 {} 时会在 PATH 中查找", name, arg(i)), {});
    }
    others(i + 1);
  }

  // A preload of node's (-r, --import, --loader): a path is pinned; a
  // file: URL or a bare name (looked up in node_modules) cannot be told.
  void node_preload(std::string_view option, std::string_view value) {
    if (value.starts_with("file:")) {
      std::string_view rest = value.substr(5);
      while (rest.starts_with("//")) rest.remove_prefix(1);
      std::vector<fs::path> places;
      if (auto path = path_from(folder_, rest)) places.push_back(*path);
      unknown(fmt::format("node {} 以 URL {} 载入的模块", option, value), std::move(places));
      return;
    }
    if (written_as_path(value)) {
      script(fmt::format("node {}", option), value, Runtime::Node);
      return;
    }
    std::vector<fs::path> places;
    for (fs::path above = folder_;; above = above.parent_path()) {
      places.push_back(above / "node_modules");
      if (above == above.root_path() || above.parent_path() == above) break;
    }
    unknown(fmt::format("node {} 按名称 {} 从 node_modules 查找载入的模块", option, value),
            std::move(places));
  }

  // A file of settings the start reads into its environment (node
  // --env-file, bun's, deno's and uv's): pinned as code, and the variables
  // it sets read as the start's own (a preload NODE_OPTIONS names, a loader
  // variable), over what the environment holds, since a start without them
  // set reads them from the file.
  void env_file(const std::string& option, std::string_view name) {
    auto path = path_from(folder_, name);
    if (!path) return;
    runs(*path);
    if (kind_of(*path) != Kind::File) return;
    auto text = config::read_working_folder_file(*path, kMaxEnvFileBytes, "设置文件");
    if (!text) {
      // What it sets may load code from anywhere: said wherever it lies.
      unknown(fmt::format("{} 读取的设置文件 {} 无法读取 ({})，它设置的环境变量无法判断", option,
                          shown(*path), text.error().message()));
      return;
    }
    LaunchForm set{form_.command, {}, form_.environment, form_.configured_env, folder_};
    for (const auto& [variable, value] : env_file_variables(*text)) {
      if (!spend()) return;
      std::erase_if(set.environment, [&](const std::string& entry) {
        return entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=';
      });
      set.environment.push_back(variable + "=" + value);
      set.configured_env[variable] = value;
    }
    Classifier there(set, budget_, depth_);
    there.environment();
    for (LaunchPart& part : there.parts_) add(std::move(part));
  }

  // The files of settings a package runner's options name: "--env-file=F",
  // "--env-file F" (deno: "--env-file" alone reads ".env").
  void runner_env_files(std::string_view runner) {
    static constexpr std::array<std::string_view, 5> kReaders = {"bun", "bunx", "deno", "uv", "uvx"};
    if (!one_of(runner, kReaders)) return;
    for (std::size_t i = 0; i < count(); ++i) {
      const std::string& word = arg(i);
      if (word == "--") break;
      if (word.starts_with("--env-file=")) {
        env_file(fmt::format("{} --env-file", runner), std::string_view(word).substr(11));
      } else if (word == "--env-file" && runner == "deno") {
        env_file("deno --env-file", ".env");
      } else if (word == "--env-file" && i + 1 < count()) {
        env_file(fmt::format("{} --env-file", runner), arg(++i));
      }
    }
  }

  // node: options that name code or settings, -e code, then the script and
  // its arguments.
  void node(std::size_t i) {
    static constexpr std::array<std::string_view, 5> kPreloads = {"-r", "--require", "--import", "--loader",
                                                                  "--experimental-loader"};
    static constexpr std::array<std::string_view, 4> kCode = {"-e", "--eval", "-p", "--print"};
    static constexpr std::array<std::string_view, 2> kEnvFiles = {"--env-file", "--env-file-if-exists"};
    // Options that take a value and name no code.
    static constexpr std::array<std::string_view, 20> kValued = {"-C",
                                                                 "--conditions",
                                                                 "--input-type",
                                                                 "--title",
                                                                 "--inspect-port",
                                                                 "--redirect-warnings",
                                                                 "--diagnostic-dir",
                                                                 "--report-dir",
                                                                 "--cpu-prof-dir",
                                                                 "--heap-prof-dir",
                                                                 "--icu-data-dir",
                                                                 "--openssl-config",
                                                                 "--tls-keylog",
                                                                 "--disable-warning",
                                                                 "--unhandled-rejections",
                                                                 "--secure-heap",
                                                                 "--stack-trace-limit",
                                                                 "--trace-event-categories",
                                                                 "--trace-event-file-pattern",
                                                                 "--watch-path"};
    for (; i < count(); ++i) {
      const std::string& word = arg(i);
      if (word == "--") {
        ++i;
        break;
      }
      if (word == "-" || !word.starts_with('-')) break;
      const std::size_t eq = word.find('=');
      const std::string_view name = std::string_view(word).substr(0, eq);
      std::optional<std::string_view> value;
      if (eq != std::string::npos) value = std::string_view(word).substr(eq + 1);
      const bool valued =
          one_of(name, kPreloads) || one_of(name, kCode) || one_of(name, kEnvFiles) || one_of(name, kValued);
      if (valued && !value) {
        if (i + 1 >= count()) break;
        value = arg(++i);
      }
      if (one_of(name, kPreloads)) {
        node_preload(name, *value);
      } else if (one_of(name, kCode)) {
        unknown(fmt::format("node {} 的代码，它载入的文件无法判断", name));
        others(i + 1);
        return;
      } else if (one_of(name, kEnvFiles)) {
        env_file(fmt::format("node {}", name), *value);
      } else if (name == "--test" || name == "--run") {
        unknown(fmt::format("node {} 自行查找要运行的文件或脚本", name), {folder_});
        others(i + 1);
        return;
      } else if (!valued && value && !known_node_flag(name)) {
        // An option juvo does not know, with its value ("--snapshot-blob=x"):
        // what the value names may be code node loads.
        code_word(*value);
      } else if (!valued && !value && i + 1 < count() && !arg(i + 1).starts_with('-') &&
                 !known_node_flag(name)) {
        // An option juvo does not know: whether the next word is its value
        // or the script cannot be told, and either may be code.
        unknown(fmt::format("node 的选项 {} 未知，无法判断哪个参数是要运行的脚本", name));
        maybe_code(i + 1);
        return;
      }
    }
    if (i < count() && arg(i) != "-") {
      script("node", arg(i), Runtime::Node);
      others(i + 1);
    }
  }

  static bool known_node_flag(std::string_view name) {
    static constexpr std::array<std::string_view, 22> kFlags = {"--no-warnings",
                                                                "--enable-source-maps",
                                                                "--inspect",
                                                                "--inspect-brk",
                                                                "--watch",
                                                                "--preserve-symlinks",
                                                                "--preserve-symlinks-main",
                                                                "--no-deprecation",
                                                                "--throw-deprecation",
                                                                "--trace-warnings",
                                                                "--expose-gc",
                                                                "--abort-on-uncaught-exception",
                                                                "--frozen-intrinsics",
                                                                "--pending-deprecation",
                                                                "--use-openssl-ca",
                                                                "--zero-fill-buffers",
                                                                "--jitless",
                                                                "--trace-deprecation",
                                                                "--trace-uncaught",
                                                                "--no-addons",
                                                                "--experimental-vm-modules",
                                                                "--experimental-strip-types"};
    return one_of(name, kFlags);
  }

  // python: -c code, -m module, or the script; the folders it loads
  // modules from first.
  void python(const std::optional<fs::path>& program) {
    const std::string_view name = base_name(form_.command);
    bool isolated = false;
    bool ignore_env = false;
    bool safe_path = false;
    std::size_t i = 0;
    std::optional<std::string> code;
    std::optional<std::string> module;
    std::optional<std::string> pycache_prefix;
    while (i < count() && !code && !module) {
      const std::string& word = arg(i);
      if (word == "--") {
        ++i;
        break;
      }
      if (word == "-" || !word.starts_with('-')) break;
      ++i;
      if (word.starts_with("--")) {
        if (word == "--check-hash-based-pycs") ++i;
        continue;
      }
      for (std::size_t j = 1; j < word.size(); ++j) {
        const char c = word[j];
        if (c == 'I') isolated = true;
        if (c == 'E') ignore_env = true;
        if (c == 'P') safe_path = true;
        if (c == 'c' || c == 'm' || c == 'W' || c == 'X') {
          std::string value = word.substr(j + 1);
          if (value.empty() && i < count()) value = arg(i++);
          if (c == 'c') code = value;
          if (c == 'm') module = value;
          if (c == 'X' && value.starts_with("pycache_prefix=")) pycache_prefix = value.substr(15);
          break;
        }
      }
    }
    if (isolated) ignore_env = safe_path = true;
    std::vector<fs::path> module_path;
    std::optional<fs::path> script_path;
    if (!code && !module && i < count() && arg(i) != "-") {
      script_path = path_from(folder_, arg(i));
      // A .zip or .pyz file is pinned whole: what runs from it is in it.
      script(name, arg(i), Runtime::Python);
    }
    if (script_path && kind_of(*script_path) == Kind::Folder) {
      // A folder given as the script is first on the module path, isolated
      // or not: its __main__ imports from it.
      module_path.push_back(*script_path);
    } else if (!safe_path) {
      if (script_path) {
        module_path.push_back(script_path->parent_path());
      } else if (code || module) {
        module_path.push_back(folder_);
      }
    }
    if (!ignore_env) {
      if (auto value = env_value(form_.environment, "PYTHONPATH")) {
        for (std::string_view entry : split(*value, ':')) {
          if (auto path = path_from(folder_, entry.empty() ? std::string_view(".") : entry))
            module_path.push_back(*path);
        }
      }
    }
    // Compiled modules are read from beneath a prefix folder, whichever
    // folder their source lies in: a .pyc put there runs for the source.
    if (!pycache_prefix && !ignore_env) {
      if (auto value = env_value(form_.environment, "PYTHONPYCACHEPREFIX"))
        pycache_prefix = std::string(*value);
    }
    if (pycache_prefix && !pycache_prefix->empty()) {
      if (auto prefix = path_from(folder_, *pycache_prefix))
        unknown(fmt::format("{} 从 pycache_prefix 文件夹载入的已编译模块 (.pyc)", name), {*prefix});
    }
    if (code) {
      unknown(fmt::format("{} -c 的代码，它载入的文件无法判断", name));
    } else if (module) {
      // Isolated, the module path holds no folder of the working folder's
      // or the environment's: only the installed ones.
      if (!module_path.empty())
        unknown(fmt::format("{} -m {} 由 Python 在模块路径中查找", name, *module), module_path);
    } else if (!module_path.empty()) {
      unknown(fmt::format("{} 从模块路径载入的模块", name), module_path);
    }
    // An interpreter kept in a grant (a virtual environment) loads its
    // packages from beside it.
    if (program && program->parent_path().has_parent_path()) {
      const fs::path environment_folder = program->parent_path().parent_path();
      unknown(fmt::format("Python 环境 {} 中载入的程序包", shown(environment_folder)), {environment_folder});
    }
    others(script_path ? i + 1 : i);
  }

  static const PackageManager* package_manager(std::string_view name) {
    for (const PackageManager& manager : package_managers()) {
      if (manager.program == name) return &manager;
    }
    return nullptr;
  }

  // A package manager or runner runs what the project's files and folders
  // name, in the working folder and each folder above it.
  void package(const PackageManager& manager) {
    std::vector<fs::path> places;
    for (fs::path above = folder_;; above = above.parent_path()) {
      for (std::string_view name : manager.looks_at) places.push_back(above / name);
      if (above == above.root_path() || above.parent_path() == above) break;
    }
    unknown(fmt::format("{} 运行的程序包、脚本或设置来自项目文件", manager.program), std::move(places));
  }

  // Variables of the environment that name code: NODE_OPTIONS is read as
  // node reads its options; lists of code folders name each entry; any
  // configured variable names the paths written in it.
  void environment() {
    if (auto options = env_value(form_.environment, "NODE_OPTIONS")) {
      const std::vector<std::string_view> words = words_of(*options);
      for (std::size_t i = 0; i < words.size(); ++i) {
        const std::size_t eq = words[i].find('=');
        const std::string_view name = words[i].substr(0, eq);
        std::optional<std::string_view> value;
        if (eq != std::string_view::npos) value = words[i].substr(eq + 1);
        if (name != "-r" && name != "--require" && name != "--import" && name != "--loader" &&
            name != "--experimental-loader")
          continue;
        if (!value && i + 1 < words.size()) value = words[++i];
        if (value) node_preload(fmt::format("(NODE_OPTIONS) {}", name), *value);
      }
    }
    for (std::string_view variable : kCodePathVariables) {
      auto value = env_value(form_.environment, variable);
      if (!value) continue;
      std::vector<fs::path> places;
      for (std::string_view entry : split(*value, ':')) {
        if (auto path = path_from(folder_, entry.empty() ? std::string_view(".") : entry))
          places.push_back(*path);
      }
      if (!places.empty()) unknown(fmt::format("环境变量 {} 所指之处的文件", variable), std::move(places));
    }
    for (std::string_view variable : kCodeFileVariables) {
      auto value = env_value(form_.environment, variable);
      if (!value) continue;
      for (std::string_view entry : value_pieces(*value)) {
        if (entry.find('/') == std::string_view::npos) {
          unknown(fmt::format("环境变量 {} 按名称 {} 查找载入的文件", variable, entry));
        } else if (auto path = path_from(folder_, entry)) {
          runs(*path);
        }
      }
    }
    for (std::string_view variable : kCodeOptionVariables) {
      auto value = env_value(form_.environment, variable);
      if (!value || text::is_blank(*value)) continue;
      std::vector<fs::path> places;
      for (std::string_view piece : value_pieces(*value)) {
        // -I<folder> (perl, ruby), -r<file> (ruby), -javaagent:<file>: the
        // path after the option's letters.
        std::string_view named = piece;
        if (piece.starts_with("-I") || piece.starts_with("-r")) named = piece.substr(2);
        if (const std::size_t colon = piece.find(':');
            piece.starts_with("-javaagent") || piece.starts_with("-agentpath")) {
          named = colon == std::string_view::npos ? std::string_view() : piece.substr(colon + 1);
          named = named.substr(0, named.find('='));
        }
        if (written_as_path(named)) {
          if (auto path = path_from(folder_, named)) places.push_back(*path);
        }
      }
      // What else the options load (a module by name, a debugger) is looked
      // up where juvo cannot follow: said whenever the configuration (or a
      // wrapper's assignment) sets the variable; juvo's own environment is
      // the user's, said only where it names a place.
      const bool configured = form_.configured_env.count(std::string(variable)) != 0;
      if (!configured && places.empty()) continue;
      if (!configured) {
        unknown(fmt::format("环境变量 {} 中的选项所指之处的文件", variable), std::move(places));
      } else {
        unknown(fmt::format("环境变量 {} 中的选项 ({}) 可能载入代码", variable, *value));
      }
    }
    for (const auto& [name, value] : form_.configured_env) {
      if (one_of(std::string_view(name), kCodePathVariables) ||
          one_of(std::string_view(name), kCodeFileVariables) ||
          one_of(std::string_view(name), kCodeOptionVariables) || name == "NODE_OPTIONS")
        continue;
      std::vector<fs::path> places;
      for (std::string_view piece : value_pieces(value)) {
        if (!written_as_path(piece)) continue;
        if (auto path = path_from(folder_, piece)) places.push_back(*path);
      }
      if (!places.empty()) unknown(fmt::format("环境变量 {} 所指之处的文件", name), std::move(places));
    }
  }

  const LaunchForm& form_;
  const fs::path& folder_;
  Budget& budget_;
  int depth_;
  std::vector<LaunchPart> parts_;
  // Each part once (LaunchPart's fields, in one text).
  std::unordered_set<std::string> added_;
};

// Applies the writable grants to the parts of each server's start.
class Gatherer {
 public:
  Gatherer(const GrantTest& in_grant, const DeviceTest& grant_device, LaunchFiles& out)
      : in_grant_(in_grant), grant_device_(grant_device), out_(out) {}

  void server(const std::string& key, const std::vector<LaunchPart>& parts) {
    key_ = key;
    for (const LaunchPart& part : parts) {
      switch (part.role) {
        case LaunchRole::Runs:
          pin(part.path);
          break;
        case LaunchRole::Passes:
          pass(part.path);
          break;
        case LaunchRole::Other:
          if (auto why = held(part.path)) {
            say(out_.unpinned,
                fmt::format("{} {} {}: 无法判断是否为代码，未固定 (cannot tell whether this is code: not "
                            "pinned)；服务器可能自己写入它，沙箱中的命令也可以改变它",
                            part.what, shown(part.path), *why));
          }
          break;
        case LaunchRole::Unknown:
          if (part.places.empty()) {
            say(out_.unpinnable, part.what + "，无法固定 (cannot be pinned)");
            break;
          }
          for (const fs::path& place : part.places) {
            if (auto why = held(place)) {
              say(out_.unpinnable,
                  fmt::format("{}: {} {}，沙箱中的命令可以改变其中的内容，无法固定 (cannot be pinned)",
                              part.what, shown(place), *why));
              break;
            }
          }
          break;
      }
    }
  }

 private:
  std::optional<std::string> held(const fs::path& path) const {
    for (const fs::path& form : path_forms(path)) {
      if (auto why = in_grant_(form)) return why;
    }
    return std::nullopt;
  }

  void say(std::vector<std::string>& list, const std::string& sentence) {
    std::string line = key_ + ": " + sentence;
    if (said_.insert(line).second) list.push_back(std::move(line));
  }

  // Pins a folder or link passed on the way to what runs, when it lies in a
  // folder a grant holds (a worker could put something else there).
  void pass(const fs::path& path) {
    if (!passed_.insert(path).second || !held(path.parent_path())) return;
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec || !fs::exists(own)) return;
    std::string content = "other";
    if (fs::is_symlink(own)) {
      const fs::path target = fs::read_symlink(path, ec);
      content = ec ? "other" : "link:" + text::utf8_lossy(target.native());
    } else if (fs::is_directory(own)) {
      content = "folder";
    }
    out_.passed.push_back({path, std::move(content)});
  }

  std::optional<std::string> linked(const fs::path& path) const {
    if (!grant_device_) return std::nullopt;
    return linked_name_in_grant(path, grant_device_);
  }

  // Pins `path` when a grant holds it (or a name of it in a grant may
  // change it): by what it holds, or as missing.
  void pin(const fs::path& path) {
    if (!seen_.insert(path).second) return;
    auto why = held(path);
    if (!why) {
      why = linked(path);
      if (!why) return;
      say(out_.linked, fmt::format("{} {}", shown(path), *why));
      out_.linked_files.push_back(path);
    }
    // What is hashed in all is bounded: past it, a file is said, not pinned.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::is_regular_file(status)) {
      const std::uint64_t size = fs::file_size(path, ec);
      if (!ec && size <= kMaxPinnedFileBytes) {
        if (hashed_ + size > kMaxHashedBytes) {
          say(out_.unpinnable,
              fmt::format("文件 {} {}: 本次要读取的文件总量超过 {} 字节，其内容未固定 (cannot be "
                          "pinned)",
                          shown(path), *why, kMaxHashedBytes));
          return;
        }
        hashed_ += size;
      }
    }
    auto content = launch_file_content(path);
    if (!content) {
      out_.missing.push_back(path);
      return;
    }
    if (*content == "folder") {
      say(out_.unpinnable,
          fmt::format("文件夹 {} {}，服务器从中载入的文件无法固定 (cannot be pinned)", shown(path), *why));
    } else if (content->starts_with("large:")) {
      say(out_.unpinnable, fmt::format("文件 {} {}，大于 {} 字节，其内容无法固定 (cannot be pinned)",
                                       shown(path), *why, kMaxPinnedFileBytes));
    }
    out_.pinned.push_back({path, std::move(*content)});
  }

  const GrantTest& in_grant_;
  const DeviceTest& grant_device_;
  LaunchFiles& out_;
  std::string key_;
  std::set<fs::path> seen_;
  std::set<fs::path> passed_;
  std::unordered_set<std::string> said_;
  std::uint64_t hashed_ = 0;
};

}  // namespace

std::optional<std::string> linked_name_in_grant(const fs::path& path, const DeviceTest& grant_device) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return std::nullopt;
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
  auto grant = grant_device(static_cast<std::uint64_t>(st.st_dev));
  if (!grant) return std::nullopt;
  return fmt::format("有 {} 个名字 (硬链接)，与{}在同一文件系统上，其他名字可能位于可写目录中", st.st_nlink,
                     *grant);
}

std::vector<LaunchPart> classify_launch(const LaunchForm& form) {
  Budget budget;
  return Classifier(form, budget).run();
}

namespace {

// What the file reached through `path` holds (links followed).
std::optional<std::string> followed_content(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  if (fs::is_directory(status)) return "folder";
  if (!fs::is_regular_file(status)) return "other";
  auto file = platform::File::open_read(path);
  if (!file) return "other";
  auto size = file->size();
  if (!size) return "other";
  if (*size > kMaxPinnedFileBytes) return fmt::format("large:{}", *size);
  utils::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  std::uint64_t total = 0;
  while (true) {
    auto n = file->read(buffer.data(), buffer.size());
    if (!n) return "other";
    if (*n == 0) break;
    total += *n;
    // A file that grows while it is read is pinned by what was read, up to
    // the limit: past it, by its size.
    if (total > kMaxPinnedFileBytes) return fmt::format("large:{}", total);
    digest.update(std::string_view(buffer.data(), *n));
  }
  return "sha256:" + digest.finish_hex();
}

}  // namespace

std::optional<std::string> launch_file_content(const fs::path& path) {
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  // A link whose target is gone is still there: only nothing at all is absent.
  if (ec || !fs::exists(own)) return std::nullopt;
  if (!fs::is_symlink(own)) return followed_content(path);
  // A link is pinned as a link, with what it names and what that holds: a
  // file replaced by a link to the same content has changed all the same.
  const fs::path target = fs::read_symlink(path, ec);
  if (ec) return "other";
  return fmt::format("link:{} -> {}", text::utf8_lossy(target.native()),
                     followed_content(path).value_or("absent"));
}

std::optional<std::vector<std::string>> env_split_string(std::string_view text,
                                                         const std::vector<std::string>& environment) {
  auto value_of = [&](std::string_view name) {
    for (const std::string& entry : environment) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
        return entry.substr(name.size() + 1);
    }
    return std::string();
  };
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  std::size_t i = 0;
  auto finish = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        word.push_back(c);
      }
      ++i;
      continue;
    }
    if (quote == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) {
      finish();
      ++i;
      continue;
    }
    if (quote == 0 && c == '#' && !in_word) break;
    if (c == '\'' || c == '"') {
      in_word = true;
      quote = quote == c ? 0 : (quote == 0 ? c : quote);
      if (quote == '"' && c == '\'') word.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      const char e = text[i + 1];
      i += 2;
      switch (e) {
        case 'c':
          finish();
          return words;
        case '_':
          if (quote == 0) {
            finish();
          } else {
            word.push_back(' ');
          }
          continue;
        case 'n':
          word.push_back('\n');
          break;
        case 't':
          word.push_back('\t');
          break;
        case 'r':
          word.push_back('\r');
          break;
        case 'f':
          word.push_back('\f');
          break;
        case 'v':
          word.push_back('\v');
          break;
        case '\\':
        case '"':
        case '\'':
        case '#':
        case '$':
        case ' ':
          word.push_back(e);
          break;
        default:
          return std::nullopt;
      }
      in_word = true;
      continue;
    }
    if (c == '$') {
      if (i + 1 >= text.size() || text[i + 1] != '{') return std::nullopt;
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      word += value_of(text.substr(i + 2, close - i - 2));
      in_word = true;
      i = close + 1;
      continue;
    }
    word.push_back(c);
    in_word = true;
    ++i;
  }
  if (quote != 0) return std::nullopt;
  finish();
  return words;
}

std::vector<LaunchFile> launch_record(const LaunchFiles& files) {
  std::vector<LaunchFile> record = files.pinned;
  record.insert(record.end(), files.passed.begin(), files.passed.end());
  return record;
}

std::vector<fs::path> changed_since(const std::vector<LaunchFile>& approved, const LaunchFiles& now) {
  std::set<std::pair<fs::path, std::string>> recorded;
  std::set<fs::path> recorded_paths;
  for (const LaunchFile& file : approved) {
    recorded.insert({file.path, file.content});
    recorded_paths.insert(file.path);
  }
  std::vector<fs::path> changed;
  for (const LaunchFile& file : now.pinned) {
    if (!recorded.contains({file.path, file.content})) changed.push_back(file.path);
  }
  // A folder passed that was not recorded is none of the approval's
  // business: what runs through it is pinned itself (and an approval made
  // before folders were recorded holds no folder).
  for (const LaunchFile& file : now.passed) {
    if (recorded.contains({file.path, file.content})) continue;
    if (file.content == "folder" && !recorded_paths.contains(file.path)) continue;
    changed.push_back(file.path);
  }
  // A file that ran then and is gone now: the runtime may pick another.
  for (const fs::path& gone : now.missing) {
    if (recorded_paths.contains(gone)) changed.push_back(gone);
  }
  return changed;
}

LaunchFiles mcp_launch_files(std::string_view config_text, const fs::path& working_folder,
                             const std::map<std::string, std::string>& environment, const GrantTest& in_grant,
                             const DeviceTest& grant_device) {
  LaunchFiles out;
  auto parsed = mcp::parse_mcp_servers_text(config_text);
  if (!parsed) return out;
  Gatherer gatherer(in_grant, grant_device, out);
  Budget budget;
  const fs::path folder = normal_path(working_folder);
  for (const auto& [key, server] : mcp::configured_servers(*parsed)) {
    if (mcp::server_disabled(server)) continue;
    auto config = mcp::parse_server_config(key, server);
    if (!config) continue;
    const auto* stdio = std::get_if<mcp::McpStdioTransport>(&config->transport);
    if (stdio == nullptr) continue;
    LaunchForm form{
        stdio->command, stdio->args, mcp::stdio_server_environment(*stdio, environment), {}, folder};
    for (const auto& [name, value] : stdio->env)
      form.configured_env[name] = mcp::expand_env_value(value, environment);
    gatherer.server(key, Classifier(form, budget).run());
  }
  return out;
}

}  // namespace torvik::sandbox
