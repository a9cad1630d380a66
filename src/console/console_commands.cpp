#include "console/console_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "agents/task_executor.h"
#include "config/loader.h"
#include "config/paths.h"
#include "config/text_file.h"
#include "console/startup_errors.h"
#include "display/console_lines.h"
#include "display/registry.h"
#include "platform/file_times.h"
#include "platform/process.h"
#include "sandbox/guarded_call.h"
#include "sandbox/policy_file.h"
#include "sandbox/policy_state.h"
#include "session/session_manager.h"
#include "utils/display_width.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::console {
namespace {

constexpr std::size_t kTaskColumnWidth = 50;

session::ConversationHandle default_session(const TaskExecutor& executor) {
  return executor.app()->session_manager->get_or_create_session(session::kDefaultSessionId);
}

// The statistics lines go straight to standard output, past the renderer.
void write_standard_output(std::string_view text) {
  platform::without_pipe_signal([&] {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
}

std::string format_utc(std::chrono::system_clock::time_point time) {
  return text::utc_date_time_text(std::chrono::floor<std::chrono::seconds>(time));
}

std::string padding(std::string_view text, std::size_t width) {
  const std::size_t used = text::display_width(text);
  return used >= width ? std::string() : std::string(width - used, ' ');
}

std::string age_text(std::chrono::system_clock::time_point time, std::chrono::system_clock::time_point now) {
  if (time > now) return "刚刚";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - time).count();
  return format_relative_time(static_cast<std::uint64_t>(seconds));
}

// Counts the JSON lines of a session file and finds the last user message.
void read_session_summary(const std::filesystem::path& path, SessionPickerRow& row) {
  auto text = config::read_text_file(path);
  if (!text) return;
  for (std::string_view line : text::split_lines(*text)) {
    if (text::is_blank(line)) continue;
    auto value = json::parse_strict(text::trim_white_space(line));
    if (!value) continue;
    ++row.message_count;
    if (!value->is_object()) continue;
    auto role = value->find("role");
    if (role == value->end() || !role->is_string() || role->get_ref<const std::string&>() != "user") continue;
    auto content = value->find("content");
    row.latest_task = content != value->end() && content->is_string() ? content->get<std::string>() : "";
  }
}

}  // namespace

Status show_compression_stats(const TaskExecutor& executor) {
  const auto handle = default_session(executor);
  const session::ConversationStats stats =
      session::get_session_stats(handle).value_or(session::ConversationStats{});
  const std::uint64_t total = handle.get_total_tokens().value_or(0);
  write_standard_output(fmt::format("\n📊 对话压缩统计:\n   当前总tokens: {}\n   压缩次数: {}\n", total,
                                    stats.total_compressions));
  if (stats.last_compression) {
    display::display_print_line("   最后压缩时间: " + format_utc(*stats.last_compression));
  }
  display::display_print_line("");
  return {};
}

Status clear_conversation_history(const TaskExecutor& executor) {
  // The reply is only waited for; a session that has gone has nothing left
  // to clear.
  (void)default_session(executor).clear();
  log_success("对话历史已清空");
  return {};
}

Status force_compress(const TaskExecutor& /*executor*/) {
  log_success("强制压缩暂未实现");
  return {};
}

std::string agent_mode_description(std::string_view mode) {
  if (mode == "simple") return "简单模式 - 适用于单次执行的简单任务";
  if (mode == "memory") return "记忆模式 - 适用于需要上下文的多轮对话";
  if (mode == "iterative") return "迭代模式 - 适用于需要反复优化的任务";
  if (mode == "hierarchical") return "分层模式 - 适用于复杂项目的任务分解";
  if (mode == "collaborative") return "协作模式 - 适用于多角度分析的任务";
  if (mode == "custom") return "自定义模式 - 使用用户自定义的Agent配置";
  if (mode.starts_with("custom:")) {
    const std::string_view name = mode.substr(7);
    for (const auto& definition : agents::load_custom_agent_configs()) {
      if (definition.name == name) return definition.description;
    }
    return fmt::format("自定义Agent: {}", name);
  }
  return "未知模式";
}

Status list_agent_modes(const TaskExecutor& executor) {
  const std::vector<std::string> modes = agents::available_agent_modes();
  const std::string current =
      config::get_agent_config(*executor.app()->config_manager->config).default_pattern;
  display::display_print_line(fmt::format("\n🤖 可用代理模式 (当前: {}):", current));
  std::string rule;
  for (int i = 0; i < 43; ++i) rule += "═";
  display::display_print_line(rule);
  for (const auto& mode : modes) {
    const char* marker = mode == current ? "🟢" : "⚪";
    display::display_print_line(fmt::format("{} {} - {}", marker, mode, agent_mode_description(mode)));
  }
  display::display_print_line("\n💡 使用方法: /agents <模式名> (例如: /agents memory)");
  return {};
}

Status switch_agent_mode(const TaskExecutor& executor, std::string_view mode) {
  const std::vector<std::string> modes = agents::available_agent_modes();
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    return failf(ErrorCode::InvalidArgument, "无效的代理模式: '{}'。使用 /agents 命令查看可用模式", mode);
  }
  config::set_default_pattern(*executor.app()->config_manager->config, mode);
  log::info(kTaskExecutorLogTarget, "✅ 代理模式已切换到: {}", mode);
  return {};
}

