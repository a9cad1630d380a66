#pragma once

// The `shell` tool: runs one command line captured (waits, then reports the
// output), streamed (shows every line while the command runs) or in the
// background (answers at once with a session id for bash_output and
// kill_bash). Foreground answers carry the output or a fixed success text,
// the exit code and a block of JSON facts with a guide to their special
// values.
//
// The security layers judge the command before the tool runs; the tool
// itself only refuses wait-mode process starts under PowerShell and cmd.
// Thread-safe: the tool keeps no state between calls; several calls may run
// at once and meet only in the background session registry.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tools/tool.h"

namespace torvik::tools::system {

// Introduces the JSON facts in every foreground result.
inline constexpr std::string_view kFactsHeader =
    "[以下字段可辅助判断命令执行结果，_judgment_guide 解释特殊值含义]\n";

class ShellTool : public Tool {
 public:
  // `working_dir` is the default directory of commands and the base of
  // relative `cwd` values.
  explicit ShellTool(std::filesystem::path working_dir);

  // Runs one call. A foreground command is killed with its process group
  // when the context's stop token is requested (checked every 50 ms) and the
  // call fails with "命令被用户中断" (Aborted); its time-out kills it the same
  // way (Timeout). A background command outlives the call: the token is
  // checked only before it starts.
  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;

  std::string name() const override { return "shell"; }
  std::string description() const override { return description_; }
  json::Json parameters() const override { return parameters_; }
  // Succeeds when params["command"] is a string.
  Status validate_params(const json::Json& params) const override;

  const std::filesystem::path& working_dir() const { return working_dir_; }

 private:
  std::string description_;
  std::filesystem::path working_dir_;
  json::Json parameters_;
};

std::shared_ptr<ShellTool> create_shell_tool(std::filesystem::path working_dir);

}  // namespace torvik::tools::system
