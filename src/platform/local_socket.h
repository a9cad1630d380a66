#pragma once

// Local stream sockets for talking to another process of the same user on
// this machine, with the checks that make them private: an exclusive lock
// file naming the one process allowed to serve a socket path, a socket file
// only its owner can open, and the user id of the process at the other end.
//
// Linux: Unix domain stream sockets, flock(2) locks and SO_PEERCRED. Every
// descriptor is close-on-exec. Writes never raise SIGPIPE (a vanished peer is
// a BrokenPipe error). Each object is used by one thread at a time, except
// shutdown_read, which may be called on a descriptor another thread reads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "utils/result.h"

namespace torvik::platform {

// An exclusive lock on a file, held until the owner goes (or the process
// ends, when the kernel drops it). Move-only.
class FileLock {
 public:
  FileLock() = default;

  // Opens `path` (created with mode 0600 when missing; its folder must
  // exist) and takes the exclusive lock without waiting. Fails AlreadyExists
  // when another holder has it; other failures carry the OS error.
  static Result<FileLock> try_acquire(const std::filesystem::path& path);

  // As try_acquire, but waits until the lock is free.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  bool held() const { return fd_.is_open(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The user id this process runs as.
std::uint32_t current_user_id();

// True when `path` fits into a socket address (its bytes and a NUL within
// the address's path field).
bool socket_path_fits(const std::filesystem::path& path);

// A listening socket at `path`, its file created with mode 0600 (the umask
// is narrowed for the bind). A socket file already at the path is removed
// first: call this only while holding the lock that guards the path, so that
// a live server's socket is never taken over. Anything else at the path
// (a regular file, a folder) is refused with AlreadyExists. A path that does
// not fit fails InvalidArgument ("socket path too long: <path>").
Result<UniqueFd> listen_local_socket(const std::filesystem::path& path, int backlog = 64);

// Waits up to `timeout` for the next connection on `listener`: the
// connected socket, or nullopt when none came in time (an interrupted wait
// counts as none).
Result<std::optional<UniqueFd>> accept_local_connection(const UniqueFd& listener,
                                                        std::chrono::milliseconds timeout);

// Connects to the socket at `path`. NotFound when there is no socket file,
// Refused when nothing listens on it, PermissionDenied when its mode or
// folders forbid it, InvalidArgument when the path does not fit. While the
// server's queue of connections not yet accepted is full, the connection
// waits for room: without end when `timeout` is nullopt, else at most
// `timeout`, then Timeout.
Result<UniqueFd> connect_local_socket(const std::filesystem::path& path,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The user id of the process at the other end of a connected socket, as
// the kernel recorded it when the connection was made.
Result<std::uint32_t> peer_user_id(const UniqueFd& socket);

// True when the process at the other end of a connected socket runs in this
// process's network and process-id namespaces (Linux: the /proc/<pid>/ns
// links of the process id the kernel recorded for the connection); false
// for a process inside a sandbox worker, which has namespaces of its own.
// Fails when the peer's namespaces cannot be read (a peer whose process is
// not visible from here included).
Result<bool> peer_shares_namespaces(const UniqueFd& socket);

// True when the process at the other end of a connected socket was started,
// directly or through others, by this process (Linux: the parent links of
// /proc/<pid>/stat from the process id the kernel recorded for the
// connection up to this process); false when the chain ends elsewhere.
// Fails when the peer's process cannot be read.
Result<bool> peer_descends_from_this_process(const UniqueFd& socket);

// Writes all of `data`, resuming after short or interrupted writes. With a
// `timeout`, fails Timeout once that long has passed and the peer has not
// taken everything (a peer that does not read).
Status send_all(const UniqueFd& socket, std::string_view data,
                std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Reads what is available, waiting for at least one byte: the number of
// bytes read into `buffer`, 0 at the end of the stream.
Result<std::size_t> receive_some(const UniqueFd& socket, char* buffer, std::size_t size);

// Ends the reading side: a read blocked on `socket` in another thread returns
// the end of the stream. Errors are ignored.
void shutdown_read(const UniqueFd& socket) noexcept;

// Waits up to `timeout` for `socket` to have bytes to read or the end of
// the stream. False when the time ran out (or the wait failed).
bool wait_readable(const UniqueFd& socket, std::chrono::milliseconds timeout) noexcept;

// Ends the writing side: the peer reads the end of the stream while this
// side can still read. Errors are ignored.
void shutdown_write(const UniqueFd& socket) noexcept;

// True when the process at the other end has closed its end of the
// connection entirely (or ended), so that nothing sent to it can be read any
// more; false while it is still there, also when it has only ended its
// writing side (shutdown_write). Does not wait.
bool peer_closed(const UniqueFd& socket) noexcept;

// Reads and drops, without waiting, what the peer has sent and this side has
// not read yet (what is queued at the call), so that closing `socket`
// afterwards does not make the peer's next read fail with a reset. Errors
// are ignored.
void discard_unread(const UniqueFd& socket) noexcept;

}  // namespace torvik::platform
