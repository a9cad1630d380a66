#include "desktop_app/session_commands.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "config/debug_format.h"
#include "config/paths.h"
#include "desktop_app/app_parts.h"
#include "desktop_app/app_state.h"
#include "desktop_app/command_bodies.h"
#include "platform/file_times.h"
#include "session/json_line_reader.h"
#include "session/session_manager.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace torvik::desktop_app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::size_t kTitleChars = 30;

std::int64_t unix_seconds(Clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

// What a session file holds for its row: the count of its JSON lines and the
// first non-empty content of a "user" line.
struct FileSummary {
  std::uint64_t json_lines = 0;
  std::optional<std::string> title;
};

// Reads one line into the summary. The common session line is read by the
// record scanner; any other line is only validated, or parsed when it may
// still give the title.
void summarise_line(std::string_view line, FileSummary& summary) {
  if (text::is_blank(line)) return;
  session::HistoryMessage message;
  if (session::read_message_line_into(line, message)) {
    ++summary.json_lines;
    if (!summary.title && message.role == "user" && !message.content.empty()) {
      summary.title = std::move(message.content);
    }
    return;
  }
  if (summary.title) {
    if (json::Json::accept(line)) ++summary.json_lines;
    return;
  }
  json::Json value = json::Json::parse(line, nullptr, false);
  if (value.is_discarded()) return;
  ++summary.json_lines;
  if (!value.is_object()) return;
  auto role = value.find("role");
  if (role == value.end() || !role->is_string() || role->get_ref<const std::string&>() != "user") return;
  auto content = value.find("content");
  if (content != value.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    summary.title = content->get<std::string>();
  }
}

// The file read line by line; a file that cannot be opened reads as empty.
FileSummary summarise_file(const fs::path& path) {
  FileSummary summary;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return summary;
  std::string pending;
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) break;
    std::string_view chunk(buffer.data(), got);
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      std::string_view line = chunk.substr(0, nl);
      chunk.remove_prefix(nl + 1);
      if (!pending.empty()) {
        pending.append(line);
        line = pending;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      summarise_line(line, summary);
      pending.clear();
    }
  }
  if (!pending.empty()) {
    std::string_view line = pending;
    if (line.back() == '\r') line.remove_suffix(1);
    summarise_line(line, summary);
  }
  return summary;
}

// Rows of files already read, by path; an entry is used while the file's size
// and modification time are unchanged.
struct CachedFile {
  std::uintmax_t size = 0;
  Clock::time_point modified;
  FileSummary summary;
};

struct SummaryCache {
  std::mutex mutex;
  std::map<std::string, CachedFile, std::less<>> files;
};

SummaryCache& summary_cache() {
  static SummaryCache cache;
  return cache;
}

// The session id of a file name: its stem, or "unknown" when not UTF-8.
std::string row_id(const fs::path& file) {
  std::string stem = file.stem().native();
  return text::is_valid_utf8(stem) ? stem : std::string("unknown");
}

bool is_plain_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

std::vector<fs::path> project_folders() {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator it(config::projects_dir(), ec);
  if (ec) return folders;
  for (const fs::directory_entry& entry : it) {
    if (is_plain_directory(entry)) folders.push_back(entry.path());
  }
  return folders;
}

std::string local_hour_minute(session::Timestamp t) {
  const std::int64_t secs = unix_seconds(t);
  if (secs <= 0 && t < Clock::time_point{}) return "00:00";
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  if (localtime_r(&tt, &local) == nullptr) return "00:00";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

}  // namespace

json::OrderedJson to_json(const HistorySession& row) {
  json::OrderedJson out;
  out["id"] = row.id;
  out["title"] = row.title;
  out["time"] = row.time;
  out["message_count"] = row.message_count;
  out["created_at"] = row.created_at;
  out["modified_at"] = row.modified_at;
  return out;
}

json::OrderedJson to_json(const FrontendMessage& message) {
  json::OrderedJson out;
  out["id"] = message.id;
  out["role"] = message.role;
  out["content"] = message.content;
  out["timestamp"] = message.timestamp;
  if (message.success) out["success"] = *message.success;
  return out;
}

std::string relative_time_text(std::int64_t s) {
  if (s < 60) return "刚刚";
  if (s < 3600) return fmt::format("{}分钟前", s / 60);
  if (s < 86400) return fmt::format("{}小时前", s / 3600);
  if (s < 172800) return "昨天";
  if (s < 604800) return fmt::format("{}天前", s / 86400);
  if (s < 2592000) return fmt::format("{}周前", s / 604800);
  return fmt::format("{}月前", s / 2592000);
}

