#include "sandbox/policy_state.h"

#include <gtest/gtest.h>

namespace torvik::sandbox {
namespace {

// The state is process-wide: each test leaves it as it found it (empty).
class PolicyStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_active_sandbox_policy(std::nullopt);
    lock_session_sandbox_policies()->clear();
  }
};

TEST_F(PolicyStateTest, ActivePolicyIsReplacedAndCleared) {
  EXPECT_FALSE(current_sandbox_policy());
  set_active_sandbox_policy("dev");
  EXPECT_EQ(current_sandbox_policy(), "dev");
  set_active_sandbox_policy("prod");
  EXPECT_EQ(current_sandbox_policy(), "prod");
  set_active_sandbox_policy(std::nullopt);
  EXPECT_FALSE(current_sandbox_policy());
}

TEST_F(PolicyStateTest, SessionEntryOverridesTheActivePolicy) {
  set_active_sandbox_policy("active");
  {
    auto sessions = lock_session_sandbox_policies();
    EXPECT_FALSE(sessions.poisoned());
    (*sessions)["s1"] = "per-session";
    (*sessions)[""] = "for-no-session";
  }
  EXPECT_EQ(resolve_session_policy("s1"), "per-session");
  EXPECT_EQ(resolve_session_policy("s2"), "active");
  EXPECT_EQ(resolve_session_policy(std::nullopt), "for-no-session");
  lock_session_sandbox_policies()->erase("");
  EXPECT_EQ(resolve_session_policy(std::nullopt), "active");
  set_active_sandbox_policy(std::nullopt);
  EXPECT_FALSE(resolve_session_policy("s2"));
  EXPECT_EQ(resolve_session_policy("s1"), "per-session");
}

}  // namespace
}  // namespace torvik::sandbox
