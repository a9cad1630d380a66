#include "memory/memory_search.h"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "memory/embedding_cache.h"
#include "utils/log.h"
#include "utils/text.h"

namespace torvik::memory {
namespace {

constexpr std::string_view kBlockHeader = "\n\n【记忆】\n";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::vector<std::int64_t> ids_of(std::span<const MemoryHit> hits) {
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.record.id);
  return ids;
}

// The line of one hit in the injected block, line feed included.
std::string block_line(const MemoryRecord& record) {
  std::string line = fmt::format("- [{}:{}] {}", record.kind, record.mkey, record.value);
  if (!record.tags.empty()) line += fmt::format(" (tags: {})", join(record.tags, ","));
  line += '\n';
  return line;
}

// The text the backfill embeds for a memory.
std::string embedding_text(const MemoryRecord& record) {
  std::string text = fmt::format("[{}:{}] {}", record.kind, record.mkey, record.value);
  if (!record.tags.empty()) text += "\nTags: " + join(record.tags, ",");
  return text;
}

enum class CharClass { Word, Ideograph, Separator };

CharClass classify(std::optional<char32_t> cp) {
  if (!cp) return CharClass::Separator;
  const char32_t c = *cp;
  if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_') {
    return CharClass::Word;
  }
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) return CharClass::Ideograph;
  return CharClass::Separator;
}

// Runs `f`, turning an escaping exception into a failure (the search falls
// back to text in that case, as for any other failure).
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// ---- searches ----

Result<std::vector<MemoryHit>> search_memories_by_embedding(std::string_view model, std::string_view scope,
                                                            std::span<const float> query, std::size_t top_k,
                                                            bool include_global) {
  return EmbeddingCache::shared().search(model, scope, query, top_k, include_global);
}

std::vector<std::string> split_search_terms(std::string_view request) {
  std::vector<std::string> terms;
  std::string current;
  CharClass current_class = CharClass::Separator;
  std::size_t pos = 0;
  const auto finish = [&] {
    if (!current.empty()) terms.push_back(std::move(current));
    current.clear();
  };
  while (pos < request.size() && terms.size() < kMaxSearchTerms) {
    const std::size_t start = pos;
    const CharClass cls = classify(text::next_code_point(request, pos));
    if (cls != current_class) finish();
    current_class = cls;
    if (cls != CharClass::Separator) current.append(request.substr(start, pos - start));
  }
  finish();
  if (terms.size() > kMaxSearchTerms) terms.resize(kMaxSearchTerms);
  return terms;
}

Result<std::vector<MemoryHit>> search_memories_by_text(std::string_view scope, std::string_view request,
                                                       std::size_t top_k, bool include_global) {
  const std::vector<std::string> terms = split_search_terms(request);
  const std::size_t query_len = text::count_code_points(request);
  if (terms.empty()) {
    log::debug(kLogTarget, "memory search skipped (empty query) scope={} query_len={}", scope, query_len);
    return std::vector<MemoryHit>{};
  }
  log::debug(kLogTarget, "memory search start scope={} query_len={} tokens={} top_k={} include_global={}",
             scope, query_len, join(terms, "|"), top_k, include_global);

  JUVO_ASSIGN_OR_RETURN(auto connection, open_memory_db());

  // ?1 is the scope; each term adds three LIKE patterns; the limit comes last.
  std::string conditions;
  std::vector<std::string> patterns;
  int k = 1;
  for (const auto& term : terms) {
    if (!conditions.empty()) conditions += " OR ";
    conditions += fmt::format("(mkey LIKE ?{} OR value LIKE ?{} OR tags LIKE ?{})", k + 1, k + 2, k + 3);
    for (int i = 0; i < 3; ++i) patterns.push_back("%" + term + "%");
    k += 3;
  }
  const int limit_index = k + 1;
  const std::int64_t limit = top_k == 0 ? 1 : static_cast<std::int64_t>(std::min(top_k, kTextSearchRowCap));
  const std::string sql = fmt::format(
      "SELECT id, scope, kind, mkey, value, tags, created_at, updated_at\n"
      "FROM memories\n"
      "WHERE {} AND ({})\n"
      "ORDER BY updated_at DESC\n"
      "LIMIT ?{};",
      include_global ? "(scope=?1 OR scope='global')" : "scope=?1", conditions, limit_index);

  std::vector<MemoryHit> hits;
  {
    JUVO_ASSIGN_OR_RETURN(auto stmt, connection.prepare(sql));
    Status st = stmt.bind_text(1, scope);
    for (std::size_t i = 0; st && i < patterns.size(); ++i)
      st = stmt.bind_text(static_cast<int>(i + 2), patterns[i]);
    if (st) st = stmt.bind_int64(limit_index, limit);
    if (!st) return std::unexpected(std::move(st.error()));
    JUVO_ASSIGN_OR_RETURN(auto records, read_memory_records(stmt));
    for (auto& record : records) hits.push_back({std::move(record), std::nullopt});
  }
  touch_hits_or_warn(connection, hits);

  if (hits.empty()) {
    log::debug(kLogTarget, "memory search done (0 hits) scope={}", scope);
  } else {
    std::vector<std::string> preview;
    for (std::size_t i = 0; i < hits.size() && i < 3; ++i) {
      const auto& r = hits[i].record;
      preview.push_back(fmt::format("{}:{}#{}", r.kind, r.mkey, r.id));
    }
    log::debug(kLogTarget, "memory search done scope={} hits={} preview={}", scope, hits.size(),
               join(preview, ","));
  }
  return hits;
}

