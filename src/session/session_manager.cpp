#include "session/session_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "utils/log.h"

namespace torvik::session {
namespace {

// Longest wait between expiry passes; keeps the deadline arithmetic in range.
constexpr std::uint64_t kMaxIntervalSecs = 1'000'000'000;

std::mutex g_slot_mutex;
std::shared_ptr<SessionManager> g_slot;

}  // namespace

CompressionMode session_compression_mode(const config::AgentConfig& agents) {
  if (!agents.enable_context_compression) return CompressionMode::Disabled;
  const std::string& mode = agents.compression_mode;
  if (mode == "local") return CompressionMode::LocalOnly;
  if (mode == "disabled") return CompressionMode::Disabled;
  if (mode == "llm" || mode.empty()) return CompressionMode::LLM;
  log::warn(kLogTarget, "未知的会话压缩模式: {}，将回退到 LLM 模式", mode);
  return CompressionMode::LLM;
}

SessionManagerSettings session_manager_settings(const config::SessionConfig& session, CompressionMode mode,
                                                std::shared_ptr<const llm::ChatClient> client) {
  SessionManagerSettings s;
  s.timeout_secs = session.timeout_secs;
  s.cleanup_interval_secs = session.cleanup_interval_secs;
  s.max_sessions = session.max_sessions;
  s.conversation_config.max_context_tokens = 48000;
  s.conversation_config.compression_threshold = 0.92f;
  s.conversation_config.target_compression_ratio = 0.3f;
  s.conversation_config.compression_mode = mode;
  s.conversation_config.llm_client = std::move(client);
  return s;
}

SessionManager::SessionManager(SessionManagerSettings settings)
    : settings_(std::move(settings)), clock_(settings_.clock ? settings_.clock : UnixClock(unix_now_secs)) {}

std::shared_ptr<SessionManager> SessionManager::create(SessionManagerSettings settings) {
  std::shared_ptr<SessionManager> manager(new SessionManager(std::move(settings)));
  if (manager->settings_.timeout_secs != 0) {
    const auto interval = std::chrono::seconds(
        std::clamp<std::uint64_t>(manager->settings_.cleanup_interval_secs, 1, kMaxIntervalSecs));
    std::weak_ptr<SessionManager> weak = manager;
    manager->expiry_ = std::jthread([weak, interval](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any tick;
      while (!stop.stop_requested()) {
        {
          auto self = weak.lock();
          if (!self) return;
          self->expire_idle_sessions();
        }
        std::unique_lock lock(mutex);
        tick.wait_for(lock, stop, interval, [] { return false; });
      }
    });
  }
  return manager;
}

SessionManager::~SessionManager() {
  // The expiry thread may hold the last reference for a moment; then this
  // destructor runs on that thread, which cannot join itself.
  if (expiry_.joinable() && expiry_.get_id() == std::this_thread::get_id()) {
    expiry_.request_stop();
    expiry_.detach();
  }
}

ConversationHandle SessionManager::get_or_create_session(std::string_view id) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      it->second->touch();
      return ConversationHandle(it->second);
    }
  }
  std::unique_lock lock(mutex_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    it->second->touch();
    return ConversationHandle(it->second);
  }
  if (settings_.max_sessions != 0 && sessions_.size() >= settings_.max_sessions && !make_room()) {
    log::warn(kLogTarget, "已达到最大会话数限制 {}，将复用默认会话", settings_.max_sessions);
  }
  auto service = std::make_shared<ConversationService>(settings_.conversation_config, clock_);
  sessions_.emplace(std::string(id), service);
  log::info(kLogTarget, "创建新会话: {}", id);
  return ConversationHandle(std::move(service));
}

Result<ConversationHandle> SessionManager::create_session(std::string_view id) {
  std::unique_lock lock(mutex_);
  if (sessions_.find(id) != sessions_.end()) return failf(ErrorCode::AlreadyExists, "会话 {} 已存在", id);
  if (settings_.max_sessions != 0 && sessions_.size() >= settings_.max_sessions) {
    return failf(ErrorCode::Refused, "已达到最大会话数限制: {}", settings_.max_sessions);
  }
  auto service = std::make_shared<ConversationService>(settings_.conversation_config, clock_);
  sessions_.emplace(std::string(id), service);
  log::info(kLogTarget, "创建新会话: {}", id);
  return ConversationHandle(std::move(service));
}

bool SessionManager::make_room() {
  while (sessions_.size() >= settings_.max_sessions) {
    auto victim = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first == kDefaultSessionId || it->second->handle_count() != 0) continue;
      if (victim == sessions_.end() || it->second->last_access() < victim->second->last_access()) victim = it;
    }
    if (victim == sessions_.end()) return false;
    log::info(kLogTarget, "移除会话: {}", victim->first);
    sessions_.erase(victim);
  }
  return true;
}

bool SessionManager::has_session(std::string_view id) const {
  std::shared_lock lock(mutex_);
  return sessions_.find(id) != sessions_.end();
}

bool SessionManager::remove_session(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);
  log::info(kLogTarget, "移除会话: {}", id);
  return true;
}

void SessionManager::expire_idle_sessions() {
  if (settings_.timeout_secs == 0) return;
  const std::int64_t now = clock_();
  std::unique_lock lock(mutex_);
  std::vector<std::string> expired;
  for (const auto& [id, service] : sessions_) {
    if (id == kDefaultSessionId || service->handle_count() != 0) continue;
    const std::int64_t idle = std::max<std::int64_t>(now - service->last_access(), 0);
    if (static_cast<std::uint64_t>(idle) > settings_.timeout_secs) expired.push_back(id);
  }
  for (const auto& id : expired) {
    sessions_.erase(id);
    log::info(kLogTarget, "自动清理过期会话: {}", id);
  }
}

std::size_t SessionManager::session_count() const {
  std::shared_lock lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<SessionManager> init_session_manager(SessionManagerSettings settings) {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) g_slot = SessionManager::create(std::move(settings));
  return g_slot;
}

std::shared_ptr<SessionManager> global_session_manager() {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) {
    std::fputs("global SessionManager is not initialized\n", stderr);
    std::abort();
  }
  return g_slot;
}

Status bind_session_file(const ConversationHandle& handle, const std::filesystem::path& path) {
  return handle.bind_file(path);
}

Status load_session_file(const ConversationHandle& handle, const std::filesystem::path& path) {
  return handle.load_file(path);
}

Result<ConversationStats> get_session_stats(const ConversationHandle& handle) { return handle.get_stats(); }

}  // namespace torvik::session
