#pragma once

// Expected failures as values. An Error carries its message and the chain of
// context lines added as it travelled up; the front end prints the chain once.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace torvik {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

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
  std::string message_;
  std::vector<std::string> contexts_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps the error of `r` (if any) in one more context line.
template <class T>
Result<T> context(Result<T> r, std::string line) {
  if (!r) r.error().context(std::move(line));
  return r;
}

}  // namespace torvik