std::vector<HistorySession> build_session_list(const std::vector<fs::path>& folders,
                                               std::string_view fallback_title, Clock::time_point now) {
  struct Found {
    HistorySession row;
    Clock::time_point modified;
  };
  std::vector<Found> found;
  std::set<std::string, std::less<>> seen;
  SummaryCache& cache = summary_cache();
  for (const fs::path& folder : folders) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_entry& entry : it) {
      const fs::path& file = entry.path();
      if (file.extension().native() != ".jsonl") continue;
      auto times = platform::file_times(file);
      if (!times || !times->modified) continue;
      std::error_code size_ec;
      const std::uintmax_t size = fs::file_size(file, size_ec);
      if (size_ec) continue;
      const Clock::time_point modified = *times->modified;
      const Clock::time_point created = times->created.value_or(modified);

      const std::string key = file.native();
      seen.insert(key);
      std::optional<FileSummary> summary;
      {
        std::lock_guard lock(cache.mutex);
        auto hit = cache.files.find(key);
        if (hit != cache.files.end() && hit->second.size == size && hit->second.modified == modified) {
          summary = hit->second.summary;
        }
      }
      if (!summary) {
        summary = summarise_file(file);
        std::lock_guard lock(cache.mutex);
        cache.files[key] = CachedFile{size, modified, *summary};
      }

      HistorySession row;
      row.id = row_id(file);
      row.title =
          summary->title ? text::truncate_chars(*summary->title, kTitleChars) : std::string(fallback_title);
      const std::int64_t ago =
          modified > now ? -1 : std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
      row.time = relative_time_text(ago);
      row.message_count = summary->json_lines;
      row.created_at = unix_seconds(created);
      row.modified_at = unix_seconds(modified);
      found.push_back({std::move(row), modified});
    }
  }
  {
    // Forget files of these folders that are gone.
    std::lock_guard lock(cache.mutex);
    for (auto it = cache.files.begin(); it != cache.files.end();) {
      const fs::path parent = fs::path(it->first).parent_path();
      const bool listed = std::find(folders.begin(), folders.end(), parent) != folders.end();
      if (listed && !seen.contains(it->first)) {
        it = cache.files.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.modified > b.modified; });
  std::vector<HistorySession> rows;
  rows.reserve(found.size());
  for (Found& f : found) rows.push_back(std::move(f.row));
  return rows;
}

bool is_session_file_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> find_session_file(std::string_view id) {
  if (!is_session_file_id(id)) return std::nullopt;
  const std::string name = std::string(id) + ".jsonl";
  for (const fs::path& folder : project_folders()) {
    std::error_code ec;
    fs::path candidate = folder / name;
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  auto scheduled = config::scheduled_sessions_dir();
  if (!scheduled) return std::nullopt;
  std::error_code ec;
  fs::path candidate = *scheduled / name;
  if (fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  return std::nullopt;
}

Result<std::string> create_new_session(const console::AgentApp& app) {
  log::info(kLogTarget, "🆕 GUI 创建新会话");
  JUVO_ASSIGN_OR_RETURN(session::SessionManager * sessions, session_manager_of(app));
  auto folder = config::session_project_dir();
  if (!folder) {
    log::error(kLogTarget, "❌ 获取会话目录失败: {}", folder.error().message());
    return fail(std::move(folder).error());
  }
  std::string id = utils::random_uuid_v4();
  const fs::path file = *folder / (id + ".jsonl");
  session::ConversationHandle handle = sessions->get_or_create_session(id);
  if (auto bound = session::bind_session_file(handle, file); !bound) {
    std::string message = "绑定新会话失败: " + bound.error().message();
    log::error(kLogTarget, "❌ {}", message);
    return fail(bound.error().code(), std::move(message));
  }
  log::info(kLogTarget, "✅ 已创建新会话: {}", id);
  return id;
}

Status switch_session(const console::AgentApp& app, std::string_view id) {
  log::info(kLogTarget, "🔄 GUI 切换会话: {}", id);
  JUVO_ASSIGN_OR_RETURN(session::SessionManager * sessions, session_manager_of(app));
  auto file = find_session_file(id);
  if (!file) {
    std::string message = fmt::format("会话文件不存在: {}", id);
    log::error(kLogTarget, "❌ {}", message);
    return fail(ErrorCode::NotFound, std::move(message));
  }
  const bool held = sessions->has_session(id);
  session::ConversationHandle handle = sessions->get_or_create_session(id);
  if (held) {
    log::info(kLogTarget, "✅ 会话已在内存中，跳过文件加载: {}", id);
    return {};
  }
  if (auto loaded = session::load_session_file(handle, *file); !loaded) {
    std::string message = "加载会话失败: " + loaded.error().message();
    log::error(kLogTarget, "❌ {}", message);
    return fail(loaded.error().code(), std::move(message));
  }
  log::info(kLogTarget, "✅ 已从文件加载会话: {}", id);
  return {};
}

Status delete_session(const console::AgentApp& app, std::string_view id) {
  log::info(kLogTarget, "🗑️ GUI 删除会话: {}", id);
  JUVO_ASSIGN_OR_RETURN(session::SessionManager * sessions, session_manager_of(app));
  sessions->remove_session(id);  // the manager logs the removal
  auto file = find_session_file(id);
  if (!file) {
    log::info(kLogTarget, "⚠️ 会话文件不存在，但已从内存中移除: {}", id);
    return {};
  }
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec) {
    std::string message = "删除会话文件失败: " + ec.message();
    log::error(kLogTarget, "❌ {}", message);
    return fail(Error::from_errno(ec.value(), std::move(message)));
  }
  log::info(kLogTarget, "✅ 已删除会话文件: {}", id);
  return {};
}

std::vector<HistorySession> get_history_sessions(Clock::time_point now) {
  log::info(kLogTarget, "📋 GUI 获取历史会话列表");
  std::vector<HistorySession> rows = build_session_list(project_folders(), kHistoryFallbackTitle, now);
  log::info(kLogTarget, "✅ 获取到 {} 个历史会话", rows.size());
  return rows;
}

Result<std::vector<HistorySession>> get_scheduled_sessions(Clock::time_point now) {
  log::info(kLogTarget, "📋 GUI 获取计划任务会话列表");
  JUVO_ASSIGN_OR_RETURN(const fs::path folder, config::scheduled_sessions_dir());
  std::vector<HistorySession> rows = build_session_list({folder}, kScheduledFallbackTitle, now);
  log::info(kLogTarget, "✅ 获取到 {} 个计划任务会话", rows.size());
  return rows;
}

std::vector<FrontendMessage> convert_messages(const std::vector<session::HistoryMessage>& messages) {
  std::vector<FrontendMessage> lines;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const session::HistoryMessage& m = messages[i];
    if (m.role == "bridge" || m.role == "memory") continue;
    const std::string base = fmt::format("{}_{}", session::timestamp_ms(m.timestamp), i);
    const std::string time = local_hour_minute(m.timestamp);
    if (m.role == "assistant" && m.tool_calls && !m.tool_calls->empty()) {
      if (!m.content.empty()) lines.push_back({base + "_thought", "assistant_thought", m.content, time, {}});
      std::vector<std::string> names;
      std::vector<std::string> details;
      for (std::size_t k = 0; k < m.tool_calls->size(); ++k) {
        const session::HistoryFunctionCall& call = (*m.tool_calls)[k].function;
        if (call.name == "shell") {
          auto command = call.arguments.is_object() ? call.arguments.find("command") : call.arguments.end();
          const bool has_command =
              call.arguments.is_object() && command != call.arguments.end() && command->is_string();
          std::string content =
              "执行指令: " + (has_command ? command->get<std::string>() : std::string("(参数缺失)"));
          lines.push_back({fmt::format("{}_shell_{}", base, k), "tool_plan", std::move(content), time, {}});
        } else {
          names.push_back(call.name);
          details.push_back(call.name + ": " + json::dump(call.arguments));
        }
      }
      if (!names.empty()) {
        std::string content = "调用工具: " + text::join(names, ", ") + "\n详情: " + text::join(details, "; ");
        lines.push_back({base + "_tools", "tool_plan", std::move(content), time, {}});
      }
      continue;
    }
    const bool show_display = m.display_content && !text::is_blank(*m.display_content);
    lines.push_back({base, m.role, show_display ? *m.display_content : m.content, time, m.success});
  }
  return lines;
}

