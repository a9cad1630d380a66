#include "config/environment_refresh.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/fake/environment_source_fake.h"
#include "support/log_capture.h"

namespace torvik::config {
namespace {

using platform::EnvironmentValue;
using platform::FakeEnvironmentSource;

// Restores the process environment map after each test.
class EnvironmentRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = platform::env::snapshot();
    for (const char* n : {"USERPROFILE", "COMSPEC", "SystemRoot", "WINDIR", "PATH", "Path", "PROCESS_ONLY"}) {
      platform::env::unset(n);
    }
  }
  void TearDown() override { platform::env::replace_all(saved_); }
  std::map<std::string, std::string> saved_;
};

TEST_F(EnvironmentRefreshTest, MergesPathsWithoutDuplicatesAndAddsExtraFolders) {
  platform::env::set("USERPROFILE", "C:\\Users\\u");
  FakeEnvironmentSource source;
  source.machine =
      std::vector<EnvironmentValue>{{"Path", "C:\\A;C:\\B"}, {"USERNAME", "SYSTEM"}, {"OS", "Windows_NT"}};
  // "c:\b" repeats C:\B ignoring ASCII case; "C:\É" and "C:\é" differ only in a non-ASCII letter.
  source.user =
      std::vector<EnvironmentValue>{{"PATH", " c:\\b ; C:\\C;;C:\\\xC3\x89;C:\\\xC3\xA9"}, {"USERNAME", "u"}};
  auto map = refresh_environment(source);
  EXPECT_EQ(
      map["Path"],
      "C:\\A;C:\\B;C:\\C;C:\\\xC3\x89;C:\\\xC3\xA9;C:\\Users\\u\\AppData\\Local\\Microsoft\\WinGet\\Links;"
      "C:\\Users\\u\\AppData\\Local\\Programs\\MiKTeX\\miktex\\bin\\x64");
  EXPECT_EQ(map["USERNAME"], "u");  // the machine's USERNAME never reaches the result
  EXPECT_EQ(map["OS"], "Windows_NT");
  EXPECT_FALSE(map.contains("PATH"));  // the user's Path is merged, not stored under its own spelling
}

TEST_F(EnvironmentRefreshTest, ExpandsReferences) {
  platform::env::set("PROCESS_ONLY", "from-process");
  FakeEnvironmentSource source;
  source.machine = std::vector<EnvironmentValue>{{"ProgramFiles", "C:\\Program Files"}};
  source.user = std::vector<EnvironmentValue>{
      {"TOOL_HOME", "%programfiles%\\Tool"},
      {"TOOL_BIN", "%TOOL_HOME%\\bin"},
      {"MISSING", "a%NOPE%b"},
      {"TRAILING", "50%"},
      {"EMPTY_REF", "x%%y"},
      {"PROC", "%PROCESS_ONLY%!"},
      {"CHINESE", "路径%TOOL_HOME%中文"},
  };
  auto map = refresh_environment(source);
  EXPECT_EQ(map["TOOL_BIN"], "C:\\Program Files\\Tool\\bin");
  EXPECT_EQ(map["MISSING"], "ab");
  EXPECT_EQ(map["TRAILING"], "50%");
  EXPECT_EQ(map["EMPTY_REF"], "xy");
  EXPECT_EQ(map["PROC"], "from-process!");
  EXPECT_EQ(map["CHINESE"], "路径C:\\Program Files\\Tool中文");
}

TEST_F(EnvironmentRefreshTest, EssentialVariablesComeFromTheProcess) {
  platform::env::set("PATH", "/usr/bin");
  platform::env::set("COMSPEC", "cmd.exe");
  FakeEnvironmentSource source;
  source.machine = std::vector<EnvironmentValue>{{"Path", "C:\\A"}, {"comspec", "C:\\cmd.exe"}};
  auto map = refresh_environment(source);
  EXPECT_EQ(map["Path"], "C:\\A");
  EXPECT_FALSE(map.contains("PATH"));     // "Path" already stands for it
  EXPECT_FALSE(map.contains("COMSPEC"));  // "comspec" matches ignoring case
  EXPECT_FALSE(map.contains("WINDIR"));   // the process has none

  FakeEnvironmentSource unreadable;
  auto fallback = refresh_environment(unreadable);
  EXPECT_EQ(fallback, (EnvironmentMap{{"COMSPEC", "cmd.exe"}, {"PATH", "/usr/bin"}}));
}

TEST_F(EnvironmentRefreshTest, InvalidEntriesAreDroppedWithoutLoggingTheirValues) {
  torvik::testing::LogCapture logs;
  FakeEnvironmentSource source;
  source.user = std::vector<EnvironmentValue>{
      {"", "v"}, {"A=B", "secret1"}, {"GOOD", "ok"}, {"NUL", std::string("sec\0ret2", 8)}};
  auto map = refresh_environment(source);
  EXPECT_EQ(map, (EnvironmentMap{{"GOOD", "ok"}}));
  auto warnings = logs.messages(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Skipping environment variable \"\" due to invalid data ([\"empty key\"])");
  EXPECT_EQ(warnings[1],
            "Skipping environment variable \"A=B\" due to invalid data ([\"key contains '='\"])");
  for (const auto& w : warnings) {
    EXPECT_EQ(w.find("secret"), std::string::npos) << w;
    EXPECT_EQ(w.find("sec"), std::string::npos) << w;
  }
}

TEST_F(EnvironmentRefreshTest, ApplySetsEntriesIgnoringCaseAndKeepsOthers) {
  platform::env::set("Path", "old");
  platform::env::set("KEEP", "kept");
  apply_environment({{"PATH", "new"}, {"ADDED", "1"}});
  EXPECT_EQ(platform::env::get("PATH"), "new");
  EXPECT_EQ(platform::env::get("Path"), std::nullopt);
  EXPECT_EQ(platform::env::get("KEEP"), "kept");
  EXPECT_EQ(platform::env::get("ADDED"), "1");

  auto before = platform::env::snapshot();
  apply_environment({});
  EXPECT_EQ(platform::env::snapshot(), before);
}

TEST_F(EnvironmentRefreshTest, LinuxSourceIsUnavailableSoNothingChanges) {
  platform::env::set("PATH", "/usr/bin");
  auto map = refresh_environment_from_registry();
  EXPECT_EQ(map, (EnvironmentMap{{"PATH", "/usr/bin"}}));
  auto before = platform::env::snapshot();
  apply_environment(map);
  EXPECT_EQ(platform::env::snapshot(), before);
}

}  // namespace
}  // namespace torvik::config
