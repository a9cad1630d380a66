#include "console/mcp_config_prompt.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "display/registry.h"
#include "mcp/server_config.h"
#include "utils/text.h"

namespace torvik::console {
namespace {

namespace fs = std::filesystem;

bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
}

std::string shown_path(const fs::path& path) { return shown_text(text::utf8_lossy(path.native())); }

// How much of a configuration the question shows: a configuration may hold
// any number of servers and words, and the question stays readable (and
// its size bounded) whatever it holds. Past these, a line says how many
// more there are.
constexpr std::size_t kShownServers = 20;
constexpr std::size_t kShownEntries = 30;
// Longest line shown, in bytes; a longer one is cut and says its length.
constexpr std::size_t kShownLineBytes = 1024;

std::string bounded_line(std::string line) {
  if (line.size() <= kShownLineBytes) return line;
  return fmt::format("{}… (共 {} 字节)", text::utf8_prefix(line, kShownLineBytes), line.size());
}

// Adds the first kShownEntries of `entries` to `lines` as "  <entry>"
// (`show` makes each one's text), then how many more there are.
template <class Entries, class Show>
void add_entries(std::vector<std::string>& lines, const Entries& entries, Show show) {
  std::size_t shown = 0;
  for (const auto& entry : entries) {
    if (shown == kShownEntries) break;
    lines.push_back(bounded_line("  " + show(entry)));
    ++shown;
  }
  if (entries.size() > shown) lines.push_back(fmt::format("  … 及其余 {} 项", entries.size() - shown));
}

// The type a server object names: its "type" text, or "stdio" for the plain
// form.
std::string type_label(const json::Json& server) {
  if (server.is_object()) {
    auto type = server.find("type");
    if (type != server.end() && type->is_string()) return shown_text(type->get<std::string>());
  }
  return "stdio";
}

}  // namespace

std::string shown_text(std::string_view text) {
  // Line feeds and tabs are kept by visible_controls (output keeps its
  // lines); inside one value they would break the line it stands on.
  std::string flat;
  flat.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      flat += "^J";
    } else if (c == '\t') {
      flat += "^I";
    } else {
      flat.push_back(c);
    }
  }
  return text::visible_controls(flat);
}

std::string shown_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), plain_word_char);
  return shown_text(plain ? std::string(word) : text::sh_single_quoted(word));
}

std::vector<std::string> mcp_config_server_lines(std::string_view text, const fs::path& working_folder) {
  std::vector<std::string> lines;
  auto parsed = mcp::parse_mcp_servers_text(text);
  if (!parsed) {
    lines.push_back("  (配置文件无法解析，不会启动任何服务器: " + shown_text(parsed.error().to_string()) +
                    ")");
    return lines;
  }
  std::size_t servers = 0;
  for (const auto& [key, server] : mcp::configured_servers(*parsed)) {
    if (mcp::server_disabled(server)) continue;
    auto config = mcp::parse_server_config(key, server);
    if (!config) continue;  // skipped by the client too
    if (++servers > kShownServers) continue;
    lines.push_back(bounded_line(fmt::format("  {} ({})", shown_text(key), type_label(server))));
    if (const auto* stdio = std::get_if<mcp::McpStdioTransport>(&config->transport)) {
      std::string command = shown_word(stdio->command);
      for (const std::string& arg : stdio->args) command += " " + shown_word(arg);
      lines.push_back(bounded_line("    命令: " + command));
      if (!stdio->env.empty()) {
        std::string env;
        for (const auto& [name, value] : stdio->env) {
          if (!env.empty()) env += " ";
          env += shown_text(name) + "=" + shown_word(value);
        }
        lines.push_back(bounded_line("    环境变量: " + env));
      }
      lines.push_back(bounded_line("    工作目录: " + shown_path(working_folder)));
    } else {
      const auto& http = std::get<mcp::McpHttpTransport>(config->transport);
      lines.push_back(bounded_line("    URL: " + shown_text(http.url)));
      if (!http.headers.empty()) {
        std::string names;
        for (const auto& [name, value] : http.headers) {
          if (!names.empty()) names += ", ";
          names += shown_text(name);
        }
        lines.push_back(bounded_line("    请求头: " + names + " (值未显示)"));
      }
    }
  }
  if (servers > kShownServers) {
    lines.push_back(fmt::format("  … 及其余 {} 个服务器 (共 {} 个，请在配置文件中查看)",
                                servers - kShownServers, servers));
  }
  if (lines.empty()) lines.push_back("  (没有要启动的服务器)");
  return lines;
}

