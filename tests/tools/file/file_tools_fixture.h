#pragma once

// A per-test temporary HOME and working directory with helpers to make
// files, run a tool and read its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "support/temp_home.h"
#include "tools/tool.h"

namespace torvik::tools::file::testing {

// 你好 in UTF-8 and in GBK.
inline const std::string kNihaoUtf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
inline const std::string kNihaoGbk = "\xC4\xE3\xBA\xC3";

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
