#pragma once

// Custom agents defined by Markdown files: a YAML front matter block with the
// agent's settings, then the body that becomes its system prompt. The
// built-in "default-agent" is compiled into the program; users add or
// replace definitions with "*.md" files in <base>/custom_agents.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skills/embedded_files.h"
#include "utils/result.h"

namespace torvik::agents {

struct CustomAgentConfig {
  std::string name;
  std::string description;
  std::string system_prompt;  // the trimmed body
  std::vector<std::string> suitable_for;
  // Absent when the key is missing or null; an empty list offers no tool.
  std::optional<std::vector<std::string>> tools;
  std::uint32_t max_iterations = 30;
  float confidence_threshold = 0.8F;
  bool enabled = true;
  bool stream_enabled = false;
  bool use_native_function_calling = false;
  bool operator==(const CustomAgentConfig&) const = default;
};

// Reads one definition file. Errors (InvalidArgument): "文件格式错误：缺少YAML
// Front Matter" and "YAML解析失败: <reason>" (a missing name or description,
// a key given twice, a value of the wrong type).
Result<CustomAgentConfig> parse_agent_markdown(std::string_view text);

// The built-in definition files (generated at build time from
// src/agents/embedded); "default-agent.md" among them.
std::span<const skills::EmbeddedFile> embedded_agent_files();

// The built-in "default-agent" text.
std::string_view builtin_default_agent_markdown();

// The built-in definition (when it parses) followed by the user's files in
// `folder` in listing order; a user file replaces an earlier definition of
// the same name in place. Never fails: problems are logged and the
// definition concerned is left out.
std::vector<CustomAgentConfig> load_agent_definitions(const std::optional<std::filesystem::path>& folder);
// The same with <base>/custom_agents.
std::vector<CustomAgentConfig> load_agent_definitions();

}  // namespace torvik::agents
