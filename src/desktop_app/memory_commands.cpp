#include "desktop_app/memory_commands.h"

#include "memory/memory_listing.h"
#include "tools/tool_registry.h"

namespace torvik::desktop_app {
namespace {

// The scope key of the folder the application's tools work in.
std::string workspace_scope(const console::AgentApp& app) {
  return memory::normalize_scope_path(app.tool_registry->working_directory());
}

}  // namespace

json::OrderedJson to_json(const memory::MemoryRecord& record) {
  json::OrderedJson out;
  out["id"] = record.id;
  out["scope"] = record.scope;
  out["kind"] = record.kind;
  out["key"] = record.mkey;
  out["value"] = record.value;
  out["tags"] = record.tags;
  out["created_at"] = record.created_at;
  out["updated_at"] = record.updated_at;
  return out;
}

Result<std::vector<memory::MemoryRecord>> get_memories(const console::AgentApp& app,
                                                       std::optional<bool> include_global) {
  return memory::list_memory_records(workspace_scope(app), include_global.value_or(true));
}

Result<bool> delete_memory(const console::AgentApp& app, std::int64_t memory_id) {
  return memory::delete_memory_record(workspace_scope(app), memory_id);
}

}  // namespace torvik::desktop_app
