#include "session/session_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "config/paths.h"
#include "session_test_support.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::session {
namespace {

using namespace std::chrono_literals;
using torvik::testing::LogCapture;
using torvik::testing::read_file;
using torvik::testing::TempHome;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
  UnixClock fn() const {
    return [n = now] { return n->load(); };
  }
  void advance(std::int64_t secs) const { now->fetch_add(secs); }
};

SessionManagerSettings settings(std::uint64_t max_sessions, std::uint64_t timeout_secs,
                                const ManualClock& clock) {
  SessionManagerSettings s;
  s.max_sessions = max_sessions;
  s.timeout_secs = timeout_secs;
  s.cleanup_interval_secs = 60;
  s.conversation_config.compression_mode = CompressionMode::LocalOnly;
  s.clock = clock.fn();
  return s;
}

// Creates the session and lets go of its handle, so it is not in use.
void touch_session(SessionManager& manager, std::string_view id) { (void)manager.get_or_create_session(id); }

TEST(SessionManager, LookupsOfOneIdReachOneService) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 0, clock));
  LogCapture logs{kLogTarget};
  auto a = manager->get_or_create_session("a");
  auto again = manager->get_or_create_session("a");
  auto b = manager->get_or_create_session("b");
  EXPECT_TRUE(a.same_service(again));
  EXPECT_FALSE(a.same_service(b));
  EXPECT_EQ(logs.messages(log::Level::Info), (std::vector<std::string>{"创建新会话: a", "创建新会话: b"}));
  ASSERT_TRUE(a.add_message("user", "hi", MessageImportance::High));
  auto counters = again.get_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->message_count, 1u);
}

TEST(SessionManager, ConcurrentFirstLookupsCreateOneService) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 0, clock));
  std::vector<ConversationHandle> handles(8);
  {
    std::vector<std::jthread> threads;
    for (auto& h : handles) threads.emplace_back([&] { h = manager->get_or_create_session("x"); });
  }
  for (const auto& h : handles) EXPECT_TRUE(h.same_service(handles[0]));
  EXPECT_EQ(manager->session_count(), 1u);
}

TEST(SessionManager, AtTheLimitTheLeastRecentlyUsedIdleSessionMakesRoom) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(3, 0, clock));
  touch_session(*manager, "cli-default");  // oldest, but never dropped
  clock.advance(10);
  touch_session(*manager, "x");
  clock.advance(10);
  auto y = manager->get_or_create_session("y");
  clock.advance(10);
  ASSERT_TRUE(y.add_message("user", "refreshes y", MessageImportance::High));
  y = ConversationHandle();  // y is idle again, but used after x

  LogCapture logs{kLogTarget};
  auto w = manager->get_or_create_session("w");
  EXPECT_EQ(manager->session_count(), 3u);
  EXPECT_FALSE(manager->has_session("x"));
  EXPECT_TRUE(manager->has_session("y"));
  EXPECT_TRUE(manager->has_session("cli-default"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "移除会话: x"));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST(SessionManager, AtTheLimitWithNothingToDropTheSessionIsCreatedAnyway) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(2, 0, clock));
  auto def = manager->get_or_create_session("cli-default");
  auto a = manager->get_or_create_session("a");  // in use: held here

  LogCapture logs{kLogTarget};
  auto b = manager->get_or_create_session("b");
  EXPECT_TRUE(logs.has_message(log::Level::Warn, "已达到最大会话数限制 2，将复用默认会话"));
  EXPECT_EQ(manager->session_count(), 3u);
  EXPECT_FALSE(b.same_service(def));
  EXPECT_FALSE(b.same_service(a));

  // b's messages stay in b, never in the default session or its file.
  TempHome home;
  ASSERT_TRUE(bind_session_file(def, home.root() / "default.jsonl"));
  ASSERT_TRUE(b.add_message("user", "for b", MessageImportance::High));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "default.jsonl"));
  auto counters = def.get_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->message_count, 0u);
}

TEST(SessionManager, WithoutALimitAnyNumberOfSessionsIsCreated) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 0, clock));
  for (int i = 0; i < 300; ++i) touch_session(*manager, "s" + std::to_string(i));
  EXPECT_EQ(manager->session_count(), 300u);
}

