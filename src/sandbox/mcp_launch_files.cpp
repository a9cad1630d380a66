#include "sandbox/mcp_launch_files.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "mcp/server_config.h"
#include "platform/file_handle.h"
#include "platform/process.h"
#include "sandbox/grant_history.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace torvik::sandbox {
namespace {

namespace fs = std::filesystem;

// Longest "#!" line looked at.
constexpr std::size_t kShebangBytes = 256;

// Programs that fetch and run a package, looking first in the folders (or
// at the settings) below the names given, in the working folder and each
// folder above it.
struct PackageRunner {
  std::string_view program;
  std::vector<std::string_view> looks_at;
};

const std::vector<PackageRunner>& package_runners() {
  static const std::vector<PackageRunner> runners = {
      {"npx", {"node_modules"}},
      {"pnpx", {"node_modules"}},
      {"bunx", {"node_modules"}},
      {"uvx", {"uv.toml", "pyproject.toml"}},
  };
  return runners;
}

std::string shown(const fs::path& path) { return text::utf8_lossy(path.native()); }

std::string_view base_name(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool is_python(std::string_view program) { return base_name(program).starts_with("python"); }

// `name` as a path from `folder`, lexically normal; nullopt for a text that
// cannot name a file (empty, or holding a NUL byte).
std::optional<fs::path> path_from(const fs::path& folder, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path path{std::string(name)};
  return normal_path(path.is_absolute() ? path : folder / path);
}

// Whether a piece of an environment value is written as a path (not a bare
// word, which a variable may hold for other reasons).
bool written_as_path(std::string_view piece) {
  return piece.starts_with('/') || piece == "." || piece == ".." || piece.starts_with("./") ||
         piece.starts_with("../");
}

// The pieces of an environment value that may name paths: separated by ":"
// or blanks, and the value after "=" of a "--name=value" piece.
std::vector<std::string_view> value_pieces(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ':' && value[i] != ' ' && value[i] != '\t') continue;
    std::string_view piece = value.substr(start, i - start);
    start = i + 1;
    if (piece.empty()) continue;
    pieces.push_back(piece);
    if (const std::size_t eq = piece.find('='); piece.starts_with('-') && eq != std::string_view::npos)
      pieces.push_back(piece.substr(eq + 1));
  }
  return pieces;
}