Result<std::vector<FrontendMessage>> get_current_messages(const console::AgentApp& app, std::string_view id) {
  log::info(kLogTarget, "📨 GUI 获取当前会话消息 (session: {})", config::debug_optional_text(std::string(id)));
  JUVO_ASSIGN_OR_RETURN(session::SessionManager * sessions, session_manager_of(app));
  session::ConversationHandle handle = sessions->get_or_create_session(id);
  auto messages = handle.get_all_messages();
  std::vector<FrontendMessage> lines =
      convert_messages(messages ? *messages : std::vector<session::HistoryMessage>{});
  log::info(kLogTarget, "✅ 获取到 {} 条消息", lines.size());
  return lines;
}

namespace commands {
namespace {

json::OrderedJson rows_json(const std::vector<HistorySession>& rows) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const HistorySession& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace

CommandAnswer get_history_sessions(CommandContext&, const CommandArgs&) {
  return rows_json(desktop_app::get_history_sessions());
}

CommandAnswer get_scheduled_sessions(CommandContext&, const CommandArgs&) {
  JUVO_ASSIGN_OR_RETURN(const auto rows, desktop_app::get_scheduled_sessions());
  return rows_json(rows);
}

CommandAnswer switch_session(CommandContext& ctx, const CommandArgs& args) {
  JUVO_TRY(desktop_app::switch_session(*ctx.app, args.text("sessionId")));
  return nullptr;
}

CommandAnswer create_new_session(CommandContext& ctx, const CommandArgs&) {
  JUVO_ASSIGN_OR_RETURN(std::string id, desktop_app::create_new_session(*ctx.app));
  return id;
}

CommandAnswer delete_session(CommandContext& ctx, const CommandArgs& args) {
  JUVO_TRY(desktop_app::delete_session(*ctx.app, args.text("sessionId")));
  return nullptr;
}

CommandAnswer get_current_messages(CommandContext& ctx, const CommandArgs& args) {
  json::OrderedJson out = json::OrderedJson::array();
  JUVO_ASSIGN_OR_RETURN(const auto lines, desktop_app::get_current_messages(*ctx.app, *args.session_id()));
  for (const FrontendMessage& line : lines) {
    out.push_back(to_json(line));
  }
  return out;
}

}  // namespace commands

}  // namespace torvik::desktop_app
