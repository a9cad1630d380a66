#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_handle.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

bool is_open_fd(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

struct PipeFds {
  int read_end = -1, write_end = -1;
};

PipeFds raw_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFdTest, ClosesOnceWhateverPathTheDescriptorTakes) {
  PipeFds p = raw_pipe();
  {
    UniqueFd a(p.read_end);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(b.get(), p.read_end);
    UniqueFd c;
    c = std::move(b);  // moving into an empty owner closes nothing
    EXPECT_TRUE(is_open_fd(p.read_end));
    c = UniqueFd(p.write_end);  // the old descriptor goes at once
    EXPECT_FALSE(is_open_fd(p.read_end));
    EXPECT_TRUE(is_open_fd(p.write_end));
  }
  EXPECT_FALSE(is_open_fd(p.write_end));

  p = raw_pipe();
  UniqueFd kept(p.read_end);
  int released = kept.release();
  EXPECT_FALSE(kept.is_open());
  EXPECT_EQ(kept.close(), 0);  // nothing held: nothing to close
  EXPECT_TRUE(is_open_fd(released));
  EXPECT_EQ(::close(released), 0);

  UniqueFd owner(p.write_end);
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(is_open_fd(p.write_end));
}

TEST(UniqueFdTest, MoveAboveStdioLeavesTheStandardStreamsFree) {
  PipeFds p = raw_pipe();
  auto kept = move_above_stdio(UniqueFd(p.read_end));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), p.read_end);  // already above 2: unchanged
  ::close(p.write_end);

  // With standard input closed, the next descriptor opened is 0.
  int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_stdin, 3);
  ::close(0);
  UniqueFd low(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(low.get(), 0);
  auto moved = move_above_stdio(std::move(low));
  EXPECT_FALSE(is_open_fd(0));  // the low descriptor is given back
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->get(), 2);
  EXPECT_EQ(::fcntl(moved->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  auto bad = move_above_stdio(UniqueFd(-1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), EBADF);
}

// OS failures keep their number and kind when they become Errors.
TEST(OsErrorKindTest, PlatformFailuresCarryTheirErrno) {
  testing::TempHome home;

  auto missing = File::open_read(home.work() / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  auto nowhere = write_file_atomic(home.work() / "no-such-folder" / "f.txt", "x");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().is(ErrorCode::NotFound));
  EXPECT_EQ(nowhere.error().os_errno(), ENOENT);

  auto into_dir = append_to_file(home.work(), "x");
  ASSERT_FALSE(into_dir);
  EXPECT_EQ(into_dir.error().os_errno(), EISDIR);
  EXPECT_EQ(into_dir.error().message(), "cannot open " + home.work().string() + ": Is a directory");

  SpawnOptions absent;
  absent.program = (home.work() / "no-such-program").string();
  auto spawned = ChildProcess::spawn(absent);
  ASSERT_FALSE(spawned);
  Error start = spawned.error().to_error();
  EXPECT_TRUE(start.is(ErrorCode::NotFound));
  EXPECT_EQ(start.os_errno(), ENOENT);
  EXPECT_EQ(start.message(), spawned.error().message);
  EXPECT_TRUE((OsError{0, "unknown"}.to_error().is(ErrorCode::Other)));
}

TEST(OsErrorKindTest, WritingToAGoneReaderIsABrokenPipe) {
  SpawnOptions options;
  options.program = "true";
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  auto input = child->take_stdin();
  ASSERT_TRUE(input);
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->kind, WaitResult::Kind::Exited);

  auto written = input->write_all(std::string(1 << 16, 'x'));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().is(ErrorCode::BrokenPipe));
  EXPECT_EQ(written.error().os_errno(), EPIPE);
  EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");

  input->close();
  auto closed = input->write_all("x");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorCode::InvalidArgument));
  EXPECT_EQ(closed.error().message(), "pipe is closed");
}

}  // namespace
}  // namespace torvik::platform
