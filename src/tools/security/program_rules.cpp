#include "tools/security/program_rules.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/environment.h"
#include "platform/known_folders.h"
#include "tools/security/path_text.h"
#include "tools/security/sh_words.h"
#include "utils/text.h"

namespace torvik::tools::security {

bool is_option(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

bool long_option_is(std::string_view word, std::string_view name) {
  word = word.substr(0, word.find('='));
  return word.size() >= 3 && word.starts_with("--") && name.starts_with(word);
}

bool OptionSpec::takes_long_value(std::string_view name) const {
  return std::any_of(value_longs.begin(), value_longs.end(),
                     [&](std::string_view known) { return long_option_is(name, known); });
}

std::size_t skip_option(std::span<const ShWord> words, std::size_t i, const OptionSpec& spec) {
  std::string_view option = words[i].value;
  if (option.starts_with("--")) {
    if (option.find('=') != std::string_view::npos) return i + 1;
    if (std::any_of(spec.pair_longs.begin(), spec.pair_longs.end(),
                    [&](std::string_view known) { return option == known; })) {
      return i + 3;
    }
    return i + (spec.takes_long_value(option) ? 2 : 1);
  }
  // A short option with a value ends its cluster: the value is the rest of
  // the word or, at its end, the next word.
  for (std::size_t k = 1; k < option.size(); ++k) {
    if (spec.takes_value(option[k])) return i + (k + 1 == option.size() ? 2 : 1);
    if (spec.attached_letters.find(option[k]) != std::string_view::npos) return i + 1;
  }
  return i + 1;
}

bool ParsedArguments::has_letter(char letter) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& option) {
    return !option.long_form && option.name.size() == 1 && option.name[0] == letter;
  });
}

bool ParsedArguments::has_long(std::string_view name) const {
  return std::any_of(options.begin(), options.end(), [&](const Option& option) {
    return option.long_form && long_option_is(option.name, name);
  });
}

ParsedArguments parse_arguments(std::span<const ShWord> args, const OptionSpec& spec,
                                bool options_after_operands) {
  ParsedArguments out;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view word = args[i].value;
    if (word == "--") {
      for (++i; i < args.size(); ++i) out.operands.push_back(&args[i]);
      break;
    }
    bool option = is_option(word) || (spec.plus_options && word.size() > 1 && word[0] == '+');
    if (!option) {
      out.operands.push_back(&args[i]);
      ++i;
      if (!options_after_operands) {
        for (; i < args.size(); ++i) out.operands.push_back(&args[i]);
      }
      continue;
    }
    std::size_t next = skip_option(args, i, spec);
    if (word.starts_with("--")) {
      auto eq = word.find('=');
      std::string_view value = eq != std::string_view::npos          ? word.substr(eq + 1)
                               : next > i + 1 && i + 1 < args.size() ? std::string_view(args[i + 1].value)
                                                                     : std::string_view();
      out.options.push_back({word.substr(0, eq), value, true});
    } else {
      for (std::size_t k = 1; k < word.size(); ++k) {
        std::string_view value;
        bool ends =
            spec.takes_value(word[k]) || spec.attached_letters.find(word[k]) != std::string_view::npos;
        if (ends) {
          value = k + 1 < word.size()                   ? word.substr(k + 1)
                  : next > i + 1 && i + 1 < args.size() ? std::string_view(args[i + 1].value)
                                                        : std::string_view();
        }
        out.options.push_back({word.substr(k, 1), value, false});
        if (ends) break;
      }
    }
    i = std::min(next, args.size());
  }
  return out;
}

