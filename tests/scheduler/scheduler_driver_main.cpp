// A scheduler process for the tests that run several of them over one HOME:
// it schedules the task file of $HOME with a scripted model, polling every
// second, for at most the number of seconds its first argument gives; then
// prints one line "started <id>" for each run it started and ends. Once its
// scheduler has loaded the task file it prints "loaded". With
// "hold" as its second argument every run waits for the model until the
// process ends (or is killed); with "until-ran" it ends as soon as every
// task in the file has run and its own runs have ended; with
// "hold-until-released" its runs wait until a file "release" appears in
// $HOME, and it then ends as with "until-ran". With "hold-then-end" its
// runs wait for the model until a file "end" appears in $HOME; then the
// scheduler is released as the application is at a normal end of the
// process (runs cut short, their due times given back) and the process
// ends. With "hold-then-finish" it finishes its runs once "end" appears (as
// a console whose input ended: no new run), its runs waiting until
// "release" appears. A third argument "ahead=<n>"
// sets its clock n seconds ahead of the system's (a process that finds the
// due times n seconds later).
//
// Every run's model first calls the tool "mark", which appends a line to
// $HOME/marks.txt (the run's work, to be done once), then answers. With
// "mark-then-end" the run is held until a file "end" appears, at the stage
// a fourth argument names: "before" (its first model call, before any tool
// call), "inside" (inside the tool, which writes its line only once it is
// let go by "release", never once stopped) or "after" (its model call after
// the tool); then the process ends as with "hold-then-end" (runs cut short).
// With "mark-then-kill" the process ends itself (no cleanup, as kill -9)
// once "end" appears, its run held after the tool.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "config/text_file.h"
#include "config/unified_config.h"
#include "scheduler/scheduler.h"
#include "session/session_manager.h"
#include "support/log_capture.h"
#include "support/scripted_chat_client.h"
#include "tools/tool.h"
#include "tools/tool_registry.h"

namespace {

// The system's clock read `ahead` later.
// Appends a line to $HOME/marks.txt; with `wait_inside`, first waits until
// $HOME/release appears (it then writes) or the call is stopped (it writes
// nothing). With `hold_after`, holds the model's later calls.
class MarkTool final : public torvik::tools::Tool {
 public:
  MarkTool(bool wait_inside, std::function<void()> after)
      : wait_inside_(wait_inside), after_(std::move(after)) {}