Result<std::string> run_shell_direct(const TaskExecutor& executor, std::string_view command,
                                     std::optional<std::string> cwd, bool stream) {
  json::Json params = json::Json::object();
  params["command"] = std::string(command);
  if (stream) params["stream_output"] = true;
  if (cwd) params["cwd"] = std::move(*cwd);
  params["truncate_output"] = false;
  auto record = sandbox::execute_tool_guarded(*executor.app()->tool_registry, "shell", params);
  if (!record) return failf(record.error().code(), "调用 shell 工具失败: {}", record.error().to_string());
  if (record->success) return record->display_content.empty() ? record->content : record->display_content;
  if (record->error && !record->error->empty()) return fail(ErrorCode::Other, *record->error);
  return fail(ErrorCode::Other, "shell 执行失败");
}

std::string pad_right(std::string_view text, std::size_t width) {
  return std::string(text) + padding(text, width);
}

std::string pad_left(std::string_view text, std::size_t width) {
  return padding(text, width) + std::string(text);
}

std::string format_relative_time(std::uint64_t seconds) {
  if (seconds == 0) return "刚刚";
  if (seconds < 60) return fmt::format("{}秒前", seconds);
  if (seconds < 3600) return fmt::format("{}分钟前", seconds / 60);
  if (seconds < 86400) return fmt::format("{}小时前", seconds / 3600);
  return fmt::format("{}天前", seconds / 86400);
}

std::string cut_task_text(std::string_view task) {
  if (text::display_width(task) <= kTaskColumnWidth) return std::string(task);
  std::string out;
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < task.size()) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(task, pos);
    const std::size_t w = cp ? text::display_width(*cp) : 1;
    if (width + w > kTaskColumnWidth - 1) break;
    width += w;
    out.append(task.substr(start, pos - start));
  }
  out += "…";
  return out;
}

std::vector<SessionPickerRow> scan_session_files(const std::filesystem::path& folder) {
  std::vector<SessionPickerRow> rows;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return rows;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.path().extension() != ".jsonl") continue;
    SessionPickerRow row;
    row.path = entry.path();
    const auto times = platform::file_times(entry.path());
    row.modified = times && times->modified ? *times->modified : now;
    row.created = times && times->created ? *times->created : row.modified;
    read_session_summary(entry.path(), row);
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SessionPickerRow& a, const SessionPickerRow& b) {
    return a.modified > b.modified;
  });
  return rows;
}

std::vector<std::string> session_picker_lines(const std::vector<SessionPickerRow>& rows,
                                              std::chrono::system_clock::time_point now) {
  struct Cells {
    std::string created, modified, count, task;
  };
  std::vector<Cells> cells;
  cells.reserve(rows.size());
  std::size_t created_width = text::display_width("创建时间");
  std::size_t modified_width = text::display_width("修改时间");
  std::size_t count_width = text::display_width("消息数");
  for (const auto& row : rows) {
    Cells c{age_text(row.created, now), age_text(row.modified, now), std::to_string(row.message_count),
            cut_task_text(row.latest_task)};
    created_width = std::max(created_width, text::display_width(c.created));
    modified_width = std::max(modified_width, text::display_width(c.modified));
    count_width = std::max(count_width, text::display_width(c.count));
    cells.push_back(std::move(c));
  }
  const std::size_t index_width = std::max<std::size_t>(2, std::to_string(rows.size()).size());

  std::vector<std::string> lines;
  lines.push_back(fmt::format("  {}. {}  {}  {}  最近任务", pad_left("#", index_width),
                              pad_right("创建时间", created_width), pad_right("修改时间", modified_width),
                              pad_left("消息数", count_width)));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cells& c = cells[i];
    lines.push_back(fmt::format("  {}. {}  {}  {}  {}", pad_left(std::to_string(i + 1), index_width),
                                pad_right(c.created, created_width), pad_right(c.modified, modified_width),
                                pad_left(c.count, count_width), c.task));
  }
  return lines;
}

namespace {

// The three kinds of line the /sandbox command prints.
class SandboxLines {
 public:
  explicit SandboxLines(SandboxCommandStyle style) : style_(style) {}

  bool plain() const { return style_ == SandboxCommandStyle::Plain; }

  void success(std::string_view text) const {
    if (plain()) {
      display::display_print_line(fmt::format("✅ {}", text));
    } else {
      display::print_success_line(text, colored());
    }
  }
  void error(std::string_view text) const {
    if (plain()) {
      display::display_print_line(fmt::format("❌ {}", text));
    } else {
      display::print_error_line(text, colored());
    }
  }
  void info(std::string_view text) const {
    if (plain()) {
      display::display_print_line(std::string(text));
    } else {
      display::print_info_line(text, colored());
    }
  }

