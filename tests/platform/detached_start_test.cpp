#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

using torvik::testing::TempHome;

// Field `index` (1-based) of /proc/<pid>/stat; the command name of the
// processes read here holds no space.
std::string stat_field(const std::string& pid, int index) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string field;
  for (int i = 0; i < index && in >> field; ++i) {
  }
  return field;
}

void make_fifo(const std::filesystem::path& path) {
  SpawnOptions options;
  options.program = "mkfifo";
  options.args = {path.string()};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child);
  auto waited = child->wait();
  ASSERT_TRUE(waited && waited->status.success());
}

// The started shell reports its session, streams, descriptors, working
// folder and environment through one FIFO, then waits on a second one for
// the test to let it end.
TEST(DetachedStartTest, RunsInItsOwnSessionWithNullStreamsAndIsNotOurChild) {
  TempHome home;
  const auto report = home.root() / "report";
  const auto release = home.root() / "release";
  make_fifo(report);
  make_fifo(release);
  const auto folder = home.root() / "folder";
  std::filesystem::create_directories(folder);

  DetachedStartOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "exec 3>\"$1\"\n"
                  "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\" >&3\n"
                  "echo \"in=$(readlink /proc/$$/fd/0)\" >&3\n"
                  "echo \"out=$(readlink /proc/$$/fd/1)\" >&3\n"
                  "echo \"err=$(readlink /proc/$$/fd/2)\" >&3\n"
                  "for f in /proc/$$/fd/*; do echo \"fd=$(readlink $f)\" >&3; done\n"
                  "echo \"cwd=$(pwd)\" >&3\n"
                  "echo \"mark=$MARK\" >&3\n"
                  "exec 3>&-\n"
                  "read line < \"$2\"\n",
                  "sh", report.string(), release.string()};
  options.cwd = folder;
  options.environment = std::vector<std::string>{"MARK=started on its own", "PATH=/usr/bin:/bin"};
  auto started = start_detached(options);
  ASSERT_TRUE(started) << started.error().message;
  const std::string pid = std::to_string(*started);

  std::map<std::string, std::string> seen;
  std::vector<std::string> descriptors;
  {
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (line.starts_with("fd=")) {
        descriptors.push_back(line.substr(eq + 1));
      } else {
        seen[line.substr(0, eq)] = line.substr(eq + 1);
      }
    }
  }
  // Still running (it waits for the release): its parent is not this
  // process, so its end is never ours to reap.
  EXPECT_NE(stat_field(pid, 4), stat_field("self", 1));
  EXPECT_NE(seen["sid"], stat_field("self", 6));
  EXPECT_EQ(stat_field(pid, 6), seen["sid"]);
  EXPECT_EQ(seen["in"], "/dev/null");
  EXPECT_EQ(seen["out"], "/dev/null");
  EXPECT_EQ(seen["err"], "/dev/null");
  // Nothing of ours: the null device, the report FIFO and the shell's own
  // pipes for its command substitutions.
  for (const auto& target : descriptors) {
    EXPECT_TRUE(target == "/dev/null" || target == report.string() || target.starts_with("pipe:")) << target;
  }
  EXPECT_EQ(std::filesystem::path(seen["cwd"]), folder);
  EXPECT_EQ(seen["mark"], "started on its own");

  std::ofstream(release) << "go\n";
}

TEST(DetachedStartTest, AProgramThatCannotRunFailsWithTheOsError) {
  TempHome home;
  const auto plain = home.root() / "plain-file";
  torvik::testing::write_file(plain, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(plain,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto marker = home.root() / "ran";

  struct Case {
    std::string program;
    std::optional<std::filesystem::path> cwd;
    int code;
  };
  const Case cases[] = {
      {(home.root() / "missing").string(), std::nullopt, 2},
      {"no-such-program-anywhere", std::nullopt, 2},
      {plain.string(), std::nullopt, 13},
      {"/bin/sh", home.root() / "no-folder", 2},
  };
  for (const auto& c : cases) {
    DetachedStartOptions options;
    options.program = c.program;
    options.args = {"-c", "touch '" + marker.string() + "'"};
    options.cwd = c.cwd;
    auto started = start_detached(options);
    ASSERT_FALSE(started) << c.program;
    EXPECT_EQ(started.error().code, c.code) << c.program << ": " << started.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace torvik::platform
