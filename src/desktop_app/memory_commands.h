#pragma once

// The memories of the working folder and the global ones, as the settings
// page lists and deletes them. Blocking database work; any thread.

#include <cstdint>
#include <vector>

#include "console/app_builder.h"
#include "memory/memory_store.h"
#include "utils/json.h"
#include "utils/result.h"

namespace torvik::desktop_app {

json::OrderedJson to_json(const memory::MemoryRecord& record);

// The workspace's memories (and the global ones with `include_global`, which
// an absent value turns on), most recently updated first, at most 600.
Result<std::vector<memory::MemoryRecord>> get_memories(const console::AgentApp& app,
                                                       std::optional<bool> include_global);

// Deletes a memory of the workspace or a global one; false when none was
// deleted. "id 非法" for an id below 1.
Result<bool> delete_memory(const console::AgentApp& app, std::int64_t memory_id);

}  // namespace torvik::desktop_app