TEST(SessionManager, StrictCreationRefusesATakenIdAndAFullTable) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(2, 0, clock));
  LogCapture logs{kLogTarget};
  auto created = manager->create_session("a");
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(created->same_service(manager->get_or_create_session("a")));
  auto taken = manager->create_session("a");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ErrorCode::AlreadyExists));
  EXPECT_EQ(taken.error().message(), "会话 a 已存在");
  ASSERT_TRUE(manager->create_session("b"));
  // Full: no idle session is dropped and no other is handed out.
  auto full = manager->create_session("c");
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().is(ErrorCode::AlreadyExists));
  EXPECT_EQ(full.error().message(), "已达到最大会话数限制: 2");
  EXPECT_EQ(manager->session_count(), 2u);
  EXPECT_FALSE(manager->has_session("c"));
  EXPECT_EQ(logs.messages(log::Level::Info), (std::vector<std::string>{"创建新会话: a", "创建新会话: b"}));
}

TEST(SessionManager, ExpiryDropsIdleSessionsOlderThanTheTimeout) {
  ManualClock clock;
  auto settings_1800 = settings(0, 1800, clock);
  settings_1800.cleanup_interval_secs = 1'000'000;  // passes are run by hand below
  auto manager = SessionManager::create(settings_1800);
  ASSERT_TRUE(manager->expiry_running());
  touch_session(*manager, "cli-default");
  touch_session(*manager, "old");
  auto held = manager->get_or_create_session("held");
  clock.advance(1);
  touch_session(*manager, "edge");
  clock.advance(1800);  // old: 1801 s idle, edge: exactly 1800 s

  LogCapture logs{kLogTarget};
  manager->expire_idle_sessions();
  EXPECT_FALSE(manager->has_session("old"));
  EXPECT_TRUE(manager->has_session("edge"));
  EXPECT_TRUE(manager->has_session("cli-default"));
  EXPECT_TRUE(manager->has_session("held"));  // in use, however old
  EXPECT_EQ(logs.messages(log::Level::Info), (std::vector<std::string>{"自动清理过期会话: old"}));

  held = ConversationHandle();
  clock.advance(1);
  manager->expire_idle_sessions();
  EXPECT_FALSE(manager->has_session("held"));
  EXPECT_FALSE(manager->has_session("edge"));
  EXPECT_TRUE(manager->has_session("cli-default"));
}

TEST(SessionManager, RequestsThroughAHandleKeepTheSessionAlive) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 100, clock));
  auto h = manager->get_or_create_session("worker");
  clock.advance(90);
  ASSERT_TRUE(h.get_counters().has_value());
  h = ConversationHandle();
  clock.advance(90);  // 180 s since the lookup, 90 s since the request
  manager->expire_idle_sessions();
  EXPECT_TRUE(manager->has_session("worker"));
}

// Lets the expiry thread of a manager with the given interval find a session
// that has been idle past the timeout; true when it dropped it.
bool expiry_thread_drops_idle_session(std::uint64_t interval_secs) {
  ManualClock clock;
  auto s = settings(0, 10, clock);
  s.cleanup_interval_secs = interval_secs;
  auto manager = SessionManager::create(s);
  if (!manager->expiry_running()) return false;
  touch_session(*manager, "idle");
  clock.advance(11);
  for (int i = 0; i < 400 && manager->has_session("idle"); ++i) std::this_thread::sleep_for(50ms);
  return !manager->has_session("idle");
}

TEST(SessionManager, TheExpiryThreadRunsOnItsOwn) { EXPECT_TRUE(expiry_thread_drops_idle_session(1)); }

// An interval of 0 with a timeout counts as one second.
TEST(SessionManager, AZeroIntervalWithATimeoutStillExpires) {
  EXPECT_TRUE(expiry_thread_drops_idle_session(0));
}

TEST(SessionManager, WithoutATimeoutNothingExpires) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 0, clock));
  EXPECT_FALSE(manager->expiry_running());
  touch_session(*manager, "s");
  clock.advance(1'000'000);
  manager->expire_idle_sessions();
  EXPECT_TRUE(manager->has_session("s"));
}

TEST(SessionManager, RemovalDropsTheEntryButNotAHeldService) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 0, clock));
  LogCapture logs{kLogTarget};
  EXPECT_FALSE(manager->remove_session("absent"));
  EXPECT_TRUE(logs.messages(log::Level::Info).empty());

  auto held = manager->get_or_create_session("gone");
  ASSERT_TRUE(held.add_message("user", "still here", MessageImportance::High));
  EXPECT_TRUE(manager->remove_session("gone"));
  EXPECT_TRUE(logs.has_message(log::Level::Info, "移除会话: gone"));
  EXPECT_FALSE(manager->has_session("gone"));
  ASSERT_TRUE(held.add_message("user", "served after removal", MessageImportance::High));

  auto fresh = manager->get_or_create_session("gone");
  EXPECT_FALSE(fresh.same_service(held));
  auto counters = fresh.get_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->message_count, 0u);
}

