#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process.h"

namespace torvik::platform {
namespace {

Error os_error(int code, std::string_view what) {
  Error e = OsError::from_code(code).to_error();
  return std::move(e).context(std::string(what));
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof(addr.sun_path) || text.find('\0') != std::string::npos) {
    return std::unexpected(Error(ErrorCode::InvalidArgument, "socket path too long: " + text, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

Result<UniqueFd> new_stream_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno, "creating a local socket"));
  return UniqueFd(fd);
}

// Binds with a umask that leaves the socket file to its owner alone. The
// umask is process-wide; for the instant of the bind it only narrows what
// other threads create, never widens it.
int bind_owner_only(int fd, const sockaddr_un& addr) {
  mode_t previous = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  int saved = errno;
  ::umask(previous);
  errno = saved;
  return rc;
}

}  // namespace

namespace {

// SO_PEERPIDFD, which older headers lack.
constexpr int kPeerPidfdOption = 77;

Result<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(os_error(errno, "opening lock file " + path.string()));
  return UniqueFd(fd);
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  JUVO_ASSIGN_OR_RETURN(UniqueFd owned, open_lock_file(path));
  while (::flock(owned.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno, "locking " + path.string()));
  }
  return FileLock(std::move(owned));
}

Result<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  JUVO_ASSIGN_OR_RETURN(UniqueFd owned, open_lock_file(path));
  while (::flock(owned.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          Error(ErrorCode::AlreadyExists, "lock held by another process: " + path.string(), EWOULDBLOCK));
    }
    return std::unexpected(os_error(errno, "locking " + path.string()));
  }
  return FileLock(std::move(owned));
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

bool socket_path_fits(const std::filesystem::path& path) { return socket_address(path).has_value(); }

Result<UniqueFd> listen_local_socket(const std::filesystem::path& path, int backlog) {
  JUVO_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(Error(ErrorCode::AlreadyExists, "not a socket: " + path.string(), EEXIST));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno, "removing stale socket " + path.string()));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno, "inspecting " + path.string()));
  }
  JUVO_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  if (bind_owner_only(fd.get(), addr) != 0)
    return std::unexpected(os_error(errno, "binding " + path.string()));
  if (::listen(fd.get(), backlog) != 0)
    return std::unexpected(os_error(errno, "listening on " + path.string()));
  return fd;
}

Result<std::optional<UniqueFd>> accept_local_connection(const UniqueFd& listener,
                                                        std::chrono::milliseconds timeout) {
  pollfd p{listener.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::optional<UniqueFd>();
    return std::unexpected(os_error(errno, "waiting for a connection"));
  }
  if (ready == 0) return std::optional<UniqueFd>();
  int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // The client may have given up between the wake-up and the accept.
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return std::optional<UniqueFd>();
    return std::unexpected(os_error(errno, "accepting a connection"));
  }
  return std::optional<UniqueFd>(UniqueFd(fd));
}

Result<UniqueFd> connect_local_socket(const std::filesystem::path& path,
                                      std::optional<std::chrono::milliseconds> timeout) {
  JUVO_ASSIGN_OR_RETURN(sockaddr_un addr, socket_address(path));
  JUVO_ASSIGN_OR_RETURN(UniqueFd fd, new_stream_socket());
  // A Unix stream connect waits for room in a full queue as long as the
  // socket's send time-out allows; EAGAIN once that has run out.
  const auto send_timeout = [&](std::chrono::milliseconds wait) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    return ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  for (;;) {
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A zero time-out would mean none: the shortest wait is 1 ms.
      if (!send_timeout(std::max(left, std::chrono::milliseconds(1))))
        return std::unexpected(os_error(errno, "setting the connection's time-out"));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) break;
    if (errno == EINTR) continue;
    if (timeout && errno == EAGAIN) {
      return std::unexpected(Error(
          ErrorCode::Timeout, "the server did not take the connection in time: " + path.string(), EAGAIN));
    }
    return std::unexpected(os_error(errno, "connecting to " + path.string()));
  }
  if (timeout && !send_timeout(std::chrono::milliseconds(0)))
    return std::unexpected(os_error(errno, "clearing the connection's time-out"));
  return fd;
}

namespace {

// What the kernel recorded of the peer's process when the connection was
// made.
Result<ucred> peer_credentials(const UniqueFd& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(os_error(errno, "reading the peer's credentials"));
  }
  return cred;
}

// The same, with the peer's process id visible from here.
Result<ucred> visible_peer_credentials(const UniqueFd& socket) {
  JUVO_ASSIGN_OR_RETURN(ucred cred, peer_credentials(socket));
  if (cred.pid <= 0) return fail(ErrorCode::NotFound, "the peer's process is not visible from here");
  return cred;
}

}  // namespace

