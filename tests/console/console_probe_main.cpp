// console_probe: runs the console front end's start-up steps in a process of
// their own, for the tests whose subject is process-wide (the log pipeline,
// the process's end).
//
//   console_probe <mode> [juvo arguments...]
//
// Modes:
//   log      init_logging, then one line per level under "juvo::probe", one
//            info line under "curl" and one under "libedit", and a debug
//            line under "torvik::config::probe"; then prints
//            "EFFECTIVE=<TORVIK_EFFECTIVE_LOG_TARGET>" on standard error
//   report   init_logging, then the four log functions of the start-up
//            error reporter (warn_on_error once with an error, once
//            without), then report_init_error with an error of two causes

#include <cstdio>
#include <string>
#include <vector>

#include "console/cli.h"
#include "console/logging.h"
#include "console/startup_errors.h"
#include "platform/environment.h"
#include "utils/log.h"

using namespace torvik;

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  std::vector<const char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  console::Cli cli = console::parse_cli(static_cast<int>(args.size()), args.data());
  config::Config config = console::init_logging(cli);
  (void)config;

  if (mode == "log") {
    log::trace("juvo::probe", "probe trace");
    log::debug("juvo::probe", "probe debug");
    log::info("juvo::probe", "probe info");
    log::warn("juvo::probe", "probe warn");
    log::error("juvo::probe", "probe error");
    log::info("curl", "probe http chatter");
    log::info("libedit", "probe line editor");
    log::debug("torvik::config::probe", "probe config debug");
    std::fprintf(stderr, "EFFECTIVE=%s\n",
                 platform::env::get(console::kEffectiveLogTargetVariable).value_or("<unset>").c_str());
    log::flush();
    return 0;
  }
  if (mode == "report") {
    console::log_success("probe success");
    console::log_warning("probe warning");
    console::log_goodbye("probe goodbye");
    console::warn_on_error(fail("probe failure"), "probe context");
    console::warn_on_error(Status{}, "probe nothing");
    Error error("innermost cause");
    error.context("middle cause");
    error.context("outer cause");
    console::report_init_error(std::move(error));
  }
  return 64;
}
