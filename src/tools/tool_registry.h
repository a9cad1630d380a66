#pragma once

// ToolRegistry: the table of tools an assembled application offers to its
// agents, by name, in registration order.
//
// Thread safety: the assembling code fills the registry before sharing it;
// afterwards it is only read, from any number of threads at once, and needs
// no lock. Registering while others read is not allowed.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/tool.h"

namespace torvik::llm {
class RealLLMChatClient;
}  // namespace torvik::llm

namespace torvik::tools {

class ToolRegistry {
 public:
  // The shared LLM client, held without depending on the LLM library; the
  // web-fetch tool receives it for page analysis. Null when there is none.
  using LlmClientHandle = std::shared_ptr<llm::RealLLMChatClient>;

  using Entry = std::pair<std::string, std::shared_ptr<Tool>>;

  // An empty registry. `working_directory` is what the file, search and shell
  // tools resolve relative paths against (each gets its own copy).
  explicit ToolRegistry(std::filesystem::path working_directory, LlmClientHandle llm_client = nullptr);

  // Registers `tool` (not null) under `name`. A new name goes to the end of
  // the order; a name already present keeps its position and its tool is
  // replaced. Returns the replaced tool, or null.
  std::shared_ptr<Tool> register_tool(std::string name, std::shared_ptr<Tool> tool);

  // The tool registered under exactly `name` (case-sensitive), or null.
  std::shared_ptr<Tool> get(std::string_view name) const;

  // All (name, tool) pairs in registration order.
  const std::vector<Entry>& tools() const { return entries_; }

  // The registered names in registration order.
  std::vector<std::string> names() const;

  // The number of registered tools.
  std::size_t len() const { return entries_.size(); }

  const std::filesystem::path& working_directory() const { return working_directory_; }
  const LlmClientHandle& llm_client() const { return llm_client_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;  // name -> position
  std::filesystem::path working_directory_;
  LlmClientHandle llm_client_;
};

}  // namespace torvik::tools
