#pragma once

// Runs console_probe (a child process with its own HOME) and collects what
// it printed and how it ended.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/temp_home.h"

namespace torvik::testing {

struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Writes a config.toml with a usable key into the base folder under `home`.
inline std::filesystem::path base_folder(const std::filesystem::path& home) {
  return home / "AppData" / "Local" / "juvo";
}
inline void write_usable_config(const std::filesystem::path& home,
                                const std::string& base_url = "http://127.0.0.1:9/v1") {
  write_file(base_folder(home) / "config.toml",
             "api_key = \"sk-probe-key\"\nbase_url = \"" + base_url + "\"\nmodel_name = \"probe-model\"\n");
}

// `extra_env` entries replace the current environment map's (an empty
// value with a leading '!' in the name removes the variable).
inline ProbeRun run_probe(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& extra_env = {},
                          const std::filesystem::path& cwd = std::filesystem::current_path()) {
  std::map<std::string, std::string> env = platform::env::snapshot();
  for (const auto& [name, value] : extra_env) {
    if (name.starts_with("!")) {
      env.erase(name.substr(1));
    } else {
      env[name] = value;
    }
  }
  platform::SpawnOptions options;
  options.program = CONSOLE_PROBE;
  options.args = args;
  options.cwd = cwd;
  options.environment.emplace();
  for (const auto& [name, value] : env) options.environment->push_back(name + "=" + value);
  options.stdin_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value());
  ProbeRun run;
  if (!child) return run;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  std::thread err_reader([&] { (void)err->read_to_end(run.err); });
  (void)out->read_to_end(run.out);
  err_reader.join();
  auto waited = child->wait(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (waited && waited->kind == platform::WaitResult::Kind::Exited)
    run.status = waited->status.code_or_minus_one();
  return run;
}

}  // namespace torvik::testing
