// console_driver: assembles the application from the configuration under
// $HOME (as juvo does) and runs one console on the standard streams, for the
// console tests. Usage: console_driver interactive|interactive-plain|plain
//   interactive        the interactive console with its default settings
//   interactive-plain  the same without colours, with the response time
//   plain              the plain console loop
// Log lines go to standard error. Exit status 0 when the console returned
// success, 1 otherwise.

#include <cstdio>
#include <memory>
#include <string_view>

#include "config/loader.h"
#include "config/paths.h"
#include "console/app_builder.h"
#include "console/cli.h"
#include "console/interactive_console.h"
#include "console/plain_console.h"
#include "console/task_executor.h"
#include "display/console_lines.h"
#include "utils/log.h"

int main(int argc, char** argv) {
  using namespace torvik;
  const std::string_view mode = argc > 1 ? argv[1] : "interactive";
  log::use_standard_error();
  auto config = config::load_llm_config(true);
  if (!config) {
    std::fprintf(stderr, "config: %s\n", config.error().to_string().c_str());
    return 1;
  }
  auto app = console::build_app(console::Cli{}, *config);
  if (!app) {
    std::fprintf(stderr, "build_app: %s\n", app.error().to_string().c_str());
    return 1;
  }
  Status result;
  if (mode == "plain") {
    result = console::run_plain_console_loop(*app);
  } else {
    auto settings = display::interactive_console_settings(config::user_base_dir());
    if (mode == "interactive-plain") {
      settings.use_colors = false;
      settings.show_response_time = true;
    }
    result = console::run_enhanced_interactive(settings, std::make_shared<const console::TaskExecutor>(*app));
  }
  if (!result) {
    std::fprintf(stderr, "console: %s\n", result.error().to_string().c_str());
    return 1;
  }
  return 0;
}