 private:
  bool colored() const { return style_ == SandboxCommandStyle::Colored; }
  SandboxCommandStyle style_;
};

void list_sandbox_policies(const std::filesystem::path& policies_file, const SandboxLines& out) {
  auto names = sandbox::list_sandbox_policy_names(policies_file);
  if (!names) {
    out.error("加载策略失败: " + names.error().to_string());
    return;
  }
  if (names->empty()) {
    out.info("📦 没有配置沙箱策略");
    out.info("   使用 'juvo sandbox create <name>' 创建策略");
    return;
  }
  const std::optional<std::string> active = sandbox::current_sandbox_policy();
  out.info("📦 沙箱策略:");
  for (const auto& name : *names) {
    if (active == name) {
      if (out.plain()) {
        display::display_print_line(fmt::format("  ✅ {} (当前启用)", name));
      } else {
        out.success(fmt::format("{} (当前启用)", name));
      }
    } else {
      out.info(fmt::format("  ⬚ {}", name));
    }
  }
  display::display_print_line("");
  out.info("使用 '/sandbox set <name>' 启用策略");
  out.info("使用 '/sandbox off' 关闭沙箱");
}

void set_sandbox_policy(const std::filesystem::path& policies_file, const std::string& name,
                        const SandboxLines& out) {
  auto policy = sandbox::find_sandbox_policy(policies_file, name);
  if (!policy) {
    out.error("加载策略失败: " + policy.error().to_string());
  } else if (!*policy) {
    out.error(fmt::format("策略 '{}' 不存在", name));
    out.info(out.plain() ? "   使用 '/sandbox list' 查看可用策略" : "使用 '/sandbox list' 查看可用策略");
  } else {
    sandbox::set_active_sandbox_policy(name);
    out.success("已启用沙箱策略: " + name);
  }
}

}  // namespace

void run_sandbox_command(std::string_view line, SandboxCommandStyle style) {
  const SandboxLines out(style);
  const std::vector<std::string_view> words = text::split_words(line);
  const std::filesystem::path policies_file = sandbox::sandbox_policies_path();
  if (words.size() < 2 || words[1] == "list") {
    list_sandbox_policies(policies_file, out);
  } else if (words[1] == "set") {
    if (words.size() < 3) {
      if (out.plain()) {
        display::display_print_line("用法: /sandbox set <policy_name>");
      } else {
        out.error("用法: /sandbox set <policy_name>");
      }
    } else {
      set_sandbox_policy(policies_file, std::string(words[2]), out);
    }
  } else if (words[1] == "off") {
    sandbox::set_active_sandbox_policy(std::nullopt);
    out.success("已关闭沙箱");
  } else if (words[1] == "status") {
    if (auto active = sandbox::current_sandbox_policy()) {
      out.info("🔒 当前沙箱策略: " + *active);
    } else {
      out.info("🔓 沙箱未启用");
    }
  } else {
    out.error(fmt::format("未知命令: {}", words[1]));
    for (std::string_view text :
         {"可用命令:", "  /sandbox           - 列出所有策略", "  /sandbox list      - 列出所有策略",
          "  /sandbox set <name> - 启用指定策略", "  /sandbox off       - 关闭沙箱",
          "  /sandbox status    - 显示当前状态"}) {
      out.info(text);
    }
  }
}

Status resume_session_picker(const TaskExecutor& executor) {
  // The sessions are listed from the working directory's session folder,
  // where the application writes them; the newest first.
  std::vector<SessionPickerRow> rows;
  if (auto folder = config::session_project_dir()) rows = scan_session_files(*folder);
  // The folder its sessions were kept in under its earlier name (the slug
  // of its text, bytes that are not UTF-8 read as U+FFFD) was shared by
  // every folder whose path differs only in such bytes, and a session file
  // does not say which folder wrote it: none of them is listed as this
  // folder's, and the user learns where they are.
  if (auto earlier = config::earlier_session_project_dir()) {
    if (const std::size_t kept = scan_session_files(*earlier).size(); kept > 0) {
      display::display_print_line(fmt::format(
          "ℹ️ 旧名称的会话文件夹 {} 中有 {} 个会话，无法确认属于当前目录，未列出",
          earlier->string(), kept));
    }
  }

  const std::vector<std::string> lines = session_picker_lines(rows, std::chrono::system_clock::now());
  display::display_print_line("\n" + lines.front() + "\n");
  for (std::size_t i = 1; i < lines.size(); ++i) display::display_print_line(lines[i]);
  if (rows.empty()) {
    display::display_print_line("没有找到可恢复的会话");
    return {};
  }

  display::display_print_line("\n请输入要恢复的编号: ");
  const std::string answer = config::read_console_line();
  const std::string_view digits = text::trim_white_space(answer);
  std::size_t choice = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), choice);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || choice == 0 ||
      choice > rows.size()) {
    return fail(ErrorCode::InvalidArgument, "无效编号");
  }

  JUVO_TRY(session::load_session_file(default_session(executor), rows[choice - 1].path));
  display::display_print_line("✅ 已恢复到所选会话");
  return {};
}

}  // namespace torvik::console
