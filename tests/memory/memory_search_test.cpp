#include "memory/memory_search.h"

#include <cmath>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_fixture.h"
#include "support/log_capture.h"
#include "utils/log.h"

namespace torvik::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MemoryDbTest;
using ::testing::UnorderedElementsAre;

// A deterministic stand-in for the embeddings service: known texts get fixed
// vectors, anything else fails. Records every call; safe across threads.
class FakeEmbedder {
 public:
  void set(const std::string& text, std::vector<float> vector) {
    std::lock_guard lock(state_->mutex);
    state_->vectors[text] = std::move(vector);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  EmbedFunction function() const {
    return
        [state = state_](const std::string& model, const std::string& input) -> Result<std::vector<float>> {
          std::lock_guard lock(state->mutex);
          state->calls.push_back(input);
          if (model != kEmbeddingModel) return fail("unexpected model " + model);
          auto it = state->vectors.find(input);
          if (it == state->vectors.end()) return fail("embeddings service unavailable");
          return it->second;
        };
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, std::vector<float>> vectors;
    std::vector<std::string> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::vector<std::string> keys_of(const std::vector<MemoryHit>& hits) {
  std::vector<std::string> keys;
  for (const auto& h : hits) keys.push_back(h.record.mkey);
  return keys;
}

MemoryHit hit(std::string kind, std::string mkey, std::string value, std::vector<std::string> tags = {}) {
  MemoryRecord r;
  r.kind = std::move(kind);
  r.mkey = std::move(mkey);
  r.value = std::move(value);
  r.tags = std::move(tags);
  return {r, std::nullopt};
}

// A unit vector at `degrees` from the x axis in the x-y plane of 4 dimensions.
std::vector<float> at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f, 0.0f};
}

// ---- split_search_terms ----

TEST(SplitSearchTerms, WordAndIdeographRuns) {
  struct Case {
    std::string request;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"把 config.toml 里的 api_key 改成新值", {"把", "config", "toml", "里的", "api_key", "改成新值"}},
      {"abc中文def", {"abc", "中文", "def"}},
      {"", {}},
      {"  ,.!? ，。", {}},
      {"ＡＢＣ full-width", {"full", "width"}},  // full-width letters separate
      {"café naïve", {"caf", "na", "ve"}},       // letters with diacritics separate
      {"カタカナ한글x", {"x"}},
      {"㐀㐁 extension-A", {"㐀㐁", "extension", "A"}},
      {"a b c d e f g h i j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"dup dup", {"dup", "dup"}},
      {"x\xff"
       "y",
       {"x", "y"}},  // invalid UTF-8 separates
  };
  for (const auto& c : cases) EXPECT_EQ(split_search_terms(c.request), c.want) << c.request;
}

// ---- format_memory_block ----

TEST(FormatMemoryBlock, LinesWithTagsAndWithout) {
  const std::vector<MemoryHit> hits = {hit("preference", "editor", "VS Code", {"a", "b"}),
                                       hit("fact", "城市", "上海")};
  EXPECT_EQ(format_memory_block(hits, 1200),
            "\n\n【记忆】\n- [preference:editor] VS Code (tags: a,b)\n- [fact:城市] 上海\n");
}

TEST(FormatMemoryBlock, StopsAtFirstLineOverTheCap) {
  // "- [k:m] " is 8 characters, the line feed one more: 591 value characters
  // make a 600-character line. Multi-byte characters count once.
  std::string value;
  for (int i = 0; i < 591; ++i) value += "记";
  const std::vector<MemoryHit> three = {hit("k", "m", value), hit("k", "m", value), hit("k", "m", value)};
  torvik::testing::LogCapture capture(kLogTarget);
  const std::string block = format_memory_block(three, 1200);
  EXPECT_EQ(block, "\n\n【记忆】\n- [k:m] " + value + "\n");
  EXPECT_THAT(
      capture.lines(),
      ElementsAre(Field(&torvik::testing::LogLine::message,
                        "memory injection truncated by max_chars max_chars=1200 included=1 total=3")));

  // Exactly at the cap still fits: header 7 + line 1193 = 1200.
  const std::string fits(1184, 'x');
  const std::vector<MemoryHit> exact = {hit("k", "m", fits)};
  EXPECT_EQ(format_memory_block(exact, 1200), "\n\n【记忆】\n- [k:m] " + fits + "\n");
  EXPECT_EQ(format_memory_block(exact, 1199), "\n\n【记忆】\n");
}

TEST(FormatMemoryBlock, FirstLineAloneOverCapGivesHeaderOnly) {
  const std::vector<MemoryHit> hits = {hit("k", "m", std::string(1300, 'x')), hit("k", "short", "v")};
  EXPECT_EQ(format_memory_block(hits, 1200), "\n\n【记忆】\n");
}

// ---- embedding search ----

TEST_F(MemoryDbTest, EmbeddingSearchRanksByCosineAndKeepsTopK) {
  const std::string scope = work_scope();
  // Ten memories at growing angles from the query, inserted out of order.
  for (int angle : {50, 10, 90, 30, 0, 70, 20, 80, 40, 60}) {
    const std::int64_t id = seed(scope, "k", "a" + std::to_string(angle), "v");
    ASSERT_TRUE(upsert_memory_embedding(id, kEmbeddingModel, at_angle(angle)));
  }
  const std::vector<float> query = at_angle(0);
  auto hits = search_memories_by_embedding(kEmbeddingModel, scope, query, 8, true);
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_THAT(keys_of(*hits), ElementsAre("a0", "a10", "a20", "a30", "a40", "a50", "a60", "a70"));
  ASSERT_TRUE((*hits)[0].score.has_value());
  EXPECT_NEAR(*(*hits)[0].score, 1.0, 1e-6);
  EXPECT_NEAR(*(*hits)[3].score, std::cos(30 * M_PI / 180), 1e-6);

  auto none = search_memories_by_embedding(kEmbeddingModel, scope, query, 0, true);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(MemoryDbTest, EmbeddingSearchIgnoresOtherLengthsModelsAndScopes) {
  const std::string scope = work_scope();
  const auto embed = [&](const std::string& s, const std::string& key, std::string_view model,
                         std::vector<float> v) {
    const std::int64_t id = seed(s, "k", key, "v");
    EXPECT_TRUE(upsert_memory_embedding(id, model, v));
    return id;
  };
  embed(scope, "mine", kEmbeddingModel, at_angle(10));
  embed("global", "shared", kEmbeddingModel, at_angle(20));
  embed("/some/other/folder", "foreign", kEmbeddingModel, at_angle(0));
  embed(scope, "other-model", "text-embedding-3", at_angle(0));
  embed(scope, "longer", kEmbeddingModel, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  const std::int64_t short_blob = embed(scope, "short-blob", kEmbeddingModel, at_angle(0));
  const std::int64_t text_vector = embed(scope, "text-vector", kEmbeddingModel, at_angle(0));
  // A row whose dim is right but whose BLOB is not, and one stored as text.
  exec("UPDATE memory_embeddings SET vector=substr(vector, 1, 12) WHERE memory_id=" +
       std::to_string(short_blob));
  exec("UPDATE memory_embeddings SET vector='abcdefghijklmnop' WHERE memory_id=" +
       std::to_string(text_vector));

  const std::vector<float> query = at_angle(0);
  auto with_global = search_memories_by_embedding(kEmbeddingModel, scope, query, 8, true);
  ASSERT_TRUE(with_global) << with_global.error().to_string();
  EXPECT_THAT(keys_of(*with_global), ElementsAre("mine", "shared"));

  auto scope_only = search_memories_by_embedding(kEmbeddingModel, scope, query, 8, false);
  ASSERT_TRUE(scope_only);
  EXPECT_THAT(keys_of(*scope_only), ElementsAre("mine"));
}

TEST_F(MemoryDbTest, EmbeddingSearchTiesKeepDatabaseOrderAndHitsAreTouched) {
  const std::string scope = work_scope();
  std::vector<std::int64_t> ids;
  for (const char* key : {"t1", "t2", "t3"}) {
    ids.push_back(seed(scope, "k", key, "v", "[]", 100));
    ASSERT_TRUE(upsert_memory_embedding(ids.back(), kEmbeddingModel, at_angle(45)));
  }
  const std::int64_t untouched = seed(scope, "k", "far", "v", "[]", 100);
  ASSERT_TRUE(upsert_memory_embedding(untouched, kEmbeddingModel, at_angle(90)));
  const std::int64_t before = unix_now_seconds();
  const std::vector<float> query = at_angle(0);
  auto hits = search_memories_by_embedding(kEmbeddingModel, scope, query, 3, false);
  ASSERT_TRUE(hits);
  EXPECT_THAT(keys_of(*hits), ElementsAre("t1", "t2", "t3"));
  for (const std::int64_t id : ids) {
    EXPECT_GE(query_int("SELECT updated_at FROM memories WHERE id=" + std::to_string(id)), before);
  }
  EXPECT_EQ(query_int("SELECT updated_at FROM memories WHERE id=" + std::to_string(untouched)), 100);
}

// ---- text search ----

TEST_F(MemoryDbTest, TextSearchMatchesKeyValueOrTagsIgnoringAsciiCaseNewestFirst) {
  const std::string scope = work_scope();
  seed(scope, "k", "FooBar", "x", "[]", 100);
  seed(scope, "k", "value-match", "a fOo b", "[]", 300);
  seed(scope, "k", "tag-match", "x", R"(["FOO"])", 200);
  seed(scope, "k", "no-match", "bar", "[]", 400);
  seed("global", "k", "global-foo", "foo", "[]", 50);
  seed("/elsewhere", "k", "foreign-foo", "foo", "[]", 500);

  auto hits = search_memories_by_text(scope, "foo", 8, true);
  ASSERT_TRUE(hits) << hits.error().to_string();
  EXPECT_THAT(keys_of(*hits), ElementsAre("value-match", "tag-match", "FooBar", "global-foo"));
  for (const auto& h : *hits) EXPECT_FALSE(h.score.has_value());

  // The first search marked its hits as used, so their order is now a tie.
  auto scope_only = search_memories_by_text(scope, "foo", 8, false);
  ASSERT_TRUE(scope_only);
  EXPECT_THAT(keys_of(*scope_only), UnorderedElementsAre("value-match", "tag-match", "FooBar"));
}

TEST_F(MemoryDbTest, TextSearchTermSemantics) {
  const std::string scope = work_scope();
  seed(scope, "k", "wild", "abc", "[]", 100);
  seed(scope, "k", "cjk", "这是中文记忆", "[]", 90);
  seed(scope, "k", "ninth", "zzninthzz", "[]", 80);
  seed(scope, "k", "quote", "it's", "[]", 70);

  struct Case {
    std::string request;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a_c", {"wild"}},  // '_' is LIKE's single-character wildcard
      {"中文", {"cjk"}},           {"a1 a2 a3 a4 a5 a6 a7 a8 zzninthzz", {}},  // the ninth term is dropped
      {"zzninthzz a2", {"ninth"}}, {"' OR 1=1 --", {}},  // terms are bound, never spliced into SQL
      {"it's", {"quote"}},                               // "it" matches the value
  };
  for (const auto& c : cases) {
    auto hits = search_memories_by_text(scope, c.request, 8, false);
    ASSERT_TRUE(hits) << c.request << ": " << hits.error().to_string();
    std::vector<std::string> keys = keys_of(*hits);
    EXPECT_THAT(keys, ElementsAreArray(c.want)) << c.request;
  }
}

TEST_F(MemoryDbTest, TextSearchWithoutTermsDoesNotOpenTheDatabase) {
  for (const std::string request : {"", "?!，。 ...", "   "}) {
    auto hits = search_memories_by_text(work_scope(), request, 8, true);
    ASSERT_TRUE(hits);
    EXPECT_THAT(*hits, IsEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(MemoryDbTest, TextSearchRowLimit) {
  const std::string scope = work_scope();
  for (int i = 0; i < 12; ++i) seed(scope, "k", "m" + std::to_string(i), "foo", "[]", 100 + i);
  auto eight = search_memories_by_text(scope, "foo", 8, false);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->size(), 8u);
  EXPECT_EQ((*eight)[0].record.mkey, "m11");
  auto zero = search_memories_by_text(scope, "foo", 0, false);  // top_k 0 still asks for one row
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->size(), 1u);
}

TEST_F(MemoryDbTest, TextSearchFailsWhenTheDatabaseIsUnusable) {
  torvik::testing::write_file(db_path(), std::string(4096, 'x'));
  auto hits = search_memories_by_text(work_scope(), "foo", 8, true);
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message(), "file is not a database");

  auto built = build_memory_injection(home_.work(), "foo", 8, true, {});
  ASSERT_FALSE(built);
}

// ---- injection ----

TEST_F(MemoryDbTest, InjectionByMeaningNeedsNoBackfill) {
  const std::string scope = work_scope();
  for (int i = 0; i < 10; ++i) {
    const std::int64_t id = seed(scope, "k", "m" + std::to_string(i), "value " + std::to_string(i));
    ASSERT_TRUE(upsert_memory_embedding(id, kEmbeddingModel, at_angle(i * 5)));
  }
  FakeEmbedder embedder;
  embedder.set("where?", {5.0f, 0.0f, 0.0f, 0.0f});  // not normalised: the search normalises it
  BackfillRunner backfill;
  auto block = build_memory_injection(home_.work(), "where?", 8, true, embedder.function(), backfill);
  ASSERT_TRUE(block) << block.error().to_string();
  ASSERT_TRUE(block->has_value());
  std::string want = "\n\n【记忆】\n";
  for (int i = 0; i < 8; ++i) want += "- [k:m" + std::to_string(i) + "] value " + std::to_string(i) + "\n";
  EXPECT_EQ(**block, want);
  backfill.wait_idle();
  EXPECT_THAT(embedder.calls(), ElementsAre("where?"));
}

TEST_F(MemoryDbTest, InjectionFallsBackToTextAndBackfillMakesNextSearchFindByMeaning) {
  const std::string scope = work_scope();
  const std::int64_t tagged = seed(scope, "pref", "editor", "Foo editor", R"(["a","b"])", 200);
  const std::int64_t plain = seed("global", "fact", "lang", "speaks foo", "[]", 100);
  seed(scope, "fact", "other", "unrelated", "[]", 300);

  FakeEmbedder embedder;  // knows neither the request nor the memories yet
  BackfillRunner backfill;
  auto first = build_memory_injection(home_.work(), "foo", 8, true, embedder.function(), backfill);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, "\n\n【记忆】\n- [pref:editor] Foo editor (tags: a,b)\n- [fact:lang] speaks foo\n");
  backfill.wait_idle();
  // Every found memory was offered to the (failing) service; nothing stored.
  EXPECT_THAT(embedder.calls(),
              ElementsAre("foo", "[pref:editor] Foo editor\nTags: a,b", "[fact:lang] speaks foo"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings"), 0);

  // The service comes back: the next text search's hits get embeddings.
  embedder.set("[pref:editor] Foo editor\nTags: a,b", at_angle(0));
  embedder.set("[fact:lang] speaks foo", at_angle(60));
  ASSERT_TRUE(build_memory_injection(home_.work(), "foo", 8, true, embedder.function(), backfill));
  backfill.wait_idle();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings WHERE model='bge-large-zh'"), 2);

  // Now a request without any common term finds them by meaning.
  embedder.set("which tool do I write with", at_angle(10));
  auto by_meaning = search_memories_by_embedding(kEmbeddingModel, scope, at_angle(10), 8, true);
  ASSERT_TRUE(by_meaning);
  EXPECT_THAT(keys_of(*by_meaning), ElementsAre("editor", "lang"));
  auto block = build_memory_injection(home_.work(), "which tool do I write with", 8, true,
                                      embedder.function(), backfill);
  ASSERT_TRUE(block && block->has_value());
  EXPECT_THAT(**block, HasSubstr("- [pref:editor] Foo editor (tags: a,b)\n- [fact:lang] speaks foo\n"));
  (void)tagged;
  (void)plain;
}

TEST_F(MemoryDbTest, InjectionFallsBackOnZeroVectorAndOnNoEmbeddingHits) {
  const std::string scope = work_scope();
  seed(scope, "k", "m", "foo value");
  FakeEmbedder embedder;
  embedder.set("foo zero", {0.0f, 0.0f, 0.0f, 0.0f});
  embedder.set("foo nothing", at_angle(0));  // no stored vectors yet
  BackfillRunner backfill;
  for (const char* request : {"foo zero", "foo nothing"}) {
    auto block = build_memory_injection(home_.work(), request, 8, true, embedder.function(), backfill);
    ASSERT_TRUE(block) << request;
    ASSERT_TRUE(block->has_value()) << request;
    EXPECT_EQ(**block, "\n\n【记忆】\n- [k:m] foo value\n");
  }
}

TEST_F(MemoryDbTest, InjectionWithoutClientOrTermsOrHits) {
  const std::string scope = work_scope();
  seed(scope, "k", "m", "foo value");
  BackfillRunner backfill;

  auto no_client = build_memory_injection(home_.work(), "FOO", 8, true, {}, backfill);
  ASSERT_TRUE(no_client);
  EXPECT_EQ(no_client->value_or(""), "\n\n【记忆】\n- [k:m] foo value\n");

  FakeEmbedder embedder;
  auto punctuation = build_memory_injection(home_.work(), "?!", 8, true, embedder.function(), backfill);
  ASSERT_TRUE(punctuation);
  EXPECT_FALSE(punctuation->has_value());

  auto no_hits = build_memory_injection(home_.work(), "bar", 8, true, embedder.function(), backfill);
  ASSERT_TRUE(no_hits);
  EXPECT_FALSE(no_hits->has_value());
  backfill.wait_idle();
  EXPECT_THAT(embedder.calls(), ElementsAre("?!", "bar"));  // no hits, no backfill
}

TEST_F(MemoryDbTest, BackfillWritesAtMostEightAndSkipsEmbeddedOnes) {
  const std::string scope = work_scope();
  FakeEmbedder embedder;
  std::vector<MemoryHit> hits;
  for (int i = 0; i < 11; ++i) {
    const std::string key = "m" + std::to_string(i);
    const std::int64_t id = seed(scope, "k", key, "v");
    MemoryHit h = hit("k", key, "v");
    h.record.id = id;
    hits.push_back(h);
    if (i != 3) embedder.set("[k:" + key + "] v", at_angle(i));
  }
  ASSERT_TRUE(upsert_memory_embedding(hits[0].record.id, kEmbeddingModel, at_angle(0)));

  backfill_memory_embeddings(hits, std::string(kEmbeddingModel), embedder.function());
  // m0 already had one, m3's embedding failed (not counted), eight written.
  std::vector<std::string> want_calls;
  for (int i = 1; i <= 9; ++i) want_calls.push_back("[k:m" + std::to_string(i) + "] v");
  EXPECT_EQ(embedder.calls(), want_calls);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings"), 9);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_embeddings WHERE memory_id=" +
                      std::to_string(hits[10].record.id)),
            0);
}

TEST_F(MemoryDbTest, BackfillRunnerStopDropsQueuedWork) {
  const std::int64_t id = seed(work_scope(), "k", "m", "v");
  FakeEmbedder embedder;
  embedder.set("[k:m] v", at_angle(0));
  MemoryHit h = hit("k", "m", "v");
  h.record.id = id;
  BackfillRunner backfill;
  backfill.stop();
  backfill.start({h}, std::string(kEmbeddingModel), embedder.function());
  backfill.wait_idle();
  EXPECT_THAT(embedder.calls(), IsEmpty());
}

}  // namespace
}  // namespace torvik::memory
