#pragma once

// juvo's interactive console on a pseudo terminal, for the tests that drive
// it as a user at a terminal would.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/console_child.h"
#include "console/juvo_process.h"

namespace torvik::testing {

// Starts the console of `juvo` on a pseudo terminal (TERM=xterm, no
// DISPLAY, so keys come from the terminal alone) in its working folder.
inline std::unique_ptr<ConsoleChild> start_terminal_console(const JuvoHome& juvo) {
  ChildEnvironment env(juvo.environment({"TERM=xterm"}));
  env.unset("DISPLAY");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(juvo.work());
  auto console = std::make_unique<ConsoleChild>(ConsoleChild::Stdio::Terminal, juvo_binary().string(),
                                                std::vector<std::string>{});
  std::filesystem::current_path(cwd);
  return console;
}

}  // namespace torvik::testing
