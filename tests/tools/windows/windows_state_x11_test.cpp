// windows-state on a real X session with the GTK fixture in the foreground:
// the active window's report names the fixture and the accessibility root,
// the desktop report lists the fixture among the applications and the files
// of the desktop folder.

#include <gtest/gtest.h>

#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "tools/windows/windows_state.h"

namespace torvik::tools::windows {
namespace {

using testing::wait_until;

std::string report(const WindowsStateTool& tool, const json::Json& params) {
  auto result = tool.execute(params, {});
  EXPECT_TRUE(result);
  if (!result) return "";
  EXPECT_TRUE(result->success) << result->display_content;
  return result->content;
}

TEST(WindowsStateX11, ActiveWindowAndDesktopReports) {
  torvik::testing::TempHome home;
  torvik::testing::write_file(home.home() / "Desktop" / "notes.txt", "hello");
  JUVO_START_DESKTOP_SESSION(session);
  platform::WindowSystem& windows = platform::window_system();
  std::optional<platform::WindowHandle> fixture;
  ASSERT_TRUE(wait_until([&] { return (fixture = windows.find_by_title("Juvo Fixture")).has_value(); }));
  ASSERT_TRUE(windows.activate(*fixture));
  ASSERT_TRUE(wait_until([&] { return windows.foreground_window() == fixture; }));

  WindowsStateTool tool;
  // The root element shows once the toolkit has published the window's
  // accessibility tree.
  std::string active;
  EXPECT_TRUE(wait_until([&] {
    active = report(tool, {{"state_type", "active_window"}});
    return active.find("- **ui_root_name**: ") != std::string::npos;
  }));
  EXPECT_TRUE(active.starts_with("📊 **ActiveWindow 状态**\n\n")) << active;
  EXPECT_NE(active.find("- **title**: Juvo Fixture\n"), std::string::npos) << active;
  EXPECT_NE(active.find(fmt::format("- **handle**: {}\n", *fixture)), std::string::npos) << active;
  EXPECT_NE(active.find("- **visible**: true\n"), std::string::npos) << active;
  EXPECT_NE(active.find("- **ui_root_name**: "), std::string::npos) << active;
  EXPECT_NE(active.find("- **ui_root_bounds**: ("), std::string::npos) << active;

  const std::string desktop = report(tool, {{"state_type", "desktop"}});
  EXPECT_NE(desktop.find("- **active_app**: Juvo Fixture\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("## 📱 应用详情\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find(". Juvo Fixture ["), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("- **files count**: 1\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("- **文件**: notes.txt\n"), std::string::npos) << desktop;
}

}  // namespace
}  // namespace torvik::tools::windows
