#pragma once

// Shared set-up of the configuration tests: a temporary HOME and working
// directory, a scripted renderer as the process-wide one, and captured log
// lines.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/recording_renderer.h"
#include "support/temp_home.h"

namespace torvik::config::testing {

// Records what is shown and answers reads from a queue ("" when empty); each
// read appears in calls() as "read_line" or "read_secret_line".
class ScriptedRenderer final : public torvik::testing::RecordingRenderer {
 public:
  std::string read_line() override { return next("read_line"); }
  std::string read_secret_line() override { return next("read_secret_line"); }

  void answer(std::string text) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(text));
  }

 private:
  std::string next(std::string_view how) {
    record_call(std::string(how));
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return {};
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  std::mutex mutex_;
  std::deque<std::string> answers_;
};

class ConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path base() const { return home_.home() / "AppData" / "Local" / "juvo"; }
  std::filesystem::path toml_path() const { return base() / "config.toml"; }
  void write_env(const std::string& text) const { torvik::testing::write_file(base() / ".env", text); }
  void write_toml(const std::string& text) const { torvik::testing::write_file(toml_path(), text); }
  std::string read_toml() const { return torvik::testing::read_file(toml_path()); }

  torvik::testing::TempHome home_;
  std::shared_ptr<ScriptedRenderer> renderer_ = std::make_shared<ScriptedRenderer>();
  torvik::testing::LogCapture logs_;

 private:
  torvik::testing::ScopedProcessRenderer installed_{renderer_};
};

}  // namespace torvik::config::testing