std::vector<std::string> mcp_config_launch_lines(const sandbox::McpConfigFile& file,
                                                 const sandbox::McpConfigApproval& approval) {
  std::vector<std::string> lines;
  if (approval.approvals_unreadable) lines.push_back("⚠️ " + shown_text(*approval.approvals_unreadable));
  auto path_line = [](const fs::path& path) { return shown_path(path); };
  auto text_line = [](const std::string& line) { return shown_text(line); };
  if (!approval.changed.empty()) {
    lines.push_back(
        "⚠️ 此文件已获批准，但其服务器运行的这些文件自批准以来已更改 (或当时不存在):");
    add_entries(lines, approval.changed, path_line);
  }
  // The files a grant holds; those pinned for a name they may have in one
  // (a hard link) are listed after, under what says why.
  std::vector<fs::path> in_grants;
  for (const sandbox::LaunchFile& pinned : file.launch.pinned) {
    const auto& linked = file.launch.linked_files;
    if (std::find(linked.begin(), linked.end(), pinned.path) == linked.end())
      in_grants.push_back(pinned.path);
  }
  if (!in_grants.empty()) {
    lines.push_back(
        "服务器运行的这些文件或文件夹位于沙箱可写目录中，批准将记录其当前内容，内容改变后将再次询问 "
        "(它们再载入的其他文件不在其内，沙箱中的命令可以改变那些文件):");
    add_entries(lines, in_grants, path_line);
  }
  if (!file.launch.linked.empty()) {
    lines.push_back(
        "服务器运行的这些文件位于沙箱可写目录之外，但可能经由可写目录中的另一个名字 (硬链接) 被改变，"
        "批准将一并记录其当前内容，内容改变后将再次询问:");
    add_entries(lines, file.launch.linked, text_line);
  }
  if (!file.launch.passed.empty()) {
    lines.push_back(
        "通往这些文件的路径途经沙箱可写目录中的这些文件夹或链接，批准将一并记录它们，被换成链接或其他东西后将再次"
        "询问:");
    add_entries(lines, file.launch.passed, [](const sandbox::LaunchFile& passed) {
      std::string line = shown_path(passed.path);
      if (passed.content.starts_with("link:")) line += " -> " + shown_text(passed.content.substr(5));
      return line;
    });
  }
  if (!file.launch.unpinned.empty()) {
    lines.push_back(
        "⚠️ 命令行所指的这些路径，juvo 无法判断是否为代码 (cannot tell whether this is code: not pinned)，"
        "未固定，改变后不会再次询问:");
    add_entries(lines, file.launch.unpinned, text_line);
  }
  if (!file.launch.unpinnable.empty()) {
    lines.push_back(
        "⚠️ 以下部分无法固定 (cannot be pinned): juvo 无法判断它们运行什么，沙箱中的命令可能改变它们，"
        "批准后其中的改变不会再次询问:");
    add_entries(lines, file.launch.unpinnable, text_line);
  }
  return lines;
}

std::string mcp_config_unapproved_warning(const sandbox::McpConfigFile& file,
                                          const sandbox::McpConfigApproval& approval,
                                          const fs::path& working_folder, const fs::path& program) {
  std::string why = "，可能由沙箱中的工具写入，此内容尚未获得批准。";
  if (approval.content_approved && !approval.changed.empty()) {
    std::string changed;
    for (std::size_t i = 0; i < approval.changed.size() && i < kShownEntries; ++i) {
      if (!changed.empty()) changed += "、";
      changed += bounded_line(shown_path(approval.changed[i]));
    }
    if (approval.changed.size() > kShownEntries)
      changed += fmt::format(" 等 {} 个文件", approval.changed.size());
    why = "，此内容已获批准，但其服务器运行的文件自批准以来已更改 (或当时不存在): " + changed +
          "，可能由沙箱中的工具写入，需要再次批准。";
  }
  if (approval.approvals_unreadable) why += shown_text(*approval.approvals_unreadable) + "。";
  return fmt::format(
      "⚠️ 未启动MCP服务器: 配置文件 {} {}{}"
      "要批准它，请在文件夹 {} 中启动交互控制台并回答 y: cd {} && {}"
      "；批准后，下一个 juvo -q 问题会启动这些服务器。",
      shown_path(file.path), shown_text(file.writable_by.value_or("")), why, shown_path(working_folder),
      shown_word(text::utf8_lossy(working_folder.native())), shown_word(text::utf8_lossy(program.native())));
}

bool ask_mcp_config_approval(sandbox::McpConfigFile& file, sandbox::McpConfigApproval approval,
                             const fs::path& working_folder) {
  for (;;) {
    display::display_print_line(
        fmt::format("⚠️  MCP服务器配置文件 {} {}，可能由沙箱中的工具写入。",
                    shown_path(file.path), shown_text(file.writable_by.value_or(""))));
    display::display_print_line("其中的服务器将在沙箱之外运行:");
    for (const std::string& line : mcp_config_server_lines(file.text, working_folder)) {
      display::display_print_line(line);
    }
    for (const std::string& line : mcp_config_launch_lines(file, approval)) display::display_print_line(line);
    const std::string answer = display::renderer_for_session(std::nullopt)
                                   ->request_confirmation("是否批准此文件并启动这些服务器？[y/N]: ", "yn");
    if (answer != "y" && answer != "yes") {
      display::display_print_line("❌ 未批准，MCP服务器未启动");
      return false;
    }
    // What was shown is what is approved: the file and what its servers
    // run, read again now, must be as they were when the question was put.
    auto again = sandbox::read_mcp_config_file(file.path);
    if (!again || !*again || (*again)->sha256 != file.sha256 || (*again)->launch != file.launch ||
        (*again)->writable_by != file.writable_by) {
      display::display_print_line(
          "⚠️ 提问期间，配置文件或其服务器运行的文件已改变，未批准；请看清改变后的内容再回答:");
      if (!again || !*again) {
        display::display_print_line("❌ 配置文件已无法读取，MCP服务器未启动" +
                                    (again ? std::string() : ": " + shown_text(again.error().to_string())));
        return false;
      }
      file = std::move(**again);
      if (!file.writable_by) return true;
      approval = sandbox::mcp_config_approval(file);
      if (approval.approved()) return true;
      continue;
    }
    if (Status saved = sandbox::approve_mcp_config(file); !saved) {
      display::display_print_line("⚠️ 无法保存批准，下次启动时将再次询问: " +
                                  shown_text(saved.error().to_string()));
    } else {
      display::display_print_line("✅ 已批准 " + shown_path(file.path));
    }
    return true;
  }
}

}  // namespace torvik::console
