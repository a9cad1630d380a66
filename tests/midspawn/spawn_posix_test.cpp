#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/spawn.h"
#include "core/utf16.h"
#include "platform/unique_fd.h"
#include "support/temp_home.h"

namespace torvik::midspawn {
namespace {

using platform::UniqueFd;

struct Finished {
  std::string out;
  std::string err;
  int exit_code = -1;
};

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(got));
  }
}

// Takes ownership of the result's descriptors, reads both streams to their
// end and reaps the child.
Finished finish(const MediumSpawnResult& result) {
  UniqueFd process(static_cast<int>(result.process));
  UniqueFd out(static_cast<int>(result.stdout_read));
  UniqueFd err(static_cast<int>(result.stderr_read));
  Finished finished;
  std::thread err_reader([&] { finished.err = read_all(err.get()); });
  finished.out = read_all(out.get());
  err_reader.join();
  int status = 0;
  while (::waitpid(static_cast<pid_t>(result.pid), &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  return finished;
}

MediumSpawnRequest shell(const std::string& script) {
  MediumSpawnRequest request;
  request.command = u"sh";
  request.args = {u"-c", utf8_to_utf16(script)};
  return request;
}

std::vector<std::string> open_descriptors() {
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  return fds;
}

TEST(SpawnPosixTest, CapturesBothStreamsAndTheExitCode) {
  const MediumSpawnResult result =
      create_medium_il_process(shell("printf 'out put'; printf err >&2; exit 7"));
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "");
  const Finished finished = finish(result);
  EXPECT_EQ(finished.out, "out put");
  EXPECT_EQ(finished.err, "err");
  EXPECT_EQ(finished.exit_code, 7);
}

TEST(SpawnPosixTest, PairsAreTheWholeEnvironment) {
  MediumSpawnRequest request;
  request.command = u"/usr/bin/env";
  request.env = {{u"A", u"1"}};
  const MediumSpawnResult result = create_medium_il_process(request);
  ASSERT_TRUE(result.ok) << result.message;
  const Finished finished = finish(result);
  EXPECT_EQ(finished.out, "A=1\n");
  EXPECT_EQ(finished.exit_code, 0);
}

TEST(SpawnPosixTest, NoPairsGiveTheHostEnvironment) {
  const char* marker = std::getenv("JUVO_MIDSPAWN_MARKER");
  ASSERT_NE(marker, nullptr) << "ctest sets JUVO_MIDSPAWN_MARKER for this test";
  const Finished finished = finish(create_medium_il_process(shell("printf %s \"$JUVO_MIDSPAWN_MARKER\"")));
  EXPECT_EQ(finished.out, marker);
}

TEST(SpawnPosixTest, ChildHasNullInputOnlyStandardStreamsAndItsOwnGroup) {
  // A descriptor of ours that is not close-on-exec must still stay behind.
  UniqueFd stray(::open("/dev/null", O_RDONLY));
  ASSERT_GE(stray.get(), 3);
  const MediumSpawnResult result = create_medium_il_process(
      shell("readlink /proc/$$/fd/0; ls /proc/$$/fd | tr '\\n' ' '; echo; cut -d' ' -f5 /proc/$$/stat"));
  ASSERT_TRUE(result.ok) << result.message;
  const Finished finished = finish(result);
  EXPECT_EQ(finished.out, "/dev/null\n0 1 2 \n" + std::to_string(result.pid) + "\n");
}

TEST(SpawnPosixTest, MissingProgramOrDirectoryFailsAndLeavesNothingOpen) {
  const std::vector<std::string> before = open_descriptors();

  MediumSpawnRequest missing_program;
  missing_program.command = u"no-such-program-for-midspawn";
  const MediumSpawnResult program = create_medium_il_process(missing_program);
  EXPECT_FALSE(program.ok);
  EXPECT_EQ(program.message, "posix_spawn failed (error 2)");

  testing::TempHome home;
  MediumSpawnRequest missing_cwd = shell("exit 0");
  missing_cwd.cwd = utf8_to_utf16((home.work() / "missing").string());
  const MediumSpawnResult cwd = create_medium_il_process(missing_cwd);
  EXPECT_FALSE(cwd.ok);
  EXPECT_EQ(cwd.message, "posix_spawn failed (error 2)");

  EXPECT_EQ(open_descriptors(), before);
}

TEST(SpawnPosixTest, WorkingDirectoryIsHonoured) {
  testing::TempHome home;
  MediumSpawnRequest request = shell("pwd");
  request.cwd = utf8_to_utf16(home.root().string());
  const Finished finished = finish(create_medium_il_process(request));
  EXPECT_EQ(finished.out, std::filesystem::canonical(home.root()).string() + "\n");
}

}  // namespace
}  // namespace torvik::midspawn
