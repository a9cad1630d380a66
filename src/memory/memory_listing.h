#pragma once

// The memory view of the window app: list the memories of a working folder's
// scope and delete one on the user's request. Blocking; each call opens its
// own connection, so calls may run on any threads at once.

#include <cstdint>
#include <string_view>
#include <vector>

#include "memory/memory_store.h"
#include "utils/result.h"

namespace torvik::memory {

// Most memories a listing returns.
inline constexpr std::int64_t kMemoryListLimit = 600;

// The memories of `scope` (and of "global" when `include_global`), newest
// `updated_at` first, at most kMemoryListLimit; unreadable rows are left out.
// Does not mark anything as used.
Result<std::vector<MemoryRecord>> list_memory_records(std::string_view scope, bool include_global);

// Deletes memory `id` when it belongs to `scope` or to "global", together with
// its embedding, in one transaction. True when the memory was deleted, false
// when no such memory exists in those scopes (then nothing at all changes).
// Fails with "id 非法" for an id below 1, without opening the database.
Result<bool> delete_memory_record(std::string_view scope, std::int64_t id);

}  // namespace torvik::memory