// ---- block ----

std::string format_memory_block(std::span<const MemoryHit> hits, std::size_t max_chars) {
  std::string block(kBlockHeader);
  std::size_t block_chars = text::count_code_points(block);
  std::size_t included = 0;
  for (const auto& hit : hits) {
    std::string line = block_line(hit.record);
    const std::size_t line_chars = text::count_code_points(line);
    if (block_chars + line_chars > max_chars) {
      log::debug(kLogTarget, "memory injection truncated by max_chars max_chars={} included={} total={}",
                 max_chars, included, hits.size());
      break;
    }
    block += line;
    block_chars += line_chars;
    ++included;
  }
  return block;
}

// ---- backfill ----

void backfill_memory_embeddings(std::span<const MemoryHit> hits, const std::string& model,
                                const EmbedFunction& embed, std::stop_token stop) {
  if (!embed) return;
  const std::vector<std::int64_t> ids = ids_of(hits);
  auto missing_list = guarded([&] { return find_unembedded_memory_ids(model, ids); });
  if (!missing_list || missing_list->empty()) return;
  const std::unordered_set<std::int64_t> missing(missing_list->begin(), missing_list->end());

  std::size_t written = 0;
  for (const auto& hit : hits) {
    if (written >= kBackfillMaxWrites || stop.stop_requested()) return;
    if (!missing.contains(hit.record.id)) continue;
    auto vector = guarded([&] { return embed(model, embedding_text(hit.record)); });
    if (!vector) continue;
    (void)guarded([&] { return upsert_memory_embedding(hit.record.id, model, *vector); });
    ++written;
  }
}

BackfillRunner::BackfillRunner() : worker_([this](std::stop_token stop) { run(stop); }) {}

BackfillRunner::~BackfillRunner() { stop(); }

BackfillRunner& BackfillRunner::shared() {
  static BackfillRunner runner;
  return runner;
}

void BackfillRunner::start(std::vector<MemoryHit> hits, std::string model, EmbedFunction embed) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    queue_.push_back({std::move(hits), std::move(model), std::move(embed)});
  }
  changed_.notify_all();
}

void BackfillRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || (queue_.empty() && !busy_); });
}

void BackfillRunner::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  worker_.request_stop();
  changed_.notify_all();
  std::lock_guard join_lock(join_mutex_);
  if (worker_.joinable()) worker_.join();
}

void BackfillRunner::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    backfill_memory_embeddings(job.hits, job.model, job.embed, stop);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  changed_.notify_all();
}

// ---- injection ----

Result<std::optional<std::string>> build_memory_injection(const std::filesystem::path& folder,
                                                          std::string_view request, std::size_t top_k,
                                                          bool include_global, const EmbedFunction& embed,
                                                          BackfillRunner& backfill) {
  const std::string scope = normalize_scope_path(folder);
  log::debug(kLogTarget, "memory injection build start scope={} user_query_len={} top_k={}", scope,
             text::count_code_points(request), top_k);

  std::vector<MemoryHit> hits;
  bool found_by_meaning = false;
  if (embed) {
    const std::string model(kEmbeddingModel);
    auto vector = guarded([&] { return embed(model, std::string(request)); });
    if (vector) {
      const NormalizedEmbedding query = normalize_embedding(std::move(*vector));
      if (query.norm > 0.0) {
        auto found = guarded(
            [&] { return search_memories_by_embedding(model, scope, query.vector, top_k, include_global); });
        if (found && !found->empty()) {
          hits = std::move(*found);
          found_by_meaning = true;
        }
      }
    }
  }

  if (!found_by_meaning) {
    JUVO_ASSIGN_OR_RETURN(auto found, search_memories_by_text(scope, request, top_k, include_global));
    hits = std::move(found);
    if (!hits.empty() && embed) backfill.start(hits, std::string(kEmbeddingModel), embed);
  }

  std::optional<std::string> block;
  if (!hits.empty()) block = format_memory_block(hits, kMemoryBlockMaxChars);
  log::debug(kLogTarget, "memory injection build done scope={} hits={} injected={}", scope, hits.size(),
             block.has_value());
  return block;
}

}  // namespace torvik::memory
