#pragma once

// Finding the memories that concern a request and turning them into the
// "【记忆】" block an agent stores ahead of the user's message. The search looks
// by meaning first (the request's embedding against the stored vectors) and
// falls back to a plain LIKE text search; memories the text search found are
// then embedded in the background so later searches find them by meaning.
//
// All functions are blocking and may run on any number of threads at once.
// The embedding search keeps the stored vectors in memory between calls (see
// embedding_cache.h) and reads again what another connection changed in
// memory.db; the other functions keep no state between calls.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "memory/memory_store.h"
#include "utils/result.h"

namespace torvik::memory {

// Model of the query vector, of the compared stored vectors and of the backfill.
inline constexpr std::string_view kEmbeddingModel = "bge-large-zh";
// Upper bound, in characters, of the injected block (header included).
inline constexpr std::size_t kMemoryBlockMaxChars = 1200;
// Most terms of a request used by the text search.
inline constexpr std::size_t kMaxSearchTerms = 8;
// Most rows the text search asks for.
inline constexpr std::size_t kTextSearchRowCap = 200;
// Most embeddings one backfill run writes.
inline constexpr std::size_t kBackfillMaxWrites = 8;

// Turns one text into one embedding vector (as the service returned it, not
// normalised) with the named model: the LLM client's embeddings call. Called
// from the asking thread and from the backfill worker, so it must be safe to
// call from any thread, and a copy must keep what it calls alive. An empty
// function means "no client": only the text search runs, nothing is embedded.
using EmbedFunction =
    std::function<Result<std::vector<float>>(const std::string& model, const std::string& input)>;

// Runs embedding backfills in the background, one after another, on one
// worker thread owned by this object. Nobody waits for a backfill and none
// reports anything. Destruction (or stop()) asks the running backfill to stop
// at its next memory, drops queued ones and joins the worker. Thread-safe.
class BackfillRunner {
 public:
  BackfillRunner();
  ~BackfillRunner();
  BackfillRunner(const BackfillRunner&) = delete;
  BackfillRunner& operator=(const BackfillRunner&) = delete;

  // Queues a backfill of `hits` with `model` and `embed`. Ignored after stop().
  void start(std::vector<MemoryHit> hits, std::string model, EmbedFunction embed);

  // Blocks until no backfill is queued or running.
  void wait_idle();

  // Stops the worker as described above; later start() calls are ignored.
  void stop();

  // The process-wide runner, created at first use and stopped at exit. The
  // application should call stop() on it during an orderly shutdown, before
  // the LLM client and logging are torn down.
  static BackfillRunner& shared();

 private:
  struct Job {
    std::vector<MemoryHit> hits;
    std::string model;
    EmbedFunction embed;
  };
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::mutex join_mutex_;  // one stop() joins, concurrent ones wait for it
  std::jthread worker_;    // last: started after, and joined before, the members above go
};

// Finds the memories for `request` in the scope of `folder` (and of "global"
// when `include_global`), best first, and formats them into a block of at
// most kMemoryBlockMaxChars characters. Nullopt when nothing was found. The
// embedding search runs only with an `embed` function; its failures fall back
// silently to the text search. Text-search hits are handed to `backfill` when
// `embed` is given. Fails only with the text search's error.
Result<std::optional<std::string>> build_memory_injection(
    const std::filesystem::path& folder, std::string_view request, std::size_t top_k, bool include_global,
    const EmbedFunction& embed, BackfillRunner& backfill = BackfillRunner::shared());

// Scores every stored vector of `model` in the scope (and "global") against
// the normalised `query` by dot product; vectors of another length are
// skipped. Returns the best `top_k`, highest score first (equal scores in
// ascending memory id), and marks them as used. Served by EmbeddingCache::shared().
Result<std::vector<MemoryHit>> search_memories_by_embedding(std::string_view model, std::string_view scope,
                                                            std::span<const float> query, std::size_t top_k,
                                                            bool include_global);

// Finds memories whose key, value or tags contain any term of `request` (SQL
// LIKE: ASCII case ignored, '_' a wildcard), newest `updated_at` first, at
// most min(top_k, 200); marks them as used. A request without terms answers
// no hits without opening the database.
Result<std::vector<MemoryHit>> search_memories_by_text(std::string_view scope, std::string_view request,
                                                       std::size_t top_k, bool include_global);

// The first kMaxSearchTerms runs of word characters ([A-Za-z0-9_]) or of CJK
// ideographs (U+4E00..U+9FFF, U+3400..U+4DBF) in `request`; anything else
// separates terms, and a change of class starts a new term.
std::vector<std::string> split_search_terms(std::string_view request);

// The block "\n\n【记忆】\n" followed by one line per hit, stopping before the
// first line that would take the block over `max_chars` characters.
std::string format_memory_block(std::span<const MemoryHit> hits, std::size_t max_chars);

// Writes embeddings for at most kBackfillMaxWrites of `hits` that have none
// for `model`, in order. Failures are silent: such a memory stays without an
// embedding. Stops early when `stop` is requested.
void backfill_memory_embeddings(std::span<const MemoryHit> hits, const std::string& model,
                                const EmbedFunction& embed, std::stop_token stop = {});

}  // namespace torvik::memory
