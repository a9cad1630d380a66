#include "console/async_main.h"

#include <filesystem>
#include <string>

#include "console/daemon.h"
#include "console/logging.h"
#include "console/mode_dispatch.h"
#include "console/startup_errors.h"
#include "global_state/token_ledger.h"
#include "mcp_package/manager.h"
#include "sandbox/sandbox_command.h"

namespace torvik::console {

Result<int> async_main(Cli cli) {
  if (!cli.command && cli.question && !cli.no_daemon) {
    // A running daemon answers: nothing of this process is set up.
    if (std::optional<int> status = send_question_to_daemon(*cli.question)) return *status;
  }
  const std::filesystem::path cwd = cli.cwd;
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
