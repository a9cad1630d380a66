#pragma once

// Window sessions: creating, switching, deleting, listing and reading them.
// A window session lives in the session manager while the process runs and
// on disk as projects/<slug>/<id>.jsonl; scheduled runs as
// sessions/scheduled/<task id>-<start>.jsonl. The lists read only the files.
//
// Thread-safe: every function may run on any thread at once. The list
// builder keeps the rows of files it has read, keyed by path, size and
// modification time, so a sidebar reload reads only the files that changed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/app_builder.h"
#include "session/session_message.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

inline constexpr std::string_view kHistoryFallbackTitle = "新对话";
inline constexpr std::string_view kScheduledFallbackTitle = "计划任务对话";

// One row of a session list.
struct HistorySession {
  std::string id;
  std::string title;
  std::string time;
  std::uint64_t message_count = 0;
  std::int64_t created_at = 0;
  std::int64_t modified_at = 0;
};
json::OrderedJson to_json(const HistorySession& row);

// One chat message as the page shows it.
struct FrontendMessage {
  std::string id;
  std::string role;
  std::string content;
  std::string timestamp;
  std::optional<bool> success;
};
json::OrderedJson to_json(const FrontendMessage& message);

// "刚刚", "N分钟前", "N小时前", "昨天", "N天前", "N周前" or "N月前" for a
// modification `seconds_ago` seconds in the past (negative: in the future).
std::string relative_time_text(std::int64_t seconds_ago);

// The rows of the .jsonl files of `folders`, newest modification first (a
// stable sort), with `fallback_title` for files without a user line. Folders
// and files that cannot be read are skipped. `now` is the reference time of
// the relative times.
std::vector<HistorySession> build_session_list(const std::vector<std::filesystem::path>& folders,
                                               std::string_view fallback_title,
                                               std::chrono::system_clock::time_point now);

// True when `id` can name a session file: not empty, at most 255 bytes, not
// "." or "..", and without '/', '\' or NUL. Other ids have no file.
bool is_session_file_id(std::string_view id);

// The session's file: the first project folder holding <id>.jsonl, else
// sessions/scheduled/<id>.jsonl, else nullopt.
std::optional<std::filesystem::path> find_session_file(std::string_view id);

// A new session with a fresh id, bound to its (not yet written) file in the
// current working directory's project folder. Returns the id.
Result<std::string> create_new_session(const console::AgentApp& app);

// Makes the session of `id` available in memory, loading its file when the
// manager does not hold it yet.
Status switch_session(const console::AgentApp& app, std::string_view id);

// Drops the session from memory and deletes its file (no file: success).
Status delete_session(const console::AgentApp& app, std::string_view id);

// The rows of every project folder / of sessions/scheduled.
std::vector<HistorySession> get_history_sessions(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
Result<std::vector<HistorySession>> get_scheduled_sessions(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The messages of a session history as chat lines (bridge and memory
// messages give none; assistant messages with tool calls give a thought line
// and plan lines).
std::vector<FrontendMessage> convert_messages(const std::vector<session::HistoryMessage>& messages);

// The lines of the session `id` as held in memory (created empty when the
// manager does not know the id).
Result<std::vector<FrontendMessage>> get_current_messages(const console::AgentApp& app, std::string_view id);

}  // namespace torvik::desktop_app
