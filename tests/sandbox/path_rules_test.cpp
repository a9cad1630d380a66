#include "sandbox/path_rules.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace torvik::sandbox {
namespace {

TEST(PathRules, WindowsAbsolutePaths) {
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"C:\\Users\\me", true},
      {"c:/data", true},
      {"\\\\server\\share\\dir", true},
      {"//server/share", true},
      {"\\\\?\\C:\\very\\long", true},
      {"\\\\.\\pipe\\juvo", true},
      {"C:relative", false},
      {"C:", false},
      {"\\rooted\\no\\drive", false},
      {"relative\\dir", false},
      {"/usr/lib", false},
      {"\\\\server", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_windows_absolute_path(c.path), c.absolute) << c.path;
}

TEST(PathRules, DevicePaths) {
  struct Case {
    const char* path;
    bool device;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\juvo", true},
      {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x", true},
      {"\\\\?\\globalroot\\device\\x", true},
      {"C:\\Windows", false},
      {"\\\\?\\C:\\data", false},
      {" \\\\.\\pipe\\x", false},
      {"/dev/null", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_device_path(c.path), c.device) << c.path;
  EXPECT_TRUE(is_device_path_text("  \\\\.\\pipe\\x\t"));
}

TEST(PathRules, PolicyPathsAreAbsoluteWhenTheyBeginWithASlash) {
  EXPECT_TRUE(is_absolute_policy_path("/"));
  EXPECT_TRUE(is_absolute_policy_path("/home/me"));
  EXPECT_FALSE(is_absolute_policy_path("home/me"));
  EXPECT_FALSE(is_absolute_policy_path(" /home"));
  EXPECT_FALSE(is_absolute_policy_path("C:\\Users"));
  EXPECT_FALSE(is_absolute_policy_path(""));
}

TEST(PathRules, GrantablePathsExistOrAreDevices) {
  torvik::testing::TempHome home;
  std::filesystem::path file = home.root() / "f.txt";
  torvik::testing::write_file(file, "x");
  EXPECT_TRUE(path_can_be_granted(home.root().string()));
  EXPECT_TRUE(path_can_be_granted(file.string()));
  EXPECT_FALSE(path_can_be_granted((home.root() / "missing").string()));
  EXPECT_TRUE(path_can_be_granted("\\\\.\\pipe\\nowhere"));
}

}  // namespace
}  // namespace torvik::sandbox
