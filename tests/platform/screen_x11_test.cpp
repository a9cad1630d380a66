#include "platform/screen.h"

#include <gtest/gtest.h>

#include "platform/window_helpers.h"
#include "support/desktop_session.h"

namespace torvik::platform {
namespace {

using testing::DesktopSessionOptions;

struct Listed {
  std::string name;
  WindowRect rect;
  bool primary;
  bool operator==(const Listed&) const = default;
};

void PrintTo(const Listed& m, std::ostream* os) {
  *os << m.name << " " << m.rect.left << "," << m.rect.top << "," << m.rect.right << "," << m.rect.bottom
      << (m.primary ? " primary" : "");
}

std::vector<Listed> listed() {
  std::vector<Listed> out;
  for (const MonitorInfo& m : list_monitors()) out.push_back({m.device_name, m.rect, m.primary});
  return out;
}

TEST(ScreenX11Test, APlainXvfbHasOneMonitorFlaggedPrimary) {
  JUVO_START_DESKTOP_SESSION(session, DesktopSessionOptions::bare());
  EXPECT_EQ(listed(), (std::vector<Listed>{{"screen", {0, 0, 1920, 1080}, true}}));
  EXPECT_EQ(screen().primary_rect(), (WindowRect{0, 0, 1920, 1080}));
  EXPECT_EQ(screen().virtual_screen(), (WindowRect{0, 0, 1920, 1080}));
}

TEST(ScreenX11Test, AddedMonitorsAreListedInServerOrderWithOnePrimary) {
  JUVO_START_DESKTOP_SESSION(session, DesktopSessionOptions::bare());
  // None flagged: the added ones come before the output's own, and the
  // first counts as primary.
  ASSERT_TRUE(session->add_monitor("LEFT", 0, 0, 960, 1080));
  ASSERT_TRUE(session->add_monitor("RIGHT", 960, 0, 960, 1080));
  EXPECT_EQ(listed(), (std::vector<Listed>{{"LEFT", {0, 0, 960, 1080}, true},
                                           {"RIGHT", {960, 0, 1920, 1080}, false},
                                           {"screen", {0, 0, 1920, 1080}, false}}));
  EXPECT_EQ(screen().primary_rect(), (WindowRect{0, 0, 960, 1080}));
  // With the output flagged primary, its monitor comes first and is the
  // only primary.
  ASSERT_TRUE(session->set_output_primary());
  EXPECT_EQ(listed(), (std::vector<Listed>{{"screen", {0, 0, 1920, 1080}, true},
                                           {"LEFT", {0, 0, 960, 1080}, false},
                                           {"RIGHT", {960, 0, 1920, 1080}, false}}));
  EXPECT_EQ(screen().primary_rect(), (WindowRect{0, 0, 1920, 1080}));
}

}  // namespace
}  // namespace torvik::platform
