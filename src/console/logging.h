#pragma once

// The start-up step every mode passes through at most once per process
// (the sandbox worker and a question answered by a running daemon aside):
// refresh the environment, load config.toml, choose the log target, install
// the log pipeline (standard output, daily UTC files under <base>/logs, or
// both), publish the target in TORVIK_EFFECTIVE_LOG_TARGET, print the start
// banner, prune the temporary folder and apply --sandbox-policy and
// --debug-tokens.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "console/cli.h"
#include "utils/log.h"

namespace torvik::console {

inline constexpr std::string_view kEffectiveLogTargetVariable = "TORVIK_EFFECTIVE_LOG_TARGET";
// The log-filter variable: comma-separated directives "target=level" or a
// bare level ("debug", "torvik::config=trace,info").
inline constexpr std::string_view kLogFilterVariable = "JUVO_LOG";
inline constexpr std::string_view kBuildIdentifier = "dce59ec-2026-03-27";
inline constexpr std::string_view kLogFilePrefix = "juvo.log";
// Files directly in the temporary folder at least this old are deleted.
inline constexpr std::chrono::seconds kTempFileMaxAge{604800};
// Lines the file writer may hold before new ones are dropped.
inline constexpr std::size_t kLogQueueCapacity = 128000;
// The target the console's line editor logs under (silenced by every filter).
inline constexpr std::string_view kLineEditorLogTarget = "libedit";

// True when the configuration is loaded without its status lines: --gui,
// --gui-floating or a one-shot question.
bool logging_quiet(const Cli& cli);

// The target text "console", "file" or "both"; "file" without --log-target.
std::string_view effective_log_target(const Cli& cli);

// The filter from the value of the log-filter variable (nullopt: the
// variable is absent): with a value, its directives when every piece parses,
// else "info" alone, and in both cases the line editor switched off, with the
// target shown on every line; without one, "info" with the eight noisy
// library components switched off and no target shown.
struct LogFilterChoice {
  log::Filter filter;
  bool show_target = false;
};
LogFilterChoice choose_log_filter(const std::optional<std::string>& variable);

// <base>/logs, or the relative "logs" without a base directory.
std::filesystem::path log_folder();

// Creates `folder` with its parents (a failure prints the warning
// "警告: 创建临时目录失败 <path>: <error>" and prunes nothing), then deletes
// every regular file directly inside it whose modification time lies at
// least kTempFileMaxAge before `now` (not links, not folders, never
// recursively). Listing and deletion failures are ignored.
void prune_temp_folder(const std::filesystem::path& folder, std::filesystem::file_time_type now);

// The whole start-up step; returns the loaded configuration. When the
// configuration cannot be loaded it prints "❌ 环境初始化失败: <message>" and
// "提示: 请确保设置了有效的 API Key", waits for Enter and ends the process
// with status 1. A log file that cannot be opened is a program fault.
config::Config init_logging(const Cli& cli);

}  // namespace torvik::console