Result<std::uint32_t> peer_user_id(const UniqueFd& socket) {
  JUVO_ASSIGN_OR_RETURN(ucred cred, peer_credentials(socket));
  return static_cast<std::uint32_t>(cred.uid);
}

Result<bool> peer_shares_namespaces(const UniqueFd& socket) {
  JUVO_ASSIGN_OR_RETURN(ucred cred, visible_peer_credentials(socket));
  // Where the kernel hands out the peer's pidfd, it shows afterwards that the
  // process id still named the peer while its links were read.
  UniqueFd pidfd;
  {
    int fd = -1;
    socklen_t fd_len = sizeof fd;
    if (::getsockopt(socket.get(), SOL_SOCKET, kPeerPidfdOption, &fd, &fd_len) == 0 && fd >= 0) {
      pidfd = UniqueFd(fd);
    }
  }
  for (const char* kind : {"net", "pid"}) {
    struct stat own {};
    struct stat peer {};
    const std::string own_path = std::string("/proc/self/ns/") + kind;
    const std::string peer_path = "/proc/" + std::to_string(cred.pid) + "/ns/" + kind;
    if (::stat(own_path.c_str(), &own) != 0) return std::unexpected(os_error(errno, "reading " + own_path));
    if (::stat(peer_path.c_str(), &peer) != 0)
      return std::unexpected(os_error(errno, "reading " + peer_path));
    if (own.st_dev != peer.st_dev || own.st_ino != peer.st_ino) return false;
  }
  if (pidfd.is_open() && ::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
    return fail(ErrorCode::NotFound, "the peer's process has ended");
  }
  return true;
}

namespace {

// The parent of process `pid` as /proc/<pid>/stat names it (the field
// after the state, which follows the last ')' of the command name).
Result<pid_t> parent_process_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) return std::unexpected(os_error(errno, "reading " + path));
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO, "reading " + path));
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fail(ErrorCode::InvalidArgument, "malformed " + path);
  // ") S <ppid> ..."
  std::string_view rest = stat.substr(close + 1);
  const auto ppid_at = rest.find_first_of("0123456789", rest.find_first_not_of(' ', 1));
  if (ppid_at == std::string_view::npos) return fail(ErrorCode::InvalidArgument, "malformed " + path);
  rest.remove_prefix(ppid_at);
  pid_t parent = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    parent = parent * 10 + (c - '0');
  }
  return parent;
}

}  // namespace

Result<bool> peer_descends_from_this_process(const UniqueFd& socket) {
  JUVO_ASSIGN_OR_RETURN(ucred cred, visible_peer_credentials(socket));
  const pid_t self = ::getpid();
  pid_t pid = cred.pid;
  // A chain longer than any process tree ends the walk (a loop read while
  // ids were given anew).
  for (int step = 0; step < 4096 && pid > 1; ++step) {
    JUVO_ASSIGN_OR_RETURN(pid_t parent, parent_process_of(pid));
    if (parent == self) return true;
    pid = parent;
  }
  return false;
}

Status send_all(const UniqueFd& socket, std::string_view data,
                std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (!data.empty()) {
    ssize_t n = ::send(socket.get(), data.data(), data.size(), MSG_NOSIGNAL | (timeout ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (timeout && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{socket.get(), POLLOUT, 0};
        if (left.count() <= 0 || (::poll(&entry, 1, static_cast<int>(left.count())) == 0 &&
                                  std::chrono::steady_clock::now() >= deadline)) {
          return std::unexpected(
              Error(ErrorCode::Timeout, "the peer did not take what was sent in time", EAGAIN));
        }
        continue;
      }
      return std::unexpected(os_error(errno, "writing to a local socket"));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> receive_some(const UniqueFd& socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(socket.get(), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno, "reading from a local socket"));
  }
}

bool wait_readable(const UniqueFd& socket, std::chrono::milliseconds timeout) noexcept {
  pollfd entry{socket.get(), POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

void shutdown_read(const UniqueFd& socket) noexcept { ::shutdown(socket.get(), SHUT_RD); }

void shutdown_write(const UniqueFd& socket) noexcept { ::shutdown(socket.get(), SHUT_WR); }

bool peer_closed(const UniqueFd& socket) noexcept {
  // A Unix stream socket reports a hang-up once both directions are shut:
  // the peer's close shuts both, its shutdown(SHUT_WR) only this side's
  // reading.
  pollfd entry{socket.get(), 0, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
  }
}

void discard_unread(const UniqueFd& socket) noexcept {
  // Only what is queued now, so that a peer that keeps writing cannot hold
  // this side here.
  int pending = 0;
  if (::ioctl(socket.get(), FIONREAD, &pending) != 0) return;
  char buffer[4096];
  while (pending > 0) {
    ssize_t n = ::recv(socket.get(), buffer, std::min(sizeof(buffer), static_cast<std::size_t>(pending)),
                       MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending -= static_cast<int>(n);
  }
}

}  // namespace torvik::platform
