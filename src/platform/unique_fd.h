#pragma once

// The owner of an open file descriptor: closes it when the owner goes.
// Move-only; the descriptor belongs to exactly one owner at a time. Not
// synchronised: one thread at a time per owner.

#include <expected>
#include <utility>

namespace torvik::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (-1: owns nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, still owned here (-1 when none).
  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who closes it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (an error of close() is not reported) and
  // takes `fd` instead.
  void reset(int fd = -1) noexcept;

  // Closes the descriptor held: 0, or the errno close() gave. The descriptor
  // is gone either way.
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

// `fd` moved above the standard streams (to a close-on-exec descriptor of
// 3 or more) when it is 0, 1 or 2, so that making it a child's standard
// stream always creates a fresh descriptor; `fd` itself otherwise. The errno
// on failure, with `fd` closed.
std::expected<UniqueFd, int> move_above_stdio(UniqueFd fd);

}  // namespace torvik::platform
