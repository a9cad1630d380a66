#pragma once

// Expected failures as values. An Error carries its kind, the operating
// system's error number where one was given, its message and the chain of
// context lines added as it travelled up; the front end prints the chain
// once. Callers decide by the kind, never by the message text.
//
// Result<T> and Status are [[nodiscard]] classes: a discarded result does not
// compile (the build turns unused-result warnings into errors).

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace torvik {

// What kind of failure an Error is. Other is for failures that fit none of
// the named kinds.
enum class ErrorCode {
  Other,
  NotFound,          // a file, entry, server or record that is not there
  PermissionDenied,  // the OS or a policy refused access
  InvalidArgument,   // the caller's input is malformed or out of range
  AlreadyExists,     // something is in the way of creating it
  Io,                // a read or write failed (disk, pipe, socket)
  BrokenPipe,        // the reading end of a pipe or socket has gone
  Timeout,           // a time limit ran out
  Aborted,           // the user (or the caller's stop request) ended it
  Unavailable,       // a facility or service that is not there or not up
  Refused,           // refused by a rule of ours (a guard, an address check)
  Protocol,          // a peer answered with something we cannot read
};

// "NotFound", "Timeout", ...: the kind's name for logs and tests.
constexpr std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Other:
      return "Other";
    case ErrorCode::NotFound:
      return "NotFound";
    case ErrorCode::PermissionDenied:
      return "PermissionDenied";
    case ErrorCode::InvalidArgument:
      return "InvalidArgument";
    case ErrorCode::AlreadyExists:
      return "AlreadyExists";
    case ErrorCode::Io:
      return "Io";
    case ErrorCode::BrokenPipe:
      return "BrokenPipe";
    case ErrorCode::Timeout:
      return "Timeout";
    case ErrorCode::Aborted:
      return "Aborted";
    case ErrorCode::Unavailable:
      return "Unavailable";
    case ErrorCode::Refused:
      return "Refused";
    case ErrorCode::Protocol:
      return "Protocol";
  }
  return "Other";
}

// The kind of an operating-system error number (ENOENT -> NotFound, EACCES
// and EPERM -> PermissionDenied, EPIPE -> BrokenPipe, ...; Io for numbers
// without a closer kind).
constexpr ErrorCode error_code_from_errno(int os_errno) {
  switch (os_errno) {
    case ENOENT:
    case ENOTDIR:
    case ESRCH:
      return ErrorCode::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::PermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCode::AlreadyExists;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case ELOOP:
      return ErrorCode::InvalidArgument;
    case EPIPE:
    case ECONNRESET:
      return ErrorCode::BrokenPipe;
    case ETIMEDOUT:
      return ErrorCode::Timeout;
    case ECANCELED:
      return ErrorCode::Aborted;
    case ECONNREFUSED:
      return ErrorCode::Refused;
    case ENOSYS:
    case EOPNOTSUPP:
    case EAGAIN:
    case ENODEV:
      return ErrorCode::Unavailable;
    default:
      return ErrorCode::Io;
  }
}

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message, int os_errno = 0)
      : code_(code), os_errno_(os_errno), message_(std::move(message)) {}

  // An error of the kind that `os_errno` names, keeping the number.
  static Error from_errno(int os_errno, std::string message) {
    return Error(error_code_from_errno(os_errno), std::move(message), os_errno);
  }

  ErrorCode code() const { return code_; }
  bool is(ErrorCode code) const { return code_ == code; }

  // The same error (number, message and context lines kept) as kind `code`.
  Error with_code(ErrorCode code) const& {
    Error out(*this);
    out.code_ = code;
    return out;
  }
  Error&& with_code(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }

  // The operating system's error number, or 0 when none was given.
  int os_errno() const { return os_errno_; }

  // The innermost message: what went wrong where it went wrong.
  const std::string& message() const { return message_; }

  // Context lines, outermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

  // Adds an outer context line ("while loading config.toml").
  Error& context(std::string line) & {
    contexts_.insert(contexts_.begin(), std::move(line));
    return *this;
  }
  Error&& context(std::string line) && {
    contexts_.insert(contexts_.begin(), std::move(line));
    return std::move(*this);
  }

  // "outer: inner: message", the form shown to the user.
  std::string to_string() const {
    std::string out;
    for (const auto& c : contexts_) {
      out += c;
      out += ": ";
    }
    out += message_;
    return out;
  }

 private:
  ErrorCode code_ = ErrorCode::Other;
  int os_errno_ = 0;
  std::string message_;
  std::vector<std::string> contexts_;
};

// std::expected<T, Error> that must not be discarded.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <class... Args>
std::unexpected<Error> failf(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(code, fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps the error of `r` (if any) in one more context line.
template <class T>
Result<T> context(Result<T> r, std::string line) {
  if (!r) r.error().context(std::move(line));
  return r;
}

}  // namespace torvik

// Propagation inside functions that return a Result or Status.
//
//   JUVO_TRY(write_header(out));              // returns the error, if any
//   JUVO_ASSIGN_OR_RETURN(auto doc, parse(text));
//   JUVO_ASSIGN_OR_RETURN(config.port, read_port(table));
//
// The error is passed up unchanged (kind, number, message and context lines).
#define JUVO_RESULT_CONCAT_INNER(a, b) a##b
#define JUVO_RESULT_CONCAT(a, b) JUVO_RESULT_CONCAT_INNER(a, b)

#define JUVO_TRY(expr)                                                              \
  do {                                                                              \
    if (auto juvo_try_result_ = (expr); !juvo_try_result_) {                        \
      return std::unexpected<::torvik::Error>(std::move(juvo_try_result_).error()); \
    }                                                                               \
  } while (0)

#define JUVO_ASSIGN_OR_RETURN(lhs, expr) \
  JUVO_ASSIGN_OR_RETURN_IMPL(JUVO_RESULT_CONCAT(juvo_assign_result_, __LINE__), lhs, expr)

#define JUVO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                                         \
  if (!tmp) return std::unexpected<::torvik::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
