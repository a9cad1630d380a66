#include "console/console_ending.h"

#include <cstdio>
#include <string>
#include <thread>

#include "display/registry.h"
#include "platform/console_interrupt.h"
#include "platform/keyboard_turn.h"
#include "platform/terminal.h"
#include "utils/log.h"

namespace torvik::console {
namespace {

constexpr std::string_view kLogTarget = "juvo";

// Asked by the wait whether the user cut it short: a Ctrl+C caught, or a
// line "exit" / "quit" ready on the console's input. Lines are read only
// when they are there, so that the wait never blocks on the input.
class CutRequest {
 public:
  explicit CutRequest(std::shared_ptr<std::atomic<bool>> ctrl_c) : pressed_(std::move(ctrl_c)) {}

  bool operator()() {
    if (!pressed_) listen();
    if (pressed_->load()) return true;
    auto renderer = display::current_display_renderer();
    while (!input_over_) {
      // One reader of the keyboard at a time: a scheduled run's question
      // asked meanwhile reads its answer first, and this reads only a line
      // that is there once it has.
      platform::KeyboardQuestionTurn turn;
      if (!platform::input_ready(stdin)) break;
      const std::string line = renderer->read_line();
      if (line == "exit" || line == "quit") return true;
      if (line.empty()) {
        if (renderer->input_ended()) input_over_ = true;
        continue;
      }
      display::display_print_line("⏳ 计划任务仍在执行，完成后退出...");
      display::display_print_line(std::string(kCutShortHint));
    }
    return pressed_->load();
  }

 private:
  // Catches Ctrl+C from now on, for as long as the wait lasts.
  void listen() {
    pressed_ = std::make_shared<std::atomic<bool>>(false);
    auto listener = platform::listen_for_ctrl_c();
    if (!listener) {
      log::warn(kLogTarget, "Failed to listen for Ctrl+C: {}", listener.error().to_string());
      return;
    }
    watcher_ = std::jthread([pressed = pressed_, listener = std::move(*listener)](std::stop_token stop) {
      if (listener->wait(stop)) pressed->store(true);
    });
  }

  std::shared_ptr<std::atomic<bool>> pressed_;
  bool input_over_ = false;
  std::jthread watcher_;
};

}  // namespace

ScheduledRunsEnd end_console_with_scheduled_runs(const AgentApp& app,
                                                 std::shared_ptr<std::atomic<bool>> ctrl_c) {
  // Asked only once runs are seen going on, so that a console with none
  // catches no Ctrl+C.
  CutRequest cut(std::move(ctrl_c));
  return finish_scheduled_runs(app, [&cut] { return cut(); });
}

}  // namespace torvik::console
