#include "console/async_main.h"

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "console/daemon.h"
#include "console/logging.h"
#include "console/mode_dispatch.h"
#include "console/startup_errors.h"
#include "global_state/token_ledger.h"
#include "mcp_package/manager.h"
#include "sandbox/sandbox_command.h"

namespace torvik::console {

namespace {

// Makes `folder` (--cwd) the working folder of everything that follows: the
// question, the consoles, the configuration read from it and the debug
// token report. "." changes nothing.
Result<std::filesystem::path> enter_working_folder(const std::string& folder) {
  if (folder == ".") return std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::current_path(folder, ec);
  if (ec)
    return fail(Error::from_errno(ec.value(), fmt::format("无法进入工作目录 {}: {}", folder, ec.message())));
  std::filesystem::path entered = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : entered;
}

}  // namespace

Result<int> async_main(Cli cli) {
  JUVO_ASSIGN_OR_RETURN(const std::filesystem::path cwd, enter_working_folder(cli.cwd));
  if (!cli.command && cli.question && !cli.no_daemon) {
    // A question from a folder this process cannot name (removed, or too
    // long a path to send) would run in the daemon's folder: it is answered
    // here, without a daemon, as with --no-daemon.
    if (!daemon_client_folder()) {
      cli.no_daemon = true;
    } else if (auto status = send_question_to_daemon(*cli.question)) {
      // A running daemon of this folder answered: nothing of this process
      // is set up. One that declined (none, another folder's, one ending)
      // leaves the question to the dispatch.
      return *status;
    } else if (status.error() == DaemonDeclined::Unresponsive || status.error() == DaemonDeclined::OtherBuild) {
      // A daemon that does not take questions, or one of another build,
      // holds the lock: this one is answered here, as with --no-daemon.
      cli.no_daemon = true;
    }
  }
  const config::Config config = init_logging(cli);

  if (!cli.command) {
    Result<int> dispatched = dispatch_mode(cli, config);
    if (!dispatched) {
      global_state::write_debug_token_report(cwd);
      report_init_error(std::move(dispatched).error());
    }
    log_goodbye("应用正常退出");
    global_state::write_debug_token_report(cwd);
    return *dispatched;
  }
  if (const auto* mcp = std::get_if<Mcp>(&*cli.command)) {
    JUVO_TRY(mcp_package::handle_mcp_command(mcp->action));
    return 0;
  }
  JUVO_TRY(sandbox::run_sandbox_command(std::get<Sandbox>(*cli.command).action));
  return 0;
}

}  // namespace torvik::console
