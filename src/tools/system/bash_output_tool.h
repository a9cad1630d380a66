#pragma once

// The tools that read and end background shell sessions: `bash_output`
// returns what a session has written so far with its status and counts
// (optionally only new lines, the last lines or lines matching a regular
// expression); `kill_bash` kills a session's process group and removes the
// session. Both find sessions by the id the shell tool returned.
//
// Thread-safe: the tools keep no state; sessions live in the background
// session registry.

#include <memory>
#include <string>

#include "tools/tool.h"

namespace torvik::tools::system {

class BashOutputTool : public Tool {
 public:
  BashOutputTool();

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "bash_output"; }
  std::string description() const override {
    return "Retrieve output from a running or completed background shell";
  }
  json::Json parameters() const override { return parameters_; }
  // Succeeds when params["bash_id"] is a string.
  Status validate_params(const json::Json& params) const override;

 private:
  json::Json parameters_;
};

class KillBashTool : public Tool {
 public:
  KillBashTool();

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override { return "kill_bash"; }
  std::string description() const override { return "Kill a running background shell by its ID"; }
  json::Json parameters() const override { return parameters_; }
  // "Kill background shell " + shell_id when shell_id is a string.
  std::optional<std::string> confirmation_prompt(const json::Json& params) const override;
  // Succeeds when params["shell_id"] is a string.
  Status validate_params(const json::Json& params) const override;

 private:
  json::Json parameters_;
};

std::shared_ptr<BashOutputTool> create_bash_output_tool();
std::shared_ptr<KillBashTool> create_kill_bash_tool();

}  // namespace torvik::tools::system
