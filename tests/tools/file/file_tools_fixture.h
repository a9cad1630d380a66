#pragma once

// A per-test temporary HOME and working directory with helpers to make
// files, run a tool (also as another user) and read its answer.

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "tools/tool.h"

namespace torvik::tools::file::testing {

// 你好 in UTF-8 and in GBK.
inline const std::string kNihaoUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
inline const std::string kNihaoGbk = "\xC4\xE3\xBA\xC3";

// Who runs a tool call in run_as.
struct Identity {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// How a call ended: whether the tool answered (a result) or failed, and the
// answer's text (the result's content, or its display text when the content
// is a JSON object) or the failure's message.
struct Outcome {
  bool answered = false;
  std::string text;
};

// The names in `folder` that look like the tools' temporary files (".tmp"
// first).
inline std::set<std::string> temp_files(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(".tmp", 0) == 0) names.insert(name);
  }
  return names;
}

inline Outcome outcome_of(const Tool& tool, const json::Json& params) {
  auto result = tool.execute(params, {});
  if (!result) return {false, result.error().message()};
  return {true, result->content.rfind('{', 0) == 0 ? result->display_content : result->content};
}

// Runs `call` as `who`, in a forked child that takes that identity (only
// root can) and, when given, the file size limit `size_limit` (past which a
// write fails with EFBIG); here when there is neither. The child's answer
// comes back through a pipe.
inline Outcome run_as(const std::optional<Identity>& who, const std::function<Outcome()>& call,
                      std::optional<rlim_t> size_limit = std::nullopt) {
  if (!who && !size_limit) return call();
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe failed"};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string reply = "0could not take the identity";
    bool ready = true;
    if (size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*size_limit, *size_limit};
      ready = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    if (who) {
      ready = ready && ::setgroups(who->groups.size(), who->groups.data()) == 0 && ::setgid(who->gid) == 0 &&
              ::setuid(who->uid) == 0;
    }
    if (ready) {
      Outcome outcome = call();
      reply = (outcome.answered ? "1" : "0") + outcome.text;
    }
    ssize_t written = ::write(fds[1], reply.data(), reply.size());
    ::_exit(written == static_cast<ssize_t>(reply.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (reply.empty()) return {false, "the child gave no answer"};
  return {reply[0] == '1', reply.substr(1)};
}

class FileToolsTest : public ::testing::Test {
 protected:
  const std::filesystem::path& work() const { return home_.work(); }
  std::string wd() const { return home_.work().string(); }

  // Writes `data` to `relative` below the working directory and returns the
  // full path.
  std::filesystem::path make_file(const std::string& relative, const std::string& data) const {
    std::filesystem::path path = work() / relative;
    torvik::testing::write_file(path, data);
    return path;
  }

  std::string read(const std::filesystem::path& path) const { return torvik::testing::read_file(path); }

  // Runs `tool` and expects the call to complete (with a result, successful
  // or not).
  static ToolResult run(const Tool& tool, const json::Json& params) {
    auto result = tool.execute(params, {});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return result ? *result : ToolResult{};
  }

  // Runs `tool` and expects the call to fail; returns the message.
  static std::string run_failing(const Tool& tool, const json::Json& params) {
    auto result = tool.execute(params, {});
    EXPECT_FALSE(result.has_value()) << (result ? result->display_content : "");
    return result ? "" : result.error().message();
  }

  // Runs `tool` on a thread of its own and waits for it at most a generous
  // minute, so a call that blocks (on a FIFO, a device) fails the test
  // instead of hanging the suite. A call still running then is reported and
  // `unblock` is called so that it can end before its result is taken.
  static Result<ToolResult> run_bounded(const Tool& tool, const json::Json& params,
                                        const std::function<void()>& unblock = {}) {
    auto call = std::async(std::launch::async, [&] { return tool.execute(params, {}); });
    if (call.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return: " << params.dump();
      if (unblock) unblock();
    }
    return call.get();
  }

  // Expects validate_params to refuse `params` with `message`, or to accept
  // them when `message` is empty.
  static void expect_validation(const Tool& tool, const json::Json& params, const std::string& message) {
    Status status = tool.validate_params(params);
    if (message.empty()) {
      EXPECT_TRUE(status.has_value()) << params.dump() << ": " << (status ? "" : status.error().message());
    } else if (status.has_value()) {
      ADD_FAILURE() << params.dump() << " accepted; expected: " << message;
    } else {
      EXPECT_EQ(status.error().message(), message) << params.dump();
    }
  }

  // Sets a file's modification time to a UTC calendar time.
  static void set_mtime(const std::filesystem::path& path, std::chrono::sys_seconds when) {
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }

 private:
  torvik::testing::TempHome home_;
};

}  // namespace torvik::tools::file::testing