// The first line of the file at `path` when it starts with "#!", without
// the "#!".
std::optional<std::string> shebang_of(const fs::path& path) {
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
  return head.substr(2, head.find('\n') == std::string::npos ? std::string::npos : head.find('\n') - 2);
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Gathers what the servers of one configuration run.
class Gatherer {
 public:
  Gatherer(const fs::path& folder, const GrantTest& in_grant, LaunchFiles& out)
      : folder_(folder), in_grant_(in_grant), out_(out) {}

  void server(const std::string& key, const mcp::McpStdioTransport& config,
              const std::map<std::string, std::string>& environment) {
    key_ = key;
    const std::vector<std::string> child_environment = mcp::stdio_server_environment(config, environment);
    if (auto program = platform::find_program(config.command, child_environment)) {
      if (auto path = path_from(folder_, *program)) {
        pin(*path);
        interpreter_of(*path, child_environment);
        // An interpreter kept in a grant (a virtual environment) loads its
        // packages from beside it.
        if (is_python(config.command) && path->parent_path().has_parent_path()) {
          const fs::path environment_folder = path->parent_path().parent_path();
          if (auto why = held(environment_folder)) {
            unpinnable(
                fmt::format("Python 环境 {} {}，从中载入的程序包无法固定", shown(environment_folder), *why));
          }
        }
      }
    }
    for (const std::string& arg : config.args) {
      if (auto path = path_from(folder_, arg)) pin(*path);
      if (const std::size_t eq = arg.find('='); arg.starts_with('-') && eq != std::string::npos) {
        if (auto path = path_from(folder_, std::string_view(arg).substr(eq + 1))) pin(*path);
      }
    }
    package_runner(config.command);
    if (is_python(config.command)) python_path(config.args);
    for (const auto& [name, value] : config.env) {
      const std::string expanded = mcp::expand_env_value(value, environment);
      for (std::string_view piece : value_pieces(expanded)) {
        if (!written_as_path(piece)) continue;
        auto path = path_from(folder_, piece);
        if (!path) continue;
        if (auto why = held(*path)) {
          unpinnable(fmt::format("环境变量 {} 指向 {}，{}，其中的文件无法固定", name, shown(*path), *why));
          break;
        }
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

  void unpinnable(std::string sentence) {
    std::string line = key_ + ": " + std::move(sentence);
    if (std::find(out_.unpinnable.begin(), out_.unpinnable.end(), line) == out_.unpinnable.end())
      out_.unpinnable.push_back(std::move(line));
  }

  // Pins `path` when a grant holds it and something is there.
  void pin(const fs::path& path) {
    if (!seen_.insert(path).second) return;
    auto why = held(path);
    if (!why) return;
    auto content = launch_file_content(path);
    if (!content) return;
    if (*content == "folder") {
      unpinnable(fmt::format("命令行所指的文件夹 {} {}，服务器从中载入的文件无法固定", shown(path), *why));
    } else if (content->starts_with("large:")) {
      unpinnable(
          fmt::format("文件 {} {}，大于 {} 字节，其内容无法固定", shown(path), *why, kMaxPinnedFileBytes));
    }
    out_.pinned.push_back({path, std::move(*content)});
  }

  // The interpreter a "#!" line of `program` names ("#!/usr/bin/env node"
  // names node as PATH finds it).
  void interpreter_of(const fs::path& program, const std::vector<std::string>& child_environment) {
    auto line = shebang_of(program);
    if (!line) return;
    const std::vector<std::string_view> words = words_of(*line);
    if (words.empty() || !words[0].starts_with('/')) return;
    if (auto path = path_from(folder_, words[0])) pin(*path);
    if (base_name(words[0]) != "env") return;
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('-') || words[i].find('=') != std::string_view::npos) continue;
      if (auto found = platform::find_program(std::string(words[i]), child_environment)) {
        if (auto path = path_from(folder_, *found)) pin(*path);
      }
      break;
    }
  }

  void package_runner(std::string_view command) {
    for (const PackageRunner& runner : package_runners()) {
      if (base_name(command) != runner.program) continue;
      for (fs::path above = folder_;; above = above.parent_path()) {
        for (std::string_view name : runner.looks_at) {
          const fs::path place = above / name;
          if (auto why = held(place)) {
            unpinnable(fmt::format("{} 会从 {} 载入程序包或设置，该处{}，其内容无法固定", runner.program,
                                   shown(place), *why));
            return;
          }
        }
        if (above == above.root_path() || above.parent_path() == above) return;
      }
    }
  }

  // Python puts the script's folder, or for -m and -c the working folder,
  // first on its module path (not with -I or -P).
  void python_path(const std::vector<std::string>& args) {
    std::optional<fs::path> first;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "-I" || arg == "-P") return;
      if (arg.starts_with("-m") || arg.starts_with("-c")) {
        first = folder_;
        break;
      }
      if (arg == "-W" || arg == "-X") {
        ++i;
        continue;
      }
      if (arg.starts_with('-')) continue;
      if (auto script = path_from(folder_, arg)) first = script->parent_path();
      break;
    }
    if (!first) return;
    if (auto why = held(*first)) {
      unpinnable(fmt::format("Python 从 {} 载入模块，该处{}，其中的文件无法固定", shown(*first), *why));
    }
  }

  const fs::path& folder_;
  const GrantTest& in_grant_;
  LaunchFiles& out_;
  std::string key_;
  std::set<fs::path> seen_;
};

}  // namespace

std::optional<std::string> launch_file_content(const fs::path& path) {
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

LaunchFiles mcp_launch_files(std::string_view config_text, const fs::path& working_folder,
                             const std::map<std::string, std::string>& environment,
                             const GrantTest& in_grant) {
  LaunchFiles out;
  auto parsed = mcp::parse_mcp_servers_text(config_text);
  if (!parsed) return out;
  Gatherer gatherer(working_folder, in_grant, out);
  for (const auto& [key, server] : mcp::configured_servers(*parsed)) {
    if (mcp::server_disabled(server)) continue;
    auto config = mcp::parse_server_config(key, server);
    if (!config) continue;
    if (const auto* stdio = std::get_if<mcp::McpStdioTransport>(&config->transport))
      gatherer.server(key, *stdio, environment);
  }
  return out;
}

}  // namespace torvik::sandbox