  torvik::Result<torvik::tools::ToolResult> execute(
      const torvik::json::Json&, const torvik::tools::ToolCallContext& context) const override {
    const std::filesystem::path home = std::getenv("HOME");
    if (wait_inside_) {
      std::printf("inside\n");
      std::fflush(stdout);
      while (!std::filesystem::exists(home / "release")) {
        if (context.stop.stop_requested()) {
          return torvik::tools::ToolResult{"stopped", "stopped", false, std::nullopt, std::nullopt};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (std::FILE* marks = std::fopen((home / "marks.txt").c_str(), "a")) {
      std::fputs("X\n", marks);
      std::fclose(marks);
    }
    if (after_) after_();
    return torvik::tools::ToolResult{"marked", "marked", true, std::nullopt, std::nullopt};
  }
  std::string name() const override { return "mark"; }
  std::string description() const override { return "appends a line to marks.txt"; }
  torvik::json::Json parameters() const override { return torvik::json::Json{{"type", "object"}}; }
  std::optional<std::string> confirmation_prompt(const torvik::json::Json&) const override {
    return std::nullopt;
  }
  torvik::Status validate_params(const torvik::json::Json&) const override { return {}; }

 private:
  bool wait_inside_;
  std::function<void()> after_;
};

class AheadClock final : public torvik::scheduler::Clock {
 public:
  explicit AheadClock(std::chrono::seconds ahead) : ahead_(ahead) {}
  torvik::scheduler::WallTime now() const override { return system_.now() + ahead_; }
  std::chrono::nanoseconds uptime() const override { return system_.uptime(); }
  bool sleep_until(std::chrono::nanoseconds deadline, std::stop_token stop) override {
    return system_.sleep_until(deadline, std::move(stop));
  }

 private:
  torvik::scheduler::SystemClock system_;
  std::chrono::seconds ahead_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace torvik;
  if (argc < 2) {
    std::fprintf(stderr, "usage: scheduler_driver <seconds> [mode] [ahead=<seconds>]\n");
    return 2;
  }
  const int seconds = std::atoi(argv[1]);
  const std::string_view mode = argc > 2 ? argv[2] : "";
  const bool mark_then_end = mode == "mark-then-end";
  const bool mark_then_kill = mode == "mark-then-kill";
  const std::string_view stage = argc > 3 ? argv[3] : "";
  const bool then_end = mode == "hold-then-end" || mark_then_end || mark_then_kill;
  const bool then_finish = mode == "hold-then-finish";
  const bool hold = mode == "hold" || mode == "hold-until-released" || then_end || then_finish;
  const bool until_released = mode == "hold-until-released" || then_finish;
  bool until_ran = mode == "until-ran";
  int ahead = 0;
  if (argc > 3 && std::string_view(argv[3]).starts_with("ahead=")) ahead = std::atoi(argv[3] + 6);
  const bool marking = mark_then_end || mark_then_kill;
  constexpr std::string_view kStarted = "🚀 开始执行计划任务: ";
  testing::LogCapture log("torvik::core::scheduler::core");

  auto client = std::make_shared<testing::ScriptedChatClient>();
  for (int i = 0; i < 32; ++i) {
    llm::ChatCompletionReply call;
    call.tool_calls.push_back({"call-1", "function", {"mark", "{}"}});
    client->push_stream(call);
    client->push_stream(testing::ScriptedChatClient::text("完成"));
  }
  if (hold && (!marking || stage == "before")) client->hold();
  scheduler::RunnerDeps deps;
  session::SessionManagerSettings settings;
  settings.timeout_secs = 0;
  deps.session_manager = session::SessionManager::create(settings);
  deps.llm_client = client;
  deps.tool_registry = std::make_shared<tools::ToolRegistry>(std::filesystem::current_path());
  const bool hold_after = marking && (stage == "after" || mark_then_kill);
  deps.tool_registry->register_tool("mark", std::make_shared<MarkTool>(marking && stage == "inside", [&] {
                                      if (hold_after) client->hold();
                                      std::printf("marked\n");
                                      std::fflush(stdout);
                                    }));
  deps.app_config = std::make_shared<config::SharedUnifiedConfig>();
  config::SchedulerConfig config;
  config.enabled = true;
  config.poll_interval_secs = 1;
  config.max_concurrent_tasks = 1;
  auto made = scheduler::new_scheduler(
      config, deps,
      ahead == 0 ? scheduler::system_clock() : std::make_shared<AheadClock>(std::chrono::seconds(ahead)));
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().to_string().c_str());
    return 1;
  }
  if (auto started = scheduler::start_scheduler(*made); !started) {
    std::fprintf(stderr, "%s\n", started.error().to_string().c_str());
    return 1;
  }
  // The task file is loaded: a test may now change it behind the
  // scheduler's back.
  std::printf("loaded\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto all_ran = [&] {
    auto text = config::read_file_bytes((*made)->store()->path());
    auto tasks = text ? scheduler::tasks_from_json(*text) : fail("");
    if (!tasks) return false;
    for (const auto& task : *tasks) {
      if (!task.last_run_at) return false;
    }
    return true;
  };
  const char* home = std::getenv("HOME");
  auto appeared = [&](const char* name) {
    return home && std::filesystem::exists(std::filesystem::path(home) / name);
  };
  std::jthread releaser;
  while (std::chrono::steady_clock::now() < deadline) {
    if (mark_then_kill && appeared("end")) ::_exit(9);
    if ((then_end || then_finish) && appeared("end")) {
      if (then_finish) {
        std::printf("finishing\n");
        std::fflush(stdout);
        releaser = std::jthread([&](std::stop_token stop) {
          while (!stop.stop_requested() && !appeared("release"))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          client->release();
        });
        (*made)->finish_runs();
      }
      made->reset();
      break;
    }
    if (until_released && !then_finish && appeared("release")) {
      client->release();
      until_ran = true;
    }
    if (until_ran && *made && all_ran()) {
      (*made)->wait_for_runs();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const auto& message : log.messages(log::Level::Info)) {
    if (!message.starts_with(kStarted)) continue;
    // "<name> (<id>)"
    const auto open = message.rfind('(');
    if (open == std::string::npos || message.back() != ')') continue;
    std::printf("started %s\n", message.substr(open + 1, message.size() - open - 2).c_str());
  }
  std::fflush(stdout);
  // The runs still held are left to the end of the process.
  ::_exit(0);
}
