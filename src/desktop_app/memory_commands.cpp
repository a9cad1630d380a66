#include "desktop_app/memory_commands.h"

#include "desktop_app/app_parts.h"
#include "desktop_app/command_bodies.h"
#include "memory/memory_listing.h"
#include "tools/tool_registry.h"

namespace torvik::desktop_app {
namespace {

// The scope key of the folder the application's tools work in.
Result<std::string> workspace_scope(const console::AgentApp& app) {
  JUVO_ASSIGN_OR_RETURN(const tools::ToolRegistry* registry, tool_registry_of(app));
  return memory::normalize_scope_path(registry->working_directory());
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
  JUVO_ASSIGN_OR_RETURN(const std::string scope, workspace_scope(app));
  return memory::list_memory_records(scope, include_global.value_or(true));
}

Result<bool> delete_memory(const console::AgentApp& app, std::int64_t memory_id) {
  JUVO_ASSIGN_OR_RETURN(const std::string scope, workspace_scope(app));
  return memory::delete_memory_record(scope, memory_id);
}

namespace commands {

CommandAnswer get_memories(CommandContext& ctx, const CommandArgs& args) {
  JUVO_ASSIGN_OR_RETURN(const auto records,
                        desktop_app::get_memories(*ctx.app, args.opt_bool("includeGlobal")));
  json::OrderedJson out = json::OrderedJson::array();
  for (const memory::MemoryRecord& record : records) out.push_back(to_json(record));
  return out;
}

CommandAnswer delete_memory(CommandContext& ctx, const CommandArgs& args) {
  JUVO_ASSIGN_OR_RETURN(const bool deleted, desktop_app::delete_memory(*ctx.app, args.int64("memoryId")));
  return deleted;
}

}  // namespace commands

}  // namespace torvik::desktop_app
