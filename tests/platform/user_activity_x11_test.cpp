#include "platform/user_activity.h"

#include <gtest/gtest.h>

#include "support/desktop_session.h"

namespace torvik::platform {
namespace {

using testing::wait_until;

TEST(UserActivityX11Test, IdleTimeGrowsAndTheCursorMovesWhereItIsPut) {
  JUVO_START_DESKTOP_SESSION(session);
  auto first = user_idle_time_ms();
  ASSERT_TRUE(first);
  EXPECT_TRUE(wait_until([&] {
    auto later = user_idle_time_ms();
    return later && *later > *first;
  }));

  ASSERT_TRUE(set_cursor_position({123, 45}));
  EXPECT_EQ(get_cursor_position(), (CursorPosition{123, 45}));
}

}  // namespace
}  // namespace torvik::platform