std::string_view program_name(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string lower_program_name(std::string_view word) {
  auto name = text::ascii_lower(program_name(word));
  if (auto backslash = name.rfind('\\'); backslash != std::string::npos) name.erase(0, backslash + 1);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

namespace {

// What follows a wrapper's options and operands.
enum class Runs {
  Program,     // the program with its arguments
  JoinedText,  // the words joined with blanks, run by a shell (watch, ssh)
  TextOnly,    // only the shell text of an option (su -c, script -c)
};

// A program that runs the command after its options and operands.
struct Wrapper {
  std::string_view name;
  OptionSpec options;
  int operands = 0;  // operands of its own before the command (timeout's duration)
  Runs runs = Runs::Program;
  std::string_view text_letters = {};  // options whose value is a shell text (su -c)
  std::vector<std::string_view> text_longs = {};
  std::string_view no_command_letters = {};  // options that make it run nothing (taskset -p)
  bool from_input = false;
  // Options end at the first word that is not one ("+" in getopt's
  // string); otherwise they may also follow the operands.
  bool options_first = true;
};

const std::vector<Wrapper>& wrappers() {
  static const std::vector<Wrapper> table = {
      {"sudo",
       {"ugCDhprtUTR",
        {"--user", "--group", "--chdir", "--host", "--prompt", "--role", "--type", "--other-user",
         "--command-timeout", "--close-from", "--chroot"}}},
      {"doas", {"uC", {}}},
      {"time", {"fo", {"--format", "--output"}}},
      {"nice", {"n", {"--adjustment"}}},
      {"nohup", {}},
      {"env",
       {"uCS",
        {"--unset", "--chdir", "--split-string", "--block-signal", "--default-signal", "--ignore-signal"}},
       0,
       Runs::Program,
       "S",
       {"--split-string"}},
      {"command", {}},
      {"exec", {"a", {}}},
      {"builtin", {}},
      {"xargs",
       {"adEILnPs",
        {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"},
        "eil"},
       0,
       Runs::Program,
       {},
       {},
       {},
       true},
      {"parallel",
       {"jSadEILnNPsC",
        {"--jobs",     "--sshlogin",         "--arg-file",  "--delimiter",    "--colsep",    "--tmpdir",
         "--results",  "--joblog",           "--timeout",   "--delay",        "--retries",   "--env",
         "--workdir",  "--basefile",         "--return",    "--sshloginfile", "--tagstring", "--tag-string",
         "--max-args", "--max-replace-args", "--max-procs", "--max-chars"}},
       0,
       Runs::Program,
       {},
       {},
       {},
       true},
      {"timeout", {"sk", {"--signal", "--kill-after"}}, 1},
      {"stdbuf", {"ioe", {"--input", "--output", "--error"}}},
      {"setsid", {}},
      {"flock",
       {"wEc", {"--timeout", "--wait", "--conflict-exit-code", "--command"}},
       1,
       Runs::Program,
       "c",
       {"--command"}},
      {"chroot", {"", {"--userspec", "--groups"}}, 1},
      {"taskset", {}, 1, Runs::Program, {}, {}, "p"},
      {"ionice",
       {"cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}},
       0,
       Runs::Program,
       {},
       {},
       "pPu"},
      {"chrt",
       {"TPD", {"--sched-runtime", "--sched-period", "--sched-deadline"}},
       1,
       Runs::Program,
       {},
       {},
       "p"},
      {"script",
       {"cEIOBTt",
        {"--command", "--echo", "--log-in", "--log-out", "--log-io", "--log-timing", "--logging-format",
         "--timing", "--output-limit"}},
       0,
       Runs::TextOnly,
       "c",
       {"--command"},
       {},
       false,
       false},
      {"su",
       {"cgGsw",
        {"--command", "--group", "--supp-group", "--shell", "--whitelist-environment", "--session-command"}},
       0,
       Runs::TextOnly,
       "c",
       {"--command", "--session-command"},
       {},
       false,
       false},
      {"runuser",
       {"cgGsuw",
        {"--command", "--group", "--supp-group", "--shell", "--user", "--whitelist-environment",
         "--session-command"}},
       0,
       Runs::TextOnly,
       "c",
       {"--command", "--session-command"},
       {},
       false,
       false},
      {"sg", {"c", {}}, 1, Runs::JoinedText, "c", {}},
      {"watch", {"nd", {"--interval", "--differences"}}, 0, Runs::JoinedText},
      {"ssh", {"BbcDEeFIiJLlmOoPpQRSWw", {}}, 1, Runs::JoinedText, {}, {}, {}, false, false},
      {"busybox", {}},
      {"nsenter", {"tSG", {"--target", "--setuid", "--setgid"}, "mupinUCTrw"}},
      {"unshare", {"RwSG", {"--root", "--wd", "--setuid", "--setgid"}, "mupinUCT"}},
      {"setpriv",
       {"",
        {"--reuid", "--regid", "--groups", "--inh-caps", "--ambient-caps", "--bounding-set", "--securebits",
         "--pdeathsig", "--selinux-label", "--apparmor-profile", "--ruid", "--euid", "--rgid", "--egid"}}},
      {"prlimit", {"p", {"--pid"}}, 0, Runs::Program, {}, {}, "p"},
      {"strace", {"abeEIoOpPsSuUX", {"--output", "--attach", "--user", "--env", "--trace", "--signal"}}},
      {"ltrace", {"aAeFlnopsuwxD", {"--output", "--library", "--indent", "--user"}}},
      {"fakeroot", {"lsib", {"--lib", "--faked", "--save-file", "--load-file", "--fd-base"}}},
      {"systemd-run",
       {"pHMuE",
        {"--property",
         "--unit",
         "--host",
         "--machine",
         "--setenv",
         "--description",
         "--slice",
         "--uid",
         "--gid",
         "--nice",
         "--working-directory",
         "--on-active",
         "--on-boot",
         "--on-startup",
         "--on-unit-active",
         "--on-unit-inactive",
         "--on-calendar",
         "--path-property",
         "--socket-property",
         "--timer-property",
         "--service-type"}}},
      {"pkexec", {"", {"--user"}}},
      {"unbuffer", {}},
      {"firejail", {}},
      {"bwrap",
       {"",
        {"--dir",
         "--tmpfs",
         "--proc",
         "--dev",
         "--mqueue",
         "--unsetenv",
         "--chdir",
         "--uid",
         "--gid",
         "--hostname",
         "--lock-file",
         "--sync-fd",
         "--info-fd",
         "--json-status-fd",
         "--userns",
         "--userns2",
         "--pidns",
         "--seccomp",
         "--add-seccomp-fd",
         "--exec-label",
         "--file-label",
         "--remount-ro",
         "--cap-add",
         "--cap-drop",
         "--perms",
         "--size",
         "--args",
         "--block-fd",
         "--userns-block-fd",
         "--argv0"},
        {},
        {"--bind", "--ro-bind", "--dev-bind", "--bind-try", "--ro-bind-try", "--dev-bind-try", "--symlink",
         "--setenv", "--file", "--bind-data", "--ro-bind-data", "--chmod"}}},
      {"gosu", {}, 1},
      {"su-exec", {}, 1},
      {"setuidgid", {}, 1},
      {"s6-setuidgid", {}, 1},
      {"chpst", {"uUbenlLmdofpcrt", {}}},
      {"lckdo", {"W", {}}, 1},
      {"with-lock-ex", {}, 1},
      {"tini", {"pe", {}}},
      {"dumb-init", {"r", {"--rewrite"}}},
      {"cgexec", {"g", {}}},
      {"aa-exec", {"pn", {"--profile", "--namespace"}}},
      {"entr", {}, 0, Runs::Program, {}, {}, {}, true},
      {"wine", {}},
      {"catchsegv", {}},
      {"nocache", {}},
      {"eatmydata", {}},
      {"torsocks", {"uPa", {"--user", "--pass", "--address", "--port"}}},
      {"tsocks", {}},
      {"proxychains", {"f", {}}},
      {"proxychains4", {"f", {}}},
      {"xvfb-run",
       {"nsfewp",
        {"--server-num", "--server-args", "--auth-file", "--error-file", "--wait", "--xauth-protocol"}}},
      {"dbus-run-session", {"", {"--config-file", "--dbus-daemon"}}},
      {"caffeinate", {"tw", {}}},
      {"setarch", {"", {}}, 1},
      {"linux32", {}},
      {"linux64", {}},
      {"i386", {}},
      {"x86_64", {}},
      {"uname26", {}},
      {"numactl",
       {"CNmipPw",
        {"--physcpubind", "--cpunodebind", "--membind", "--interleave", "--preferred", "--preferred-many",
         "--weighted-interleave"}},
       0,
       Runs::Program,
       {},
       {},
       "sH"},
      {"valgrind", {}},
      {"perf",
       {"eptroxGCIcFmM", {"--event", "--pid", "--tid", "--repeat", "--output", "--cpu", "--cgroup"}},
       1},
      {"runcon", {"turl", {"--type", "--user", "--role", "--range"}}},
      {"gdb", {}},
      {"toybox", {}},
      {"chronic", {}},
      {"ifne", {}},
      {"faketime", {"p", {"--date-prog"}}, 1},
      {"trickle", {"udwtlnL", {}}},
      {"cpulimit", {"lpe", {"--limit", "--pid", "--exe"}}, 0, Runs::Program, {}, {}, "pe"},
      {"systemd-inhibit", {"", {"--what", "--who", "--why", "--mode"}}},
      {"ccache", {}},
      {"sccache", {}},
      {"distcc", {}},
      {"icecc", {}},
      {"tsp", {"LDN", {}}},
  };
  return table;
}

const Wrapper* find_wrapper(std::string_view name) {
  static const std::unordered_map<std::string_view, const Wrapper*> by_name = [] {
    std::unordered_map<std::string_view, const Wrapper*> out;
    for (const auto& wrapper : wrappers()) out.emplace(wrapper.name, &wrapper);
    return out;
  }();
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

}  // namespace

std::string joined_values(std::span<const ShWord> words, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out.push_back(' ');
    out += words[k].value;
  }
  return out;
}

std::vector<std::string_view> wrapper_names() {
  std::vector<std::string_view> out;
  for (const auto& wrapper : wrappers()) out.push_back(wrapper.name);
  return out;
}

Unwrapped unwrap(std::span<const ShWord> words) {
  Unwrapped out;
  out.first_wrapper = words.size();
  std::size_t i = 0;
  while (i < words.size()) {
    if (is_reserved_prefix(words[i].value) || is_assignment(words[i].raw)) {
      ++i;
      continue;
    }
    const Wrapper* wrapper = find_wrapper(program_name(words[i].value));
    if (!wrapper) break;
    out.first_wrapper = std::min(out.first_wrapper, i);
    const std::string_view name = wrapper->name;
    out.from_input = out.from_input || wrapper->from_input;
    ++i;
    int operands = wrapper->operands;
    Runs runs = wrapper->runs;
    bool runs_nothing = false;
    // runcon takes a context operand unless its options give the parts.
    if (name == "runcon" && i < words.size() && !is_option(words[i].value)) operands = 1;
    // gdb runs the program after --args with the words after it; without
    // it, the program runs with no arguments of the text's.
    if (name == "gdb") {
      auto args = std::find_if(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(),
                               [](const ShWord& w) { return w.value == "--args"; });
      if (args == words.end()) {
        out.at = words.size();
        return out;
      }
      i = static_cast<std::size_t>(args - words.begin()) + 1;
      continue;
    }
    bool shell_mode = false;  // sudo -s, doas -s: the words are joined for a shell
    bool took_text = false;
    std::string_view shell = "sh";  // su -s, runuser -s: the shell started
    auto take_text = [&](std::string_view value) {
      out.shell_texts.emplace_back(value);
      took_text = true;
    };
    while (i < words.size()) {
      std::string_view word = words[i].value;
      if (word == "--") {
        ++i;
        break;
      }
      if ((name == "su" || name == "env") && word == "-") {  // a login shell, an empty environment
        ++i;
        continue;
      }
      if (is_option(word)) {
        std::size_t after = std::min(skip_option(words, i, wrapper->options), words.size());
        ParsedArguments one = parse_arguments(words.subspan(i, after - i), wrapper->options);
        for (const auto& option : one.options) {
          auto is = [&](std::string_view letters, std::initializer_list<std::string_view> longs) {
            if (!option.long_form) return letters.find(option.name[0]) != std::string_view::npos;
            return std::any_of(longs.begin(), longs.end(),
                               [&](auto n) { return long_option_is(option.name, n); });
          };
          bool text = option.long_form ? std::any_of(wrapper->text_longs.begin(), wrapper->text_longs.end(),
                                                     [&](auto n) { return long_option_is(option.name, n); })
                                       : wrapper->text_letters.find(option.name[0]) != std::string_view::npos;
          if (text) take_text(option.value);
          if (!option.long_form &&
              wrapper->no_command_letters.find(option.name[0]) != std::string_view::npos) {
            runs_nothing = true;
          }
          if ((name == "sudo" || name == "doas") && is("si", {"--shell", "--login"})) shell_mode = true;
          if (name == "watch" && is("x", {"--exec"})) runs = Runs::Program;
          if (name == "entr" && is("s", {})) runs = Runs::JoinedText;
          if (name == "runuser" && is("u", {"--user"})) runs = Runs::Program;
          if ((name == "su" || name == "runuser") && is("s", {"--shell"}) && !option.value.empty())
            shell = option.value;
          if (name == "prlimit" && is("p", {"--pid"})) runs_nothing = true;
        }
        i = after;
        continue;
      }
      if (name == "env" && is_assignment(words[i].raw)) {
        ++i;
        continue;
      }
      if (operands > 0) {
        --operands;
        ++i;
        // flock FILE -c TEXT, sg GROUP -c TEXT.
        if ((name == "flock" || name == "sg") && i + 1 < words.size() &&
            (words[i].value == "-c" || long_option_is(words[i].value, "--command"))) {
          take_text(words[i + 1].value);
          i = words.size();
          runs_nothing = true;
        }
        continue;
      }
      if (!wrapper->options_first && runs == Runs::TextOnly) {
        // su and the like take operands (the user, arguments of the
        // shell) among their options.
        ++i;
        continue;
      }
      break;
    }
    if (runs_nothing) {
      out.at = words.size();
      return out;
    }
    if (shell_mode || runs == Runs::JoinedText) {
      if (i < words.size()) take_text(joined_values(words, i));
      if (shell_mode && !took_text) out.input_shell = "sh";
      out.at = words.size();
      return out;
    }
    if (runs == Runs::TextOnly) {
      if ((name == "su" || name == "runuser") && !took_text) out.input_shell = shell;
      out.at = words.size();
      return out;
    }
  }
  out.at = i;
  return out;
}

bool is_known_program(std::string_view lower_name) {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> out;
    for (const auto& wrapper : wrappers()) out.insert(wrapper.name);
    for (auto name : programs_rated_by_name()) out.insert(name);
    for (std::string_view name : {"export",
                                  "readonly",
                                  "declare",
                                  "typeset",
                                  "local",
                                  "read",
                                  "mapfile",
                                  "readarray",
                                  "printf",
                                  "getopts",
                                  "unset",
                                  "set",
                                  "shift",
                                  "cd",
                                  "pushd",
                                  "popd",
                                  "coproc",
                                  "hash",
                                  "enable",
                                  ".",
                                  "at",
                                  "batch",
                                  "awk",
                                  "gawk",
                                  "mawk",
                                  "nawk",
                                  "rsync",
                                  "iwr",
                                  "irm",
                                  "invoke-webrequest",
                                  "invoke-restmethod",
                                  "invoke-expression",
                                  "fetch",
                                  "aria2c",
                                  "remove-item",
                                  "ri",
                                  "erase",
                                  "nodejs",
                                  "deno",
                                  "bun",
                                  "lua",
                                  "pypy",
                                  "pypy3",
                                  "ksh",
                                  "mksh",
                                  "ash",
                                  "yash",
                                  "posh",
                                  "fish",
                                  "busybox-sh",
                                  "perl",
                                  "ruby",
                                  "php",
                                  "echo",
                                  "sed",
                                  "vi",
                                  "vim",
                                  "nvim",
                                  "ex",
                                  "view",
                                  "gvim",
                                  "git",
                                  "make",
                                  "gmake",
                                  "ssh",
                                  "tar",
                                  "zip",
                                  "cmake",
                                  "tmux",
                                  "screen",
                                  "expect",
                                  "tclsh",
                                  "wish"}) {
      out.insert(name);
    }
    return out;
  }();
  return names.contains(lower_name) || lower_name.starts_with("mkfs.") || lower_name.starts_with("python") ||
         lower_name.starts_with("lua5");
}

bool only_prints_arguments(std::string_view lower_name) {
  static const std::unordered_set<std::string_view> names = {
      "echo",     "printf",   "print",    "ls",       "dir",       "pwd",    "cd",    "cat",    "type",
      "whoami",   "hostname", "date",     "uname",    "df",        "du",     "free",  "top",    "ps",
      "tasklist", "netstat",  "ipconfig", "ifconfig", "ping",      "grep",   "egrep", "fgrep",  "rg",
      "ag",       "man",      "which",    "whatis",   "apropos",   "help",   "test",  "[",      "[[",
      "true",     "false",    ":",        "wc",       "head",      "tail",   "less",  "more",   "file",
      "stat",     "basename", "dirname",  "realpath", "readlink",  "mkdir",  "touch", "export", "readonly",
      "local",    "declare",  "typeset",  "alias",    "unalias",   "unset",  "read",  "let",    "return",
      "exit",     "shift",    "set",      "shopt",    "getopts",   "hash",   "jobs",  "wait",   "umask",
      "ulimit",   "sleep",    "seq",      "expr",     "sort",      "uniq",   "cut",   "tr",     "diff",
      "cmp",      "comm",     "tee",      "md5sum",   "sha256sum", "base64", "od",    "xxd",
  };
  return names.contains(lower_name);
}

bool is_fetcher(std::string_view lower_name) {
  static const std::unordered_set<std::string_view> names = {
      "curl", "wget", "fetch",  "aria2c", "iwr", "irm", "invoke-webrequest", "invoke-restmethod",
      "nc",   "ncat", "netcat", "socat",
  };
  return names.contains(lower_name);
}

bool is_shell(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {
      "sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh", "fish", "busybox-sh",
  };
  return names.contains(name);
}

const Interpreter* find_interpreter(std::string_view name) {
  static const Interpreter shell{"c", "s", {"oO", {"--rcfile", "--init-file"}, {}, {}, true}, {}};
  // (Options that take a value: a program read from input comes after
  // it, as in "python3 -W error", "perl -I lib", "node --title x".)
  static const Interpreter python{"cm", "", {"WX", {"--check-hash-based-pycs"}}, {}};
  static const Interpreter perl{"eE", "", {"I", {}}, {}};
  static const Interpreter ruby{"e", "", {"IrCE", {}}, {}};
  static const Interpreter node{"ep",
                                "",
                                {"rC",
                                 {"--require", "--import", "--title", "--loader", "--experimental-loader",
                                  "--input-type", "--conditions", "--env-file", "--redirect-warnings",
                                  "--unhandled-rejections", "--icu-data-dir", "--openssl-config"}},
                                {"--eval", "--print"}};
  static const Interpreter php{"r", "", {"cdz", {}}, {}};
  static const Interpreter lua{"el", "", {}, {}};
  static const Interpreter tcl{"", "", {}, {}};
  static const Interpreter expect{"c", "", {}, {}};
  // "." and source read their program from the file named first.
  static const Interpreter sourcing{"", "", {}, {}};
  static const std::unordered_map<std::string_view, const Interpreter*> by_name = {
      {"perl", &perl},   {"ruby", &ruby},    {"node", &node}, {"nodejs", &node}, {"deno", &node},
      {"bun", &node},    {"php", &php},      {"lua", &lua},   {".", &sourcing},  {"source", &sourcing},
      {"pypy", &python}, {"pypy3", &python}, {"tclsh", &tcl}, {"wish", &tcl},    {"expect", &expect},
  };
  if (auto it = by_name.find(name); it != by_name.end()) return it->second;
  if (is_shell(name)) return &shell;
  if (name.starts_with("python")) return &python;
  if (name.starts_with("lua5")) return &lua;
  return nullptr;
}

ProgramSource program_source(const Interpreter& interpreter, std::span<const ShWord> args) {
  ProgramSource source;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view word = args[i].value;
    if (word == "--") {
      ++i;
      break;
    }
    bool option =
        word.size() > 1 && (word[0] == '-' || (word[0] == '+' && interpreter.arguments.plus_options));
    if (!option) break;
    if (word.starts_with("--")) {
      auto name = word.substr(0, word.find('='));
      if (std::find(interpreter.long_with_program.begin(), interpreter.long_with_program.end(), name) !=
          interpreter.long_with_program.end()) {
        source.from_option = true;
      }
    } else {
      for (std::size_t k = 1; k < word.size(); ++k) {
        char letter = word[k];
        if (interpreter.program_letters.find(letter) != std::string_view::npos) {
          source.from_option = true;
          break;  // the rest of the word is the program (python -cCODE)
        }
        if (interpreter.stdin_letters.find(letter) != std::string_view::npos) source.from_stdin_option = true;
        if (interpreter.arguments.takes_value(letter)) break;
      }
    }
    i = skip_option(args, i, interpreter.arguments);
  }
  if (i < args.size()) source.operand = &args[i];
  return source;
}

namespace {

const OptionSpec& rm_options() {
  static const OptionSpec spec{"", {}};
  return spec;
}

const OptionSpec& change_options() {
  static const OptionSpec spec{"", {"--reference", "--from"}};
  return spec;
}

}  // namespace

bool rm_recursive(std::span<const ShWord> args) {
  auto parsed = parse_arguments(args, rm_options());
  return parsed.has_letter('r') || parsed.has_letter('R') || parsed.has_long("--recursive");
}

bool rm_forced_recursive(std::span<const ShWord> args) {
  auto parsed = parse_arguments(args, rm_options());
  return (parsed.has_letter('r') || parsed.has_letter('R') || parsed.has_long("--recursive")) &&
         (parsed.has_letter('f') || parsed.has_long("--force"));
}

bool changes_recursively(std::span<const ShWord> args) {
  auto parsed = parse_arguments(args, change_options());
  return parsed.has_letter('R') || parsed.has_long("--recursive");
}

std::string plain_form(std::string_view name, std::span<const ShWord> args) {
  std::string out(name);
  auto add = [&](std::string_view word) {
    out.push_back(' ');
    out += word;
  };
  if (name == "rm" && rm_forced_recursive(args)) {
    add("-rf");
    for (const ShWord* operand : parse_arguments(args, rm_options()).operands) add(operand->value);
    return out;
  }
  if ((name == "chown" || name == "chmod" || name == "chgrp") && changes_recursively(args)) {
    add("-R");
    for (const ShWord* operand : parse_arguments(args, change_options()).operands) add(operand->value);
    return out;
  }
  if (name == "dd") {
    // dd takes its operands in any order.
    for (const auto& arg : args) {
      if (arg.value.starts_with("if=")) add(arg.value);
    }
    for (const auto& arg : args) {
      if (!arg.value.starts_with("if=")) add(arg.value);
    }
    return out;
  }
  for (const auto& arg : args) add(arg.value);
  return out;
}

bool names_block_device(std::string_view path) {
  if (!path.starts_with("/dev/")) return false;
  for (std::string_view prefix : {"/dev/sd", "/dev/nvme", "/dev/vd", "/dev/mmcblk", "/dev/hd", "/dev/xvd",
                                  "/dev/dm-", "/dev/mapper/", "/dev/disk/", "/dev/md"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

bool names_system_file(std::string_view path) {
  // Only an absolute path, of a drive or from the root, can lead there.
  bool absolute = path.starts_with('/') || path.starts_with('\\') || (path.size() >= 2 && path[1] == ':');
  if (!absolute) return false;
  auto lower = text::ascii_lower(normalize_absolute_lexically(path));
  return lower == "/etc" || lower.starts_with("/etc/") || lower == R"(c:\windows)" ||
         lower.starts_with(R"(c:\windows\)");
}

bool names_system_file(const ShWord& word) {
  return names_system_file(word.value) || names_system_file(word.raw);
}

namespace {

// A home folder whose place is not known ("~", "$HOME", "~user" read
// lexically), for the forms of a path.
constexpr std::string_view kSomeHome = "/h/u";

// The length of the home folder's spelling that `path` starts with ("~",
// "~user", "$HOME", "${HOME}", "${HOME…}" with an operator such as
// "${HOME:?}"), when a "/" or the end follows it; 0 when it starts with
// none. `own`: it is this user's home folder (not "~user").
std::size_t home_prefix(std::string_view path, bool& own) {
  std::size_t prefix = 0;
  own = true;
  if (path.starts_with("${HOME") && path.size() > 6 &&
      std::string_view(":-=?+%#/^,@}").find(path[6]) != std::string_view::npos) {
    prefix = path.find('}');
    prefix = prefix == std::string_view::npos ? path.size() : prefix + 1;
  } else if (path.starts_with("$HOME")) {
    prefix = 5;
  } else if (path.starts_with('~')) {
    prefix = std::min(path.find('/'), path.size());
    own = prefix == 1;
  }
  if (prefix > 0 && prefix < path.size() && path[prefix] != '/') return 0;
  return prefix;
}

// The home folder of the account `user` ("~user"), as the account
// database gives it; remembered, for a bounded number of names.
std::optional<std::string> named_user_home(std::string_view user) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::optional<std::string>> known;
  constexpr std::size_t kMaxKnownUsers = 256;
  std::lock_guard lock(mutex);
  if (auto found = known.find(std::string(user)); found != known.end()) return found->second;
  if (known.size() >= kMaxKnownUsers) return std::nullopt;
  std::optional<std::string> folder;
  if (auto path = platform::user_home_folder(user); path && path->string().starts_with('/')) folder = path->string();
  known.emplace(std::string(user), folder);
  return folder;
}

}  // namespace

std::vector<std::string> path_forms(std::string_view path) {
  std::vector<std::string> out;
  bool own = true;
  if (std::size_t prefix = home_prefix(path, own); prefix > 0) {
    const std::string rest(path.substr(prefix));
    out.push_back(normalize_absolute_lexically(std::string(kSomeHome) + rest));
    if (own) {
      for (const auto& home : home_folders()) out.push_back(normalize_absolute_lexically(home + rest));
    } else if (auto folder = named_user_home(path.substr(1, prefix - 1))) {
      // "~user" is that account's folder, before any ".." is resolved.
      out.push_back(normalize_absolute_lexically(*folder + rest));
    } else if (rest.find("..") != std::string::npos) {
      // An account the database does not show: where ".." leads from it
      // may be any home folder.
      out.emplace_back(kSomeHome);
    }
    return out;
  }
  if (path.starts_with('/')) out.push_back(normalize_absolute_lexically(path));
  return out;
}

bool names_root_or_home(std::string_view path) {
  if (path.ends_with("/*")) path.remove_suffix(1);
  for (const auto& normal : path_forms(path)) {
    // The root, a home folder or a folder above one.
    if (normal == "/" || normal == kSomeHome || normal == "/h") return true;
    for (const auto& home : home_folders()) {
      if (home == normal ||
          (home.size() > normal.size() && home.starts_with(normal) && home[normal.size()] == '/'))
        return true;
    }
  }
  return false;
}

std::vector<std::string> home_folders() {
  // The account database's entry does not change while the program runs.
  static const std::string account = platform::account_home_folder().value_or("").string();
  std::vector<std::string> out;
  auto add = [&](std::string_view path) {
    if (!path.starts_with('/')) return;
    std::string normal = normalize_absolute_lexically(path);
    if (normal != "/" && std::find(out.begin(), out.end(), normal) == out.end())
      out.push_back(std::move(normal));
  };
  add(account);
  if (auto home = platform::env::get_non_empty("HOME")) add(*home);
  return out;
}

namespace {

bool names_system_folder(std::string_view path) {
  auto lower = text::ascii_lower(normalize_absolute_lexically(path));
  auto at_or_below = [&](std::string_view folder, char separator) {
    return lower == folder ||
           (lower.starts_with(folder) && lower.size() > folder.size() && lower[folder.size()] == separator);
  };
  for (std::string_view folder : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                  "/boot", "/root", "/sys", "/proc", "/dev", "/opt", "/srv", "/var"}) {
    if (at_or_below(folder, '/')) return true;
  }
  for (std::string_view folder :
       {R"(c:\windows)", R"(c:\program files)", R"(c:\program files (x86))", R"(c:\programdata)"}) {
    if (at_or_below(folder, '\\')) return true;
  }
  return lower == "/home" || lower == "/mnt" || lower == "/media" || lower == "/run" ||
         lower == R"(c:\users)";
}

}  // namespace

namespace {

// `path` without the trailing "/" and "/." that name the same entries
// ("~/*/" as "~/*": those that are folders).
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/."))) {
    path.remove_suffix(path.ends_with('/') ? 1 : 2);
  }
  return path;
}

// A pattern in the last part of `path` whose folder is the root or home
// folder; `every`: one that matches every entry, or every hidden one.
bool names_root_or_home_pattern(std::string_view path, bool every) {
  path = without_trailing_separators(path);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return false;
  std::string_view last = path.substr(slash + 1);
  if (last.find_first_of("*?[") == std::string_view::npos) return false;
  if (every) {
    if (last.starts_with('.')) last.remove_prefix(1);
    if (last.empty() || !matches_everything(last, false)) return false;
  }
  const auto parent = path.substr(0, slash);
  return parent.empty() || names_root_or_home(parent);
}

}  // namespace

bool matches_everything(std::string_view pattern, bool regex) {
  const std::string_view wildcards = regex ? "*/.^$+?" : "*?/";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '[') {
      const std::size_t close = pattern.find(']', i + 2);
      if (close == std::string_view::npos) return false;
      i = close;
      continue;
    }
    if (wildcards.find(pattern[i]) == std::string_view::npos) return false;
  }
  return true;
}

