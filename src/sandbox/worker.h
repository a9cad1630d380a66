#pragma once

// The sandbox worker: the program itself started by the sandbox manager with
// TORVIK_SANDBOX_WORKER=1. It reads Call requests from its standard input,
// creates and runs the named tool, and answers on its standard output, one
// JSON line per response; everything a tool shows the user travels to the
// parent as Event lines. Nothing else may write to standard output, so the
// worker's log lines go to standard error.

#include <filesystem>
#include <memory>
#include <string_view>

#include "tools/tool.h"
#include "utils/result.h"

namespace torvik::sandbox {

// True when TORVIK_SANDBOX_WORKER is exactly "1": the process must run as a
// worker (the process entry's first test).
bool is_sandbox_worker_start();

// The variable that tells a worker the descriptor of its open of the
// writers' lock file (platform::use_writers_lock_file).
inline constexpr std::string_view kWritersLockVariable = "TORVIK_SANDBOX_WRITERS_LOCK_FD";

// True when TORVIK_SANDBOX_IN_WORKER is exactly "1": this process is a
// worker, so tool calls are never routed to another worker.
bool is_in_sandbox_worker();

// A new instance of the tool `name` for a worker whose tools start in
// `working_dir`. A name without a worker constructor fails with
// "工具 '<name>' 未在沙箱工厂中注册".
Result<std::shared_ptr<tools::Tool>> create_worker_tool(std::string_view name,
                                                        const std::filesystem::path& working_dir);

// Serves requests until standard input ends (success) or cannot be read (a
// line that is not UTF-8 included). Fails also when the working directory
// cannot be read at the start, or when the programs its tools start cannot
// be shut off Unix sockets (platform::refuse_unix_sockets_in_started_programs).
// Installs the worker's display renderer.
// Responses still queued when input ends are written before it returns.
Status run_sandbox_worker();

// The process entry's worker branch: sends log lines to standard error,
// runs run_sandbox_worker and returns the process exit status (0 on
// success; 1 after printing "Error: " and the error on standard error).
int run_sandbox_worker_main();

}  // namespace torvik::sandbox
