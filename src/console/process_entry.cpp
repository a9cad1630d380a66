#include "console/process_entry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "console/async_main.h"
#include "console/logging.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "sandbox/worker.h"
#include "utils/http_client.h"
#include "utils/log.h"

namespace torvik::console {
namespace {

constexpr std::string_view kTarget = "juvo";
constexpr std::string_view kGuiTarget = "juvo::desktop_app";

// The message of the exception in flight: its text when it carries one,
// else "Unknown panic payload".
std::string fault_message() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "Unknown panic payload";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : "Unknown panic payload";
  } catch (...) {
  }
  return "Unknown panic payload";
}

[[noreturn]] void on_program_fault() {
  const std::string message = fault_message();
  // An exception does not carry the place it was thrown from.
  const std::string location = "unknown location";
  log::error(kTarget, "Application panicked panic.payload={} panic.location={}", message, location);
  std::fputs(fmt::format("PANIC at {}: {}\n", location, message).c_str(), stderr);
  if (platform::env::get(kBacktraceVariable) == "1") {
    std::string trace = platform::capture_backtrace();
    if (!trace.empty()) {
      log::error(kTarget, "Backtrace:\n{}", trace);
      std::fputs(fmt::format("Backtrace:\n{}\n", trace).c_str(), stderr);
    }
  }
  std::fflush(stderr);
  log::flush();
  platform::restore_terminal_now();
  std::abort();
}

// True when the environment this process was given carries the mark of
// another juvo process (kStartedByJuvoVariable, any value but this
// process's own id, which a process that replaced itself with
// juvo-desktop keeps); then marks the environment its own children get with
// this process's id. The environment is a map of the process's own that
// every child gets as its explicit environment: nothing here calls setenv.
bool mark_children() {
  const std::string own = std::to_string(platform::current_process_id());
  const std::optional<std::string> found = platform::env::get(kStartedByJuvoVariable);
  platform::env::set(kStartedByJuvoVariable, own);
  return found.has_value() && *found != own;
}

int report_outcome(const Status& outcome) {
  if (outcome) return 0;
  std::fputs(format_error_report(outcome.error()).c_str(), stderr);
  return 1;
}

}  // namespace

void install_panic_hook() { std::set_terminate(on_program_fault); }

std::string format_error_report(const Error& error) {
  // Outermost first: the context lines, then the error's own message.
  std::vector<std::string> chain = error.contexts();
  chain.push_back(error.message());
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 2) {
    out += "\nCaused by:\n    " + chain[1] + "\n";
  } else if (chain.size() > 2) {
    out += "\nCaused by:\n";
    for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, chain[i]);
  }
  return out;
}

Status exec_desktop_program(int argc, const char* const* argv) {
  auto self = platform::current_executable_path();
  if (!self) return fail(std::move(self.error()).context("cannot find juvo-desktop"));
  const std::filesystem::path program = self->parent_path() / kDesktopProgram;
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back(kDesktopProgram);
  auto replaced = platform::replace_process_image(program.string(), args);
  if (!replaced)
    return fail(std::move(replaced.error()).context(fmt::format("cannot run {}", program.string())));
  return {};
}

int run_process(int argc, const char* const* argv, GuiEntry gui_entry) {
  // A write to a vanished reader is an error to handle, never the end of
  // the process.
  platform::ignore_broken_pipe_signal();
  // The signal of the leases file writes take only tells juvo to let go.
  platform::quiet_lease_signal();
  if (sandbox::is_sandbox_worker_start()) return sandbox::run_sandbox_worker_main();

  // The commands the tools start end with juvo, however it ends.
  platform::end_children_with_process();
  // However juvo ends, the terminal goes back to the user's shell as found.
  platform::restore_terminal_when_process_ends(stdin);
  install_panic_hook();
  // Nothing is logged until the logging set-up installs its pipeline.
  log::disable_output();
  const bool started_by_juvo = mark_children();
  Cli cli = parse_cli(argc, argv);
  // A question asked from a process juvo started may come from a task of
  // the very daemon it would ask, which waits for that process to end: it
  // is answered here, without a daemon.
  if (started_by_juvo && cli.question) cli.no_daemon = true;

  if ((cli.gui_floating || cli.gui) && gui_entry == nullptr) {
    return report_outcome(exec_desktop_program(argc, argv));
  }
  if (cli.gui_floating || cli.gui) {
    const bool floating = cli.gui_floating;
    config::Config config = init_logging(cli);
    log::info(kGuiTarget, "{}",
              floating ? "🖥️ 启动浮窗模式（CLI + 浮窗）"
                       : "🖥️ 启动GUI模式（主窗口 + 浮窗）");
    return report_outcome(gui_entry(cli, std::move(config), floating));
  }

  Result<int> status = async_main(std::move(cli));
  http::finish_background_preparation();
  if (!status) return report_outcome(fail(std::move(status).error()));
  return *status;
}

}  // namespace torvik::console