bool names_root_or_home_entries(std::string_view path) {
  return names_root_or_home(path) || names_root_or_home_pattern(path, false);
}

bool names_root_or_home_whole(std::string_view path) {
  return names_root_or_home(path) || names_root_or_home_pattern(path, true);
}

bool names_top_folder(std::string_view path) {
  if (names_root_or_home_entries(path)) return true;
  if (!names_system_folder(path)) return false;
  // "/etc", "/usr/", "/var/*" and "C:\\Windows", not what lies further
  // below them.
  if (path.starts_with('/')) {
    std::string normal = normalize_absolute_lexically(path);
    const auto slash = normal.rfind('/');
    if (slash == 0) return true;
    return normal.find('/', 1) == slash && normal.find_first_of("*?[", slash) != std::string::npos;
  }
  std::string lower = text::ascii_lower(path);
  while (lower.size() > 3 && (lower.ends_with('\\') || lower.ends_with('/'))) lower.pop_back();
  return lower == R"(c:\windows)" || lower == R"(c:\users)" || lower == R"(c:\program files)" ||
         lower == R"(c:\program files (x86))" || lower == R"(c:\programdata)";
}

bool names_broad_start(std::string_view path) {
  if (names_root_or_home(path) || names_system_folder(path)) return true;
  bool drive = path.size() >= 2 && path[1] == ':' && text::ascii_lower(path[0]) >= 'a' &&
               text::ascii_lower(path[0]) <= 'z';
  return drive && path.find_first_not_of("\\/", 2) == std::string_view::npos;
}

