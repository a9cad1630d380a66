#pragma once

// ToolRegistry: the table of tools an assembled application offers to its
// agents, by name, in registration order.
//
// Thread safety: the assembling code fills the registry before sharing it;
// afterwards it is only read, from any number of threads at once, and needs
// no lock. Registering while others read is not allowed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/tool.h"
#include "utils/result.h"

namespace torvik::tools {

// Asks a model about a fetched page: `system_prompt` and `user_prompt` are
// the two messages of one chat call; the answer is the reply's text ("" when
// the reply has none). Blocking; ends early with an error when `stop` is
// requested. Callable from several threads at once. The web_fetch tool
// receives it; an empty function means there is no model.
using PageAnalysis = std::function<Result<std::string>(
    const std::string& system_prompt, const std::string& user_prompt, const std::stop_token& stop)>;

class ToolRegistry {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Tool>>;

  // An empty registry. `working_directory` is what the file, search and shell
  // tools resolve relative paths against (each gets its own copy).
  // `page_analysis` (may be empty) is handed to the web_fetch tool.
  explicit ToolRegistry(std::filesystem::path working_directory, PageAnalysis page_analysis = {});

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
  const PageAnalysis& page_analysis() const { return page_analysis_; }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;  // name -> position
  std::filesystem::path working_directory_;
  PageAnalysis page_analysis_;
};

}  // namespace torvik::tools
