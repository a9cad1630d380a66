#pragma once

// The system prompts of the agent kinds and custom agents: the base prompt,
// the compact prompt of the built-in kinds in its element and coordinate
// variants, the JSON reply-format text, the sandbox and application-limit
// sections, and the run parameters with the four standard hooks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/run_records.h"
#include "config/config.h"
#include "llm/chat_client.h"
#include "llm/tools_prompt.h"
#include "tools/tool_registry.h"

namespace torvik::agents {

// The local time as "%Y年%m月%d日 %H:%M:%S".
std::string prompt_time_text();

// The base prompt: the time, the capability text, the tool guide and the
// general method notes. Filter and registry are left absent, extra empty and
// the output-format flag false.
llm::SystemPromptBuilder build_base_prompt();

// The compact prompt of the built-in kinds ("\r\n" line ends): the time, the
// variant's head, one compact JSON line per registered tool, the "mcp__"
// names among `tool_names` and the variant's tail. `coordinate_variant`
// selects the text for a multimodal model that clicks by coordinates.
std::string build_compact_system_prompt(const std::vector<std::string>& tool_names,
                                        const tools::ToolRegistry& registry, bool coordinate_variant);

// The fixed text describing the two JSON reply forms, appended after the
// compact prompt.
std::string_view react_json_format_text();

// The section describing the sandbox policy of a session, read from the
// policy file at `policies_path`; empty when the session has no policy or it
// cannot be found (a load failure is logged at warn).
std::string build_sandbox_prompt_section(std::optional<std::string_view> session_id,
                                         const std::filesystem::path& policies_path);
// The same with the configured policy file.
std::string build_sandbox_prompt_section(std::optional<std::string_view> session_id);

// The application-limit section for the given window lists: the whitelist
// section when the whitelist is enabled and names a process, else the
// blacklist section when the blacklist is, else empty.
std::string app_limit_prompt_section(const config::WindowWhitelistConfig& whitelist,
                                     const config::WindowBlacklistConfig& blacklist);
// The same with the lists of the loaded configuration; empty (logged at
// warn) when it cannot be loaded.
std::string build_app_limit_prompt_section();

// The run parameters of an agent: the given prompt, rules, client, registry,
// limit and parser with the four standard hooks built from the configuration
// (window lists, collaboration). `stream` is `want_stream` unless token
// debugging is on. The multimodal model is the client's.
ReactRunParams build_react_params(std::shared_ptr<const llm::ChatClient> llm_client,
                                  std::shared_ptr<tools::ToolRegistry> tool_registry,
                                  std::uint32_t max_iterations, std::string system_prompt,
                                  std::optional<std::string> response_rules,
                                  std::shared_ptr<const ReplyParser> response_parser, bool want_stream);

}  // namespace torvik::agents