bool names_deploy_folder(std::string_view path) {
  if (!path.starts_with('/')) return false;
  const std::string normal = normalize_absolute_lexically(path);
  for (std::string_view place : {"/var/www/", "/srv/", "/opt/"}) {
    if (normal.starts_with(place) && normal.size() > place.size()) return true;
  }
  return false;
}

bool names_key_file(std::string_view path) {
  if (path.find(".ssh/") != std::string_view::npos || path.find(".gnupg/") != std::string_view::npos) {
    return true;
  }
  auto name = program_name(path);
  if (name.starts_with("id_") && !name.ends_with(".pub")) return true;
  for (std::string_view ending : {"_key", ".key", ".pem", ".p12", ".pfx"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

bool names_wide_path(const ShWord& word) {
  return word.raw.find_first_of("/~*") != std::string_view::npos ||
         word.value.find_first_of("/~*") != std::string::npos;
}

bool names_network_socket(std::string_view path) {
  return path.starts_with("/dev/tcp/") || path.starts_with("/dev/udp/");
}

bool cluster_has(std::string_view word, char letter) {
  return is_option(word) && word[1] != '-' && word.find(letter, 1) != std::string_view::npos;
}

std::vector<const ShWord*> operands_of(std::span<const ShWord> args, const OptionSpec& spec) {
  return parse_arguments(args, spec).operands;
}

bool copies_over_system_file(std::string_view name, std::span<const ShWord> args) {
  const OptionSpec spec =
      name == "install"
          ? OptionSpec{"gmoSt",
                       {"--group", "--mode", "--owner", "--suffix", "--target-directory", "--strip-program"}}
          : OptionSpec{"tS", {"--target-directory", "--suffix"}};
  auto parsed = parse_arguments(args, spec);
  for (const auto& option : parsed.options) {
    bool target = option.long_form ? long_option_is(option.name, "--target-directory") : option.name == "t";
    if (target && names_system_file(option.value)) return true;
  }
  const auto& operands = parsed.operands;
  if (operands.empty()) return false;
  bool creates_folders = name == "install" && (parsed.has_letter('d') || parsed.has_long("--directory"));
  if (name == "mv" || creates_folders)
    return std::any_of(operands.begin(), operands.end(), [](auto* w) { return names_system_file(*w); });
  return names_system_file(*operands.back());
}

bool kills_every_process(std::span<const ShWord> args) {
  std::size_t i = 0;
  if (i < args.size() && is_option(args[i].value) && args[i].value != "--") {
    std::string_view option = args[i].value;
    if (option == "-l" || option == "-L" || option == "--list" || option == "--table") return false;
    i += option == "-s" || option == "-n" || option == "--signal" ? 2 : 1;
  }
  if (i < args.size() && args[i].value == "--") ++i;
  return std::any_of(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end(),
                     [](const ShWord& w) { return w.value == "-1"; });
}

bool kills_every_process_by_name(std::string_view name, std::span<const ShWord> args) {
  if (name != "pkill" && name != "killall") return false;
  const OptionSpec spec =
      name == "pkill"
          ? OptionSpec{"gGPsStUu",
                       {"--signal", "--pgroup", "--group", "--parent", "--session", "--terminal", "--uid",
                        "--euid", "--ns", "--nslist", "--pidfile", "--cgroup"}}
          : OptionSpec{"Zsuyo", {"--context", "--signal", "--user", "--younger-than", "--older-than"}};
  auto parsed = parse_arguments(args, spec);
  auto everything = [](std::string_view pattern) {
    return pattern.empty() || pattern == "." || pattern == ".*" || pattern == "^" || pattern == "$" ||
           pattern == ".+" || pattern == "^.*$";
  };
  bool regex = name == "pkill" || parsed.has_letter('r') || parsed.has_long("--regexp");
  if (regex && std::any_of(parsed.operands.begin(), parsed.operands.end(),
                           [&](const ShWord* w) { return everything(w->value); })) {
    return true;
  }
  // A user, group or session chosen with no name: all of its processes.
  bool selects =
      std::any_of(parsed.options.begin(), parsed.options.end(),
                  [](const auto& option) {
                    return !option.long_form &&
                           std::string_view("uUgGsSPt").find(option.name[0]) != std::string_view::npos;
                  }) ||
      parsed.has_long("--uid") || parsed.has_long("--euid") || parsed.has_long("--user");
  return selects && parsed.operands.empty();
}

bool connects_a_program(std::span<const ShWord> args) {
  constexpr std::string_view kArgumentLetters = "bgGiImMoOpqsStTVwxX";
  for (const auto& arg : args) {
    std::string_view word = arg.value;
    if (word == "--") break;
    auto name = word.substr(0, word.find('='));
    if (name == "--exec" || name == "--sh-exec" || name == "--lua-exec") return true;
    if (!is_option(word) || word[1] == '-') continue;
    for (char letter : word.substr(1)) {
      if (letter == 'e' || letter == 'c') return true;
      if (kArgumentLetters.find(letter) != std::string_view::npos) break;
    }
  }
  return false;
}

namespace {

// A PowerShell parameter: any leading part of its name after "-", "--" or
// "/", with "-Name:value" taken too; empty when `word` is none.
std::string powershell_parameter(std::string_view word) {
  if (word.starts_with("--")) {
    word.remove_prefix(2);
  } else if (word.starts_with('-') || word.starts_with('/')) {
    word.remove_prefix(1);
  } else {
    return {};
  }
  return text::ascii_lower(word.substr(0, word.find(':')));
}

}  // namespace

bool runs_encoded_command(std::span<const ShWord> args) {
  return std::any_of(args.begin(), args.end(), [](const ShWord& arg) {
    auto lower = powershell_parameter(arg.value);
    return lower == "ec" || (!lower.empty() && std::string_view("encodedcommand").starts_with(lower));
  });
}

bool removes_item_tree(std::span<const ShWord> args) {
  bool recurse = false;
  bool force = false;
  for (const auto& arg : args) {
    if (!arg.value.starts_with('-')) continue;
    auto lower = powershell_parameter(arg.value);
    if (lower.empty()) continue;
    recurse = recurse || std::string_view("recurse").starts_with(lower);
    force = force || (lower.size() >= 2 && std::string_view("force").starts_with(lower));
  }
  return recurse && force;
}

bool removes_tree_quietly(std::span<const ShWord> args) {
  bool tree = false;
  bool quiet = false;
  for (const auto& arg : args) {
    std::string_view word = arg.value;
    if (word.size() < 2 || word.size() % 2 != 0) continue;
    bool switches = true;
    for (std::size_t i = 0; i < word.size(); i += 2)
      switches = switches && word[i] == '/' && word[i + 1] != '/';
    if (!switches) continue;
    for (std::size_t i = 1; i < word.size(); i += 2) {
      tree = tree || text::ascii_lower(word[i]) == 's';
      quiet = quiet || text::ascii_lower(word[i]) == 'q';
    }
  }
  return tree && quiet;
}

bool has_destructive_option(std::string_view program, std::string_view word) {
  // rm removes folders only when recursive; -f alone removes what it is
  // given as rm does without it.
  if (program == "rm")
    return long_option_is(word, "--recursive") || cluster_has(word, 'r') || cluster_has(word, 'R');
  if (word.starts_with("--")) {
    for (std::string_view name : {"--recursive", "--force", "--remove", "--zero", "--signal", "--all"}) {
      if (long_option_is(word, name)) return true;
    }
    return false;
  }
  if (!is_option(word)) return false;
  if (program == "kill" || program == "pkill" || program == "killall") {
    return word == "-9" || word == "-1" || text::ascii_lower(word).find("kill") != std::string::npos ||
           word == "-s";
  }
  return word.find_first_of("rRfuz", 1) != std::string_view::npos;
}

const std::vector<std::string_view>& programs_rated_by_name() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out = {
        "rm",         "dd",        "mkfs",       "mke2fs",     "wipefs",  "shred", "unlink",   "chmod",
        "chown",      "chgrp",     "cp",         "mv",         "install", "tee",   "kill",     "killall5",
        "pkill",      "killall",   "truncate",   "rmdir",      "nc",      "ncat",  "netcat",   "socat",
        "find",       "eval",      "source",     "sh",         "bash",    "dash",  "zsh",      "ksh",
        "python",     "python3",   "perl",       "ruby",       "node",    "php",   "curl",     "wget",
        "iex",        "cmd",       "powershell", "pwsh",       "rd",      "del",   "erase",    "format",
        "shutdown",   "reboot",    "halt",       "poweroff",   "telinit", "init",  "diskpart", "reg",
        "mkfs.ext4",  "mkfs.xfs",  "mkfs.vfat",  "mkfs.btrfs", "mkswap",  "fdisk", "sfdisk",   "parted",
        "blkdiscard", "systemctl", "trap",       "alias",
    };
    for (const auto& wrapper : wrappers()) out.push_back(wrapper.name);
    return out;
  }();
  return names;
}

bool is_program_rated_by_name(std::string_view lower_name) {
  static const std::unordered_set<std::string_view> names(programs_rated_by_name().begin(),
                                                          programs_rated_by_name().end());
  return names.contains(lower_name) || lower_name.starts_with("mkfs.");
}

bool is_destructive_program(std::string_view lower_name) {
  static const std::unordered_set<std::string_view> names = {
      "rm",      "shred", "unlink", "rmdir",    "chmod", "chown",  "chgrp",  "kill",       "pkill",
      "killall", "dd",    "wipefs", "truncate", "mkfs",  "mke2fs", "mkswap", "blkdiscard", "mv",
      "sh",      "bash",  "dash",   "zsh",      "eval",  "source", ".",      "find",       "cp",
  };
  return names.contains(lower_name) || lower_name.starts_with("mkfs.");
}

std::string_view address_file_name(std::string_view address) {
  return program_name(address.substr(0, address.find_first_of("?#")));
}

void fetched_files(const SimpleCommand& command, std::size_t at, std::vector<std::string>& out) {
  if (at >= command.words.size()) return;
  auto name = lower_program_name(command.words[at].value);
  if (!is_fetcher(name)) return;
  auto add = [&](std::string_view path) {
    auto base = program_name(path);
    if (!base.empty() && path != "-") out.emplace_back(base);
  };
  for (const auto& redirect : command.redirects) {
    bool output = redirect.op == ">" || redirect.op == ">>" || redirect.op == ">|" || redirect.op == "&>" ||
                  redirect.op == "&>>";
    if (output && (!redirect.fd || *redirect.fd == 1)) add(redirect.target.value);
  }
  std::string_view argument_letters = name == "curl"   ? "AbcCdDeEFHKmoPQrtTuUwxXyYz"
                                      : name == "wget" ? "aABDeIloOPQRtTUwX"
                                                       : "o";
  char output_letter = name == "wget" ? 'O' : 'o';
  bool named_by_address = name == "wget";
  std::vector<std::string_view> operands;
  const auto& words = command.words;
  for (std::size_t i = at + 1; i < words.size(); ++i) {
    std::string_view word = words[i].value;
    if (word == "--") {
      for (++i; i < words.size(); ++i) operands.push_back(words[i].value);
      break;
    }
    if (word.starts_with("--")) {
      auto key = word.substr(0, word.find('='));
      named_by_address = named_by_address || long_option_is(key, "--remote-name") ||
                         long_option_is(key, "--remote-name-all");
      if (!long_option_is(key, "--output") && !long_option_is(key, "--output-document") && key != "--out") {
        continue;
      }
      if (key.size() < word.size()) {
        add(word.substr(key.size() + 1));
      } else if (i + 1 < words.size()) {
        add(words[++i].value);
      }
      continue;
    }
    if (!is_option(word)) {
      operands.push_back(word);
      continue;
    }
    // PowerShell's -OutFile, or any leading part of it.
    auto lower = text::ascii_lower(word.substr(1));
    if (lower.size() > 1 && std::string_view("outfile").starts_with(lower)) {
      if (i + 1 < words.size()) add(words[++i].value);
      continue;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (name == "curl" && word[k] == 'O') named_by_address = true;
      if (argument_letters.find(word[k]) == std::string_view::npos) continue;
      std::string_view value = k + 1 < word.size() ? word.substr(k + 1) : "";
      if (k + 1 == word.size() && i + 1 < words.size()) value = words[++i].value;
      if (word[k] == output_letter) add(value);
      break;
    }
  }
  if (named_by_address) {
    for (auto operand : operands) add(address_file_name(operand));
  }
}

}  // namespace torvik::tools::security
