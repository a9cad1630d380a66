#include "platform/local_socket.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kNobody = 65534;

// Starts `body` in a forked child that has given up root for user 65534;
// the child exits with body's result.
pid_t start_as_nobody(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  return pid;
}

// The child's exit status, or -1 when it did not exit normally.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_as_nobody(const std::function<int()>& body) { return wait_child(start_as_nobody(body)); }

// A folder everyone may enter and create in, for sockets shared with the
// child that runs as another user.
fs::path open_folder(const testing::TempHome& home) {
  fs::path dir = home.root() / "shared";
  fs::create_directories(dir);
  fs::permissions(home.root(), fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  return dir;
}

TEST(LocalSocketTest, LockIsExclusiveUntilItsHolderGoes) {
  testing::TempHome home;
  fs::path path = home.root() / "daemon.lock";
  {
    auto first = FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().code(), ErrorCode::AlreadyExists);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  auto again = FileLock::try_acquire(path);
  EXPECT_TRUE(again.has_value());
}

TEST(LocalSocketTest, ListenerFileIsOwnerOnlyAndReplacesOnlyAStaleSocket) {
  testing::TempHome home;
  fs::path path = home.root() / "s.sock";
  {
    auto stale = listen_local_socket(path);
    ASSERT_TRUE(stale.has_value()) << stale.error().to_string();
  }
  // The socket file outlives its listener: nothing answers on it.
  ASSERT_TRUE(fs::is_socket(path));
  auto refused = connect_local_socket(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::Refused);

  auto listener = listen_local_socket(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(connect_local_socket(path).has_value());

  fs::path file = home.root() / "plain";
  testing::write_file(file, "keep");
  auto not_socket = listen_local_socket(file);
  ASSERT_FALSE(not_socket.has_value());
  EXPECT_EQ(not_socket.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(testing::read_file(file), "keep");
}

TEST(LocalSocketTest, PathsThatDoNotFitOrDoNotExist) {
  testing::TempHome home;
  fs::path long_path = home.root() / std::string(120, 'x');
  EXPECT_FALSE(socket_path_fits(long_path));
  EXPECT_TRUE(socket_path_fits(home.root() / "a.sock"));
  auto listen_long = listen_local_socket(long_path);
  ASSERT_FALSE(listen_long.has_value());
  EXPECT_EQ(listen_long.error().code(), ErrorCode::InvalidArgument);
  EXPECT_EQ(listen_long.error().message(), "socket path too long: " + long_path.string());
  auto connect_long = connect_local_socket(long_path);
  ASSERT_FALSE(connect_long.has_value());
  EXPECT_EQ(connect_long.error().code(), ErrorCode::InvalidArgument);

  auto missing = connect_local_socket(home.root() / "none.sock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
}

TEST(LocalSocketTest, ExchangeWithPeerUidAndHalfClose) {
  testing::TempHome home;
  fs::path path = home.root() / "s.sock";
  auto listener = listen_local_socket(path);
  ASSERT_TRUE(listener.has_value());
  auto none = accept_local_connection(*listener, 1ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto client = connect_local_socket(path);
  ASSERT_TRUE(client.has_value());
  auto accepted = accept_local_connection(*listener, 5s);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  UniqueFd server = std::move(**accepted);

  EXPECT_EQ(peer_user_id(server).value(), current_user_id());
  EXPECT_EQ(peer_user_id(*client).value(), current_user_id());

  EXPECT_FALSE(peer_closed(server));
  ASSERT_TRUE(send_all(*client, "question\n").has_value());
  shutdown_write(*client);
  // A peer that only ended its writing side is still there to read.
  EXPECT_FALSE(peer_closed(server));
  std::string got;
  char buf[4];
  for (;;) {
    auto n = receive_some(server, buf, sizeof(buf));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "question\n");
  EXPECT_FALSE(peer_closed(server));
  ASSERT_TRUE(send_all(server, "ok\n").has_value());
  server.reset();
  EXPECT_TRUE(peer_closed(*client));
  auto n = receive_some(*client, buf, sizeof(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ok\n");
  // A write to a peer that has gone is an error, not the end of the process.
  auto late = send_all(*client, std::string(1 << 20, 'x'));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), ErrorCode::BrokenPipe);
}

TEST(LocalSocketTest, ShutdownReadWakesABlockedReader) {
  testing::TempHome home;
  fs::path path = home.root() / "s.sock";
  auto listener = listen_local_socket(path);
  ASSERT_TRUE(listener.has_value());
  auto client = connect_local_socket(path);
  ASSERT_TRUE(client.has_value());
  auto accepted = accept_local_connection(*listener, 5s);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  UniqueFd server = std::move(**accepted);
  Result<std::size_t> read_result = std::size_t{99};
  std::thread reader([&] {
    char buf[8];
    read_result = receive_some(server, buf, sizeof(buf));
  });
  shutdown_read(server);
  reader.join();
  ASSERT_TRUE(read_result.has_value());
  EXPECT_EQ(*read_result, 0u);
}

TEST(LocalSocketTest, BothSidesSeeAPeerOfAnotherUser) {
  if (current_user_id() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  testing::TempHome home;
  fs::path dir = open_folder(home);

  // Our listener, reached by a client running as user 65534.
  fs::path ours = dir / "ours.sock";
  auto listener = listen_local_socket(ours);
  ASSERT_TRUE(listener.has_value());
  // Owner-only: the other user cannot even connect.
  EXPECT_EQ(run_as_nobody([&] { return connect_local_socket(ours).has_value() ? 0 : 1; }), 1);
  fs::permissions(ours, fs::perms::all);
  EXPECT_EQ(run_as_nobody([&] { return connect_local_socket(ours).has_value() ? 0 : 1; }), 0);
  auto accepted = accept_local_connection(*listener, 5s);
  ASSERT_TRUE(accepted.has_value() && accepted->has_value());
  EXPECT_EQ(peer_user_id(**accepted).value(), kNobody);

  // A listener of user 65534, reached by us.
  fs::path theirs = dir / "theirs.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t server = start_as_nobody([&] {
    auto l = listen_local_socket(theirs);
    if (!l) return 1;
    fs::permissions(theirs, fs::perms::all);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) return 2;
    auto conn = accept_local_connection(*l, 10s);
    if (!conn || !conn->has_value()) return 3;
    return ::read(go[0], &c, 1) == 1 ? 0 : 4;
  });
  ::close(ready[1]);  // a child that fails early ends the wait below
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto client = connect_local_socket(theirs);
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  EXPECT_EQ(peer_user_id(*client).value(), kNobody);
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  EXPECT_EQ(wait_child(server), 0);
  for (int fd : {ready[0], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace torvik::platform
