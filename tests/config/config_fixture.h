#pragma once

// Shared set-up of the configuration tests: a temporary HOME and working
// directory, a scripted renderer as the process-wide one, and captured log
// lines.

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display/registry.h"
#include "display/renderer.h"
#include "support/temp_home.h"
#include "utils/log.h"

namespace torvik::config::testing {

// Records what is shown and answers reads from a queue ("" when empty).
class ScriptedRenderer final : public display::DisplayRenderer {
 public:
  void render_line(std::string_view text) override { add("line:" + std::string(text)); }
  void render_text(std::string_view text) override { add("text:" + std::string(text)); }
  void render_message(const std::optional<display::DisplayMessage>&, bool) override {}
  std::string read_line() override { return next("read_line"); }
  std::string read_secret_line() override { return next("read_secret_line"); }

  void answer(std::string text) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(text));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string all_output() const {
    std::string out;
    for (const auto& c : calls()) out += c + "\n";
    return out;
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::string next(std::string_view how) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(how));
    if (answers_.empty()) return {};
    std::string a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::deque<std::string> answers_;
};

struct LoggedLine {
  log::Level level;
  std::string target;
  std::string message;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    renderer_ = std::make_shared<ScriptedRenderer>();
    previous_ = display::current_display_renderer();
    display::set_display_renderer(renderer_);
    log::set_capture_hook([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(log_mutex_);
      logged_.push_back({level, std::string(target), std::string(message)});
    });
  }
  void TearDown() override {
    log::set_capture_hook({});
    display::set_display_renderer(previous_);
  }

  std::filesystem::path base() const { return home_.home() / "AppData" / "Local" / "juvo"; }
  std::filesystem::path toml_path() const { return base() / "config.toml"; }
  void write_env(const std::string& text) const { torvik::testing::write_file(base() / ".env", text); }
  void write_toml(const std::string& text) const { torvik::testing::write_file(toml_path(), text); }
  std::string read_toml() const { return torvik::testing::read_file(toml_path()); }

  std::vector<LoggedLine> logged() const {
    std::lock_guard lock(log_mutex_);
    return logged_;
  }
  std::string all_logs() const {
    std::string out;
    for (const auto& l : logged()) out += l.target + " " + l.message + "\n";
    return out;
  }

  torvik::testing::TempHome home_;
  std::shared_ptr<ScriptedRenderer> renderer_;

 private:
  display::DisplayRendererHandle previous_;
  mutable std::mutex log_mutex_;
  std::vector<LoggedLine> logged_;
};

}  // namespace torvik::config::testing
