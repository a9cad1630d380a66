#pragma once

// windows-explorer: opens the file manager on a folder (the folder holding
// it, for a file), or shows one file selected in its folder. Paths may name
// folder variables in three notations (%NAME%, ${NAME}, $NAME), expanded
// from the process environment before the file system is touched; only the
// platform's path variables are expanded (any other reference, which might
// name a secret, is written back as it stands).
//
// Linux: the file manager's D-Bus interface; when no file manager answers,
// folders are opened with xdg-open (started detached, given the folder's
// file:// URI).
//
// The tool has no state; calls may overlap.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace torvik::tools::windows {

// The value of a variable, or nullopt when it is unset.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Three passes (%NAME%, then ${NAME}, then $NAME with a name of letters,
// digits and "_" not starting with a digit), each over the previous pass's
// output, matches replaced left to right: a path variable with a value that
// is valid UTF-8 is replaced by it, any other match is written back
// unchanged.
std::string expand_path_variables(std::string_view path, const VariableLookup& lookup);

// The same with the process environment map.
std::string expand_path_variables(std::string_view path);

// "file://" and the absolute path, each byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(std::string_view absolute_path);

// The parameter check: "缺少必需参数: action", "action为<action>时需要path参数",
// "不支持的action: <action>" (InvalidArgument).
Status validate_explorer_params(const json::Json& params);

class WindowsExplorerTool final : public Tool {
 public:
  struct Options {
    // The program that opens a URI when no file manager answers.
    std::string fallback_program = "xdg-open";
  };

  WindowsExplorerTool() = default;
  explicit WindowsExplorerTool(Options options) : options_(std::move(options)) {}

  Result<ToolResult> execute(const json::Json& params, const ToolCallContext& context) const override;
  std::string name() const override;
  std::string description() const override;
  json::Json parameters() const override;
  Status validate_params(const json::Json& params) const override;

 private:
  ToolResult open(const std::string& path) const;
  ToolResult select_file(const std::string& path) const;

  Options options_;
};

}  // namespace torvik::tools::windows
