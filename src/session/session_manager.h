#pragma once

// The process's registry of live sessions: session id (free text) to the
// session's conversation service. Services are created on first lookup; an
// optional limit bounds their number and an expiry thread drops sessions that
// have been idle too long. A session is in use while a ConversationHandle to
// it is held outside the manager: a session in use is never expired nor
// dropped for the limit, and every request through a handle refreshes its
// last access time. "cli-default" is never expired nor dropped for the limit.
//
// Thread-safe: lookups of present ids share a reader lock; creation, removal
// and expiry take the writer lock.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "config/unified_config.h"
#include "session/conversation_service.h"
#include "utils/result.h"

namespace torvik::session {

inline constexpr std::string_view kDefaultSessionId = "cli-default";

struct SessionManagerSettings {
  // Idle seconds after which a session expires; 0: sessions never expire.
  std::uint64_t timeout_secs = 1800;
  // Seconds between expiry passes; 0 with a non-zero timeout counts as 1.
  std::uint64_t cleanup_interval_secs = 60;
  // Number of sessions at which room is made for a new one; 0: no limit.
  std::uint64_t max_sessions = 0;
  // Copied into every new service.
  ConversationConfig conversation_config;
  // Stamps last access times and drives expiry (empty: the system clock).
  UnixClock clock;
};

// The compression mode the agents' section asks for: Disabled when
// compression is switched off; else "local" LocalOnly, "disabled" Disabled,
// "llm" or "" LLM, and any other text LLM after a warning. Exact comparison.
CompressionMode session_compression_mode(const config::AgentConfig& agents);

// The settings the application uses: the [session] table's values, a context
// of 48000 tokens compressed at 0.92 to 0.3, `mode` and the shared client.
SessionManagerSettings session_manager_settings(const config::SessionConfig& session, CompressionMode mode,
                                                std::shared_ptr<const llm::ChatClient> client);

class SessionManager {
 public:
  // A manager with no sessions. When timeout_secs is not 0 an expiry thread
  // runs one pass at once and then every cleanup interval; it holds only a
  // weak reference and ends when the manager goes.
  static std::shared_ptr<SessionManager> create(SessionManagerSettings settings);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The session's handle, created on first use; never fails. At the limit,
  // the least recently used session that is neither "cli-default" nor in use
  // is dropped first; when none can be, the session is created anyway and a
  // warning is logged. Concurrent first lookups of one id get one service.
  ConversationHandle get_or_create_session(std::string_view id);

  // Strict creation: a new session with an empty history. Fails with
  // AlreadyExists "会话 <id> 已存在" when the id is registered, and with
  // Refused "已达到最大会话数限制: <n>" when a limit is set and reached (no
  // session is dropped to make room, none is handed out instead).
  Result<ConversationHandle> create_session(std::string_view id);

  bool has_session(std::string_view id) const;

  // Removes the session's entry; true when there was one. Its service lives
  // on while handles to it are held.
  bool remove_session(std::string_view id);

  // One expiry pass: drops every session other than "cli-default" that is not
  // in use and was last accessed more than timeout_secs ago. Nothing when
  // timeout_secs is 0.
  void expire_idle_sessions();

  std::size_t session_count() const;
  bool expiry_running() const { return expiry_.joinable(); }

 private:
  explicit SessionManager(SessionManagerSettings settings);
  // Drops least recently used sessions until there is room for one more;
  // false when no session could be dropped and the limit still stands.
  bool make_room();

  SessionManagerSettings settings_;
  UnixClock clock_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<ConversationService>, std::less<>> sessions_;
  std::jthread expiry_;
};

// Creates the process-wide manager on the first call; later calls ignore
// their settings and return the existing one.
std::shared_ptr<SessionManager> init_session_manager(SessionManagerSettings settings);

// The process-wide manager. Calling it before init_session_manager is a
// program fault: it aborts with "global SessionManager is not initialized".
std::shared_ptr<SessionManager> global_session_manager();

// Thin senders: bind or load the session file, read the compression stats.
// Each gives the service's reply or "actor dropped: ...".
Status bind_session_file(const ConversationHandle& handle, const std::filesystem::path& path);
Status load_session_file(const ConversationHandle& handle, const std::filesystem::path& path);
Result<ConversationStats> get_session_stats(const ConversationHandle& handle);

}  // namespace torvik::session