TEST(SessionManager, ManagerGoesAwayWhileItsExpiryThreadWaits) {
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 10, clock));
  auto handle = manager->get_or_create_session("s");
  manager.reset();  // joins the expiry thread; handles stay usable
  EXPECT_TRUE(handle.add_message("user", "ok", MessageImportance::High));
}

TEST(SessionManager, ConsoleSessionIsBoundToANewFileInTheProjectFolder) {
  TempHome home;
  ManualClock clock;
  auto manager = SessionManager::create(settings(0, 0, clock));
  auto console = manager->get_or_create_session(kDefaultSessionId);
  auto dir = config::session_project_dir();
  ASSERT_TRUE(dir.has_value());
  const auto file = new_session_file_path(*dir);
  ASSERT_TRUE(bind_session_file(console, file));
  ASSERT_TRUE(console.add_message("user", "任务", MessageImportance::High));
  ASSERT_TRUE(console.add_message("assistant_final", "完成", MessageImportance::High));

  // Resuming in another session reads the same messages back.
  auto resumed = manager->get_or_create_session("resumed");
  ASSERT_TRUE(load_session_file(resumed, file));
  auto original = console.get_all_messages();
  auto loaded = resumed.get_all_messages();
  ASSERT_TRUE(original.has_value());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, testing::as_stored(*original));
  EXPECT_EQ(parse_session_file(read_file(file)).size(), 2u);
  auto stats = get_session_stats(resumed);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_compressions, 0u);
}

TEST(SessionCompressionMode, FollowsTheAgentsSection) {
  struct Case {
    bool enabled;
    std::string mode;
    CompressionMode expected;
    bool warns;
  };
  const Case cases[] = {
      {false, "llm", CompressionMode::Disabled, false},
      {true, "local", CompressionMode::LocalOnly, false},
      {true, "disabled", CompressionMode::Disabled, false},
      {true, "llm", CompressionMode::LLM, false},
      {true, "", CompressionMode::LLM, false},
      {true, "LLM", CompressionMode::LLM, true},
      {true, "Local", CompressionMode::LLM, true},
  };
  for (const auto& c : cases) {
    LogCapture logs{kLogTarget};
    config::AgentConfig agents;
    agents.enable_context_compression = c.enabled;
    agents.compression_mode = c.mode;
    EXPECT_EQ(session_compression_mode(agents), c.expected) << c.mode;
    EXPECT_EQ(logs.has_message(log::Level::Warn, "未知的会话压缩模式: " + c.mode + "，将回退到 LLM 模式"),
              c.warns)
        << c.mode;
  }
}

TEST(SessionManagerSettingsFromConfig, UseTheSessionTableAndFixedCompressionValues) {
  config::SessionConfig table;
  table.timeout_secs = 99;
  table.cleanup_interval_secs = 7;
  table.max_sessions = 3;
  auto s = session_manager_settings(table, CompressionMode::LocalOnly, nullptr);
  EXPECT_EQ(s.timeout_secs, 99u);
  EXPECT_EQ(s.cleanup_interval_secs, 7u);
  EXPECT_EQ(s.max_sessions, 3u);
  EXPECT_EQ(s.conversation_config.max_context_tokens, 48000u);
  EXPECT_FLOAT_EQ(s.conversation_config.compression_threshold, 0.92f);
  EXPECT_FLOAT_EQ(s.conversation_config.target_compression_ratio, 0.3f);
  EXPECT_EQ(s.conversation_config.compression_mode, CompressionMode::LocalOnly);
}

TEST(GlobalSessionManager, IsAProgramFaultBeforeInitAndCreatedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(global_session_manager(), "global SessionManager is not initialized");
  ManualClock clock;
  auto first = init_session_manager(settings(0, 0, clock));
  auto second = init_session_manager(settings(5, 0, clock));
  EXPECT_EQ(first, second);
  EXPECT_EQ(global_session_manager(), first);
}

}  // namespace
}  // namespace torvik::session
