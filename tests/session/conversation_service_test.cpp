#include "session/conversation_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "session/conversation_state.h"
#include "session/tool_result_spill.h"
#include "session_test_support.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace torvik::session {
namespace {

namespace fs = std::filesystem;
using testing::as_stored;
using torvik::testing::LogCapture;
using torvik::testing::read_file;
using torvik::testing::TempHome;
using torvik::testing::write_file;

ConversationConfig local_config() {
  ConversationConfig c;
  c.compression_mode = CompressionMode::LocalOnly;
  return c;
}

ToolCallOutcome outcome(std::string content, bool success = true) {
  ToolCallOutcome o;
  o.tool_name = "read_file";
  o.content = std::move(content);
  o.success = success;
  o.call_id = "call_1";
  return o;
}

std::vector<HistoryMessage> messages_of(const ConversationHandle& h) {
  auto all = h.get_all_messages();
  EXPECT_TRUE(all.has_value());
  return all ? *all : std::vector<HistoryMessage>{};
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

const std::string& text_of(const llm::OpenRouterMessage& m) { return std::get<std::string>(m.content); }

class ConversationServiceTest : public ::testing::Test {
 protected:
  fs::path temp_dir() const { return home_.home() / "AppData" / "Local" / "juvo" / "temp"; }

  // The chat messages of the session file `text`, each as
  // role[:tool call id]=content. The request they make is one a strict chat
  // service takes, and the file is not written.
  std::vector<std::string> sent_from_file(const std::string& text) {
    const fs::path file = home_.root() / "stored.jsonl";
    write_file(file, text);
    EXPECT_TRUE(session_.load_file(file));
    auto chat = session_.get_chat_messages();
    EXPECT_TRUE(chat.has_value());
    std::vector<std::string> sent;
    for (const auto& m : chat.value_or(std::vector<llm::OpenRouterMessage>{})) {
      sent.push_back(m.role + (m.tool_call_id ? ":" + *m.tool_call_id : "") + "=" + text_of(m));
    }
    llm::OpenRouterRequest request;
    request.messages = chat.value_or(std::vector<llm::OpenRouterMessage>{});
    auto refusal = torvik::testing::tool_message_refusal(llm::serialize_chat_request(request), true);
    EXPECT_FALSE(refusal) << (refusal ? refusal->body : "");
    EXPECT_EQ(read_file(file), text);  // nothing written
    return sent;
  }
  TempHome home_;
  ConversationHandle session_ = spawn_conversation_service(local_config());
};

TEST_F(ConversationServiceTest, ToolResultOfSixteenThousandTokensIsStoredWholeOneMoreIsSpilled) {
  ASSERT_TRUE(session_.add_tool_result(outcome(std::string(64000, 'a'))));  // 16000 tokens
  EXPECT_EQ(messages_of(session_).back().content, std::string(64000, 'a'));
  EXPECT_TRUE(files_in(temp_dir()).empty());

  const std::string big(64004, 'b');  // 16001 tokens
  ASSERT_TRUE(session_.add_tool_result(outcome(big)));
  auto saved = files_in(temp_dir());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].filename().string().starts_with("tool_result_"));
  EXPECT_EQ(saved[0].extension(), ".txt");
  EXPECT_EQ(read_file(saved[0]), big);
  const std::string stored = messages_of(session_).back().content;
  EXPECT_TRUE(stored.starts_with("内容过长, 第1行/第")) << stored.substr(0, 200);
  EXPECT_NE(stored.find("原完整内容被保存在" + saved[0].string() + "，"), std::string::npos);
}

TEST_F(ConversationServiceTest, SpilledAsciiResultKeeps64000BytesAndNamesTheCutLinesAndBytes) {
  const std::string big(70000, 'a');
  ASSERT_TRUE(session_.add_tool_result(outcome(big)));
  auto saved = files_in(temp_dir());
  ASSERT_EQ(saved.size(), 1u);
  const std::string notice =
      "内容过长, 第1行/第31986字节到第1行/第38012字节的内容被裁剪，原完整内容被保存在" + saved[0].string() +
      "，如裁剪后的结果不足以解决问题，建议：1、在该文件中搜索关键字；2、分段读取该文件，"
      "以找到你所需的内容\n";
  const std::string cut = std::string(31986, 'a') + "…1507 tokens 被截断…\n" + std::string(31987, 'a');
  EXPECT_EQ(cut.size(), 64001u);
  HistoryMessage stored = messages_of(session_).back();
  EXPECT_EQ(stored.content, notice + cut);
  EXPECT_EQ(stored.token_count, estimate_tokens(notice + cut));
  // The record itself is kept unchanged.
  auto media = session_.get_last_tool_media();
  ASSERT_TRUE(media.has_value());
  EXPECT_FALSE(media->has_value());
}

// Every oversized text of a result (content, display text, error) reaches
// the session file, the history and the caller only cut; each distinct text
// is saved whole once, equal texts sharing one file, and a text that begins
// another (a shell's output, kept for the model with its facts) naming the
// other's file.
TEST_F(ConversationServiceTest, OversizedTextsOfAResultAreStoredAndReturnedOnlyCut) {
  const std::string big(300000, 'x');    // well over the limit
  const std::string other(200000, 'y');  // over the limit, another text
  struct Case {
    const char* name;
    ToolCallOutcome outcome;
    std::size_t saved_files;
  };
  auto with = [&](std::string content, std::string display, std::optional<std::string> error, bool success) {
    ToolCallOutcome o = outcome(std::move(content), success);
    o.display_content = std::move(display);
    o.error = std::move(error);
    return o;
  };
  const std::vector<Case> cases = {
      {"shown as it reads", with(big, big, std::nullopt, true), 1},
      {"shown otherwise, long", with(big, other, std::nullopt, true), 2},
      {"long display, short content", with("short", other, std::nullopt, true), 1},
      {"failed, error as content", with(big, big, big, false), 1},
      {"failed, long error only", with("", "Error: x", other, false), 1},
      {"a shell's output shown alone, kept with its facts", with(big + "\n\nfacts", big, std::nullopt, true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ConversationHandle session = spawn_conversation_service(local_config());
    const fs::path file = home.root() / "s.jsonl";
    ASSERT_TRUE(session.bind_file(file));
    auto kept = session.add_tool_result(c.outcome);
    ASSERT_TRUE(kept.has_value());
    const fs::path temp = home.home() / "AppData" / "Local" / "juvo" / "temp";
    auto saved = files_in(temp);
    ASSERT_EQ(saved.size(), c.saved_files);
    std::vector<std::string> saved_texts;
    for (const auto& f : saved) saved_texts.push_back(read_file(f));
    // Whole texts only in the saved files; the record returned holds each
    // text cut, naming the file that holds it whole.
    const std::array<std::pair<const std::string*, const std::string*>, 3> fields = {{
        {&c.outcome.content, &kept->content},
        {&c.outcome.display_content, &kept->display_content},
        {c.outcome.error ? &*c.outcome.error : nullptr, kept->error ? &*kept->error : nullptr},
    }};
    for (const auto& [given, cut] : fields) {
      if (!given) continue;
      ASSERT_NE(cut, nullptr);
      if (estimate_tokens(*given) <= kSpillTokenLimit) {
        EXPECT_EQ(*cut, *given);
        continue;
      }
      EXPECT_LT(cut->size(), kSpillKeepBytes + 1000);
      EXPECT_TRUE(cut->starts_with("内容过长, ")) << cut->substr(0, 100);
      // Saved whole: alone, or at the start of a text it begins.
      EXPECT_NE(std::ranges::find_if(saved_texts, [&](const std::string& t) { return t.starts_with(*given); }),
                saved_texts.end());
    }
    // The session file and the history hold only the cut forms.
    const std::string stored = read_file(file);
    EXPECT_LT(stored.size(), 3 * kSpillKeepBytes) << stored.size();
    const HistoryMessage m = messages_of(session).back();
    EXPECT_EQ(m.content, c.outcome.success ? kept->content : *kept->error);
    if (!kept->display_content.empty()) {
      EXPECT_EQ(m.display_content, kept->display_content);
    }
    for (const auto& f : saved) EXPECT_NE(stored.find(f.string()), std::string::npos) << f;
  }
}

// A record whose display text is its content itself (left empty, so that a
// long result is not held twice) is stored, saved and returned exactly as
// the same record with a copy of its content as display text: long or
// short, failed with its content as error, with a hint after it.
TEST_F(ConversationServiceTest, ADisplayThatIsTheContentIsCutAsACopyOfItWouldBe) {
  const std::string big(300000, 'x');
  struct Case {
    const char* name;
    std::string content;
    bool success;
  } cases[] = {
      {"long", big, true},
      {"short", "short", true},
      {"long, failed with its content as error", big, false},
      {"long, multi-line", std::string(70000, 'a') + "\n" + big + "\nhint", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> stored;
    std::vector<ToolCallOutcome> kept;
    for (const bool shared : {false, true}) {
      TempHome home;
      ConversationHandle session = spawn_conversation_service(local_config());
      const fs::path file = home.root() / "s.jsonl";
      ASSERT_TRUE(session.bind_file(file));
      ToolCallOutcome o = outcome(c.content, c.success);
      if (!c.success) o.error = c.content;
      o.display_content = shared ? std::string() : c.content;
      o.display_is_content = shared;
      auto result = session.add_tool_result(o);
      ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(result->display_is_content);
      const auto saved = files_in(home.home() / "AppData" / "Local" / "juvo" / "temp");
      ASSERT_EQ(saved.size(), c.content.size() > 64000 ? 1u : 0u);
      // The saved file's name aside.
      auto unnamed = [&](std::string text) {
        for (const auto& f : saved) {
          for (auto at = text.find(f.string()); at != std::string::npos; at = text.find(f.string()))
            text.replace(at, f.string().size(), "<saved>");
        }
        return text;
      };
      if (!saved.empty()) {
        EXPECT_EQ(read_file(saved[0]), c.content);
      }
      ToolCallOutcome& r = *result;
      r.content = unnamed(r.content);
      r.display_content = unnamed(r.display_content);
      if (r.error) r.error = unnamed(*r.error);
      kept.push_back(r);
      stored.push_back(unnamed(messages_of(session).back().content) + "|" +
                       unnamed(messages_of(session).back().display_content.value_or("")));
    }
    EXPECT_EQ(kept[0], kept[1]);
    EXPECT_EQ(stored[0], stored[1]);
  }
}

TEST_F(ConversationServiceTest, SpillNamesLinesCountedFromOne) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line\n";  // 100000 bytes, 25000 tokens
  ASSERT_TRUE(session_.add_tool_result(outcome(big)));
  const std::string stored = messages_of(session_).back().content;
  // Head budget ~31986 bytes ends after the 6397th line feed (byte 31985).
  EXPECT_TRUE(stored.starts_with("内容过长, 第6398行/第31985字节到第"));
}

TEST_F(ConversationServiceTest, SpillWithoutATempFolderStillCutsWithTheShortNotice) {
  write_file(temp_dir(), "a file where the folder should be");
  LogCapture logs{kLogTarget};
  ASSERT_TRUE(session_.add_tool_result(outcome(std::string(70000, 'a'))));
  const std::string stored = messages_of(session_).back().content;
  EXPECT_TRUE(stored.starts_with("内容过长, 第1行/第31986字节到第1行/第38012字节的内容被裁剪\n" +
                                 std::string(31986, 'a')));
  EXPECT_TRUE(logs.has_prefix(log::Level::Warn, "创建临时目录失败: "));
}

TEST_F(ConversationServiceTest, SpillOfTwoByteTextUnderTheByteLimitKeepsTheContent) {
  std::string wide;
  for (int i = 0; i < 24002; ++i) wide += "é";  // 48004 bytes, 16001 tokens
  ASSERT_TRUE(session_.add_tool_result(outcome(wide)));
  EXPECT_EQ(messages_of(session_).back().content, wide);
  EXPECT_EQ(files_in(temp_dir()).size(), 1u);  // saved all the same
}

TEST_F(ConversationServiceTest, ToolResultFieldsFollowTheOutcome) {
  ToolCallOutcome failed = outcome("ignored on failure", false);
  failed.display_content = "  \n ";
  ASSERT_TRUE(session_.add_tool_result(failed));
  ToolCallOutcome ok = outcome("done");
  ok.display_content = " shown ";
  ok.error = "not used on success";
  ok.call_id.reset();
  ok.media_content =
      tools::MediaContent{"shot", tools::MediaType::Image, {1, 2, 3}, "image/png", std::nullopt};
  ASSERT_TRUE(session_.add_tool_result(ok));
  ToolCallOutcome failed_with_text = outcome("x", false);
  failed_with_text.error = "boom";
  ASSERT_TRUE(session_.add_tool_result(failed_with_text));

  auto all = messages_of(session_);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].role, "tool_result");
  EXPECT_EQ(all[0].content, "");
  EXPECT_EQ(all[0].importance, MessageImportance::High);
  EXPECT_EQ(all[0].success, false);
  EXPECT_FALSE(all[0].display_content.has_value());
  EXPECT_EQ(all[0].tool_call_id, "call_1");
  EXPECT_EQ(all[1].content, "done");
  EXPECT_EQ(all[1].importance, MessageImportance::Medium);
  EXPECT_EQ(all[1].display_content, " shown ");
  EXPECT_FALSE(all[1].tool_call_id.has_value());
  EXPECT_EQ(all[2].content, "boom");

  // The newest record has no medium.
  auto media = session_.get_last_tool_media();
  ASSERT_TRUE(media.has_value());
  EXPECT_FALSE(media->has_value());
}

TEST_F(ConversationServiceTest, LastToolMediaIsACopyOfTheNewestRecordsMedium) {
  ToolCallOutcome ok = outcome("done");
  ok.media_content = tools::MediaContent{"shot", tools::MediaType::Image, {1, 2, 3}, "image/png", "a.png"};
  ASSERT_TRUE(session_.add_tool_result(ok));
  auto media = session_.get_last_tool_media();
  ASSERT_TRUE(media.has_value());
  ASSERT_TRUE(media->has_value());
  EXPECT_EQ(**media, *ok.media_content);

  ASSERT_TRUE(session_.add_message("user", "next task", MessageImportance::High));
  media = session_.get_last_tool_media();
  ASSERT_TRUE(media.has_value());
  EXPECT_FALSE(media->has_value());
}

TEST_F(ConversationServiceTest, KeyFactsStopAtTenWithoutDuplicates) {
  for (int i = 0; i < 11; ++i) session_.add_key_fact("fact " + std::to_string(i));
  session_.add_key_fact("fact 0");
  auto counters = session_.get_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->key_fact_count, 10u);
  auto context = session_.get_compact_context(20);
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->find("fact 10"), std::string::npos);
}

TEST_F(ConversationServiceTest, CompactContextOfAnEmptySessionIsEmpty) {
  auto context = session_.get_compact_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(*context, "");
}

TEST_F(ConversationServiceTest, CompactContextRendersEverySection) {
  for (const char* f : {"zeta", "alpha", "mid", "beta"}) session_.add_key_fact(f);
  ASSERT_TRUE(session_.add_message("user", "first task", MessageImportance::High));
  ASSERT_TRUE(session_.add_message("memory", "remembered", MessageImportance::Low));
  ASSERT_TRUE(session_.add_message("assistant_final", "old answer", MessageImportance::High));
  ASSERT_TRUE(session_.add_message("user", "second task", MessageImportance::High));
  ASSERT_TRUE(
      session_.add_assistant_message("calling", {{"c1", "function", {"read", json::Json{{"path", "a.txt"}}}},
                                                 {"c2", "function", {"ls", json::Json::object()}}}));
  for (const char* r : {"r1", "r2", "r3", "r4", "r5"}) ASSERT_TRUE(session_.add_tool_result(outcome(r)));
  ASSERT_TRUE(session_.add_message("tool_plan", "plan", MessageImportance::Medium));
  ASSERT_TRUE(session_.add_message("custom_role", "other", MessageImportance::Low));
  ASSERT_TRUE(session_.add_message("assistant_final", "new answer", MessageImportance::High));

  auto context = session_.get_compact_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(*context,
            "💡 关键信息:\n• alpha\n• beta\n• mid\n\n"
            "📚 历史上下文:\n• 历史结果:\n  - r2\n  - r3\n  - r4\n\n"
            "用户: first task\n"
            "助手最终回答: old answer\n"
            "📌 用户: second task\n"
            "助手: calling\n工具调用计划:\n调用工具 read: {\"path\":\"a.txt\"}\n调用工具 ls: {}\n"
            "工具调用计划: plan\n"
            "custom_role: other\n"
            "🔥 助手最终回答: new answer\n"
            "\n🔧 **最新结果**:\n• r5\n\n⚠️ "
            "注意：上述工具已执行完成，请基于结果继续处理\n");
}

TEST_F(ConversationServiceTest, BindingWritesTheHistoryAndAppendsFollow) {
  const fs::path file = home_.root() / "projects" / "slug" / "s.jsonl";
  ASSERT_TRUE(session_.add_message("user", "one", MessageImportance::High));
  ASSERT_TRUE(session_.add_message("assistant_final", "two", MessageImportance::High));
  ASSERT_TRUE(session_.bind_file(file));  // creates the folders
  ASSERT_TRUE(session_.add_message("user", "three", MessageImportance::High));

  auto from_file = parse_session_file(read_file(file));
  EXPECT_EQ(from_file, as_stored(messages_of(session_)));
  ASSERT_EQ(from_file.size(), 3u);
  EXPECT_EQ(from_file[2].content, "three");

  // Binding again rewrites the whole file rather than appending to it.
  ASSERT_TRUE(session_.bind_file(file));
  EXPECT_EQ(parse_session_file(read_file(file)).size(), 3u);
}

// Conversations hold whatever the user and the tools saw: under a umask that
// lets others read, session files and saved tool results are created
// owner-only in owner-only folders; files and folders that exist keep their
// modes.
TEST_F(ConversationServiceTest, SessionFilesAndSavedResultsAreOwnerOnly) {
  torvik::testing::ScopedUmask umask(022);
  using torvik::testing::permission_bits;
  const fs::path projects = home_.root() / "projects";
  const fs::path bound = projects / "slug" / "bound.jsonl";
  ASSERT_TRUE(session_.add_message("user", "one", MessageImportance::High));
  ASSERT_TRUE(session_.bind_file(bound));  // written whole
  EXPECT_EQ(permission_bits(projects), 0700u);
  EXPECT_EQ(permission_bits(projects / "slug"), 0700u);
  EXPECT_EQ(permission_bits(bound), 0600u);

  ConversationHandle fresh = spawn_conversation_service(local_config());
  const fs::path appended = projects / "slug" / "appended.jsonl";
  ASSERT_TRUE(fresh.bind_file(appended));
  ASSERT_TRUE(fresh.add_message("user", "hi", MessageImportance::High));  // created by the append
  EXPECT_EQ(permission_bits(appended), 0600u);

  ASSERT_TRUE(fresh.add_tool_result(outcome(std::string(64004, 'b'))));
  auto saved = files_in(temp_dir());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(permission_bits(temp_dir()), 0700u);
  EXPECT_EQ(permission_bits(saved[0]), 0600u);

  const fs::path shared = home_.root() / "shared";
  write_file(shared / "old.jsonl", "");
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(shared / "old.jsonl", fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  ConversationHandle old = spawn_conversation_service(local_config());
  ASSERT_TRUE(old.bind_file(shared / "old.jsonl"));
  ASSERT_TRUE(old.add_message("user", "again", MessageImportance::High));
  EXPECT_EQ(permission_bits(shared), 0755u);
  EXPECT_EQ(permission_bits(shared / "old.jsonl"), 0644u);
}

TEST_F(ConversationServiceTest, AnEmptySessionCreatesItsFileWithTheFirstMessage) {
  const fs::path file = home_.root() / "s.jsonl";
  ASSERT_TRUE(session_.bind_file(file));
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(session_.add_message("user", "hi", MessageImportance::High));
  EXPECT_EQ(parse_session_file(read_file(file)).size(), 1u);
}

TEST_F(ConversationServiceTest, BindingFailsWhenTheFolderCannotBeMade) {
  write_file(home_.root() / "blocker", "x");
  auto st = session_.bind_file(home_.root() / "blocker" / "s.jsonl");
  EXPECT_FALSE(st.has_value());
}

TEST_F(ConversationServiceTest, AppendFailureIsLoggedAndTheMessageKept) {
  const fs::path dir = home_.root() / "gone";
  ASSERT_TRUE(session_.bind_file(dir / "s.jsonl"));
  fs::remove_all(dir);  // appending never creates the folder
  LogCapture logs{kLogTarget};
  ASSERT_TRUE(session_.add_message("user", "kept", MessageImportance::High));
  EXPECT_TRUE(logs.has_prefix(log::Level::Error, "追加会话历史失败: "));
  EXPECT_EQ(messages_of(session_).size(), 1u);
}

// Each line goes to the file in one write, so writers appending to the same
// file (two processes on one session) never interleave parts of their lines.
TEST_F(ConversationServiceTest, LongLinesAreAppendedWhole) {
  const fs::path file = home_.root() / "shared.jsonl";
  constexpr int kWriters = 4;
  constexpr int kLines = 40;
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&file, w] {
        ConversationState state;
        state.session_file = file;
        state.messages.push_back(
            testing::message("user", std::string(300 * 1024, static_cast<char>('a' + w))));
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(append_message_line(state));
      });
    }
  }
  const std::string text = read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kWriters * kLines);
  auto messages = parse_session_file(text);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kWriters * kLines));
  for (const auto& m : messages) {
    ASSERT_EQ(m.content.size(), 300u * 1024);
    EXPECT_EQ(m.content.find_first_not_of(m.content[0]), std::string::npos);
  }
}

TEST_F(ConversationServiceTest, LoadingAMissingFileChangesNothing) {
  const fs::path bound = home_.root() / "bound.jsonl";
  ASSERT_TRUE(session_.add_message("user", "keep me", MessageImportance::High));
  ASSERT_TRUE(session_.bind_file(bound));
  EXPECT_FALSE(session_.load_file(home_.root() / "missing.jsonl").has_value());
  EXPECT_EQ(messages_of(session_).size(), 1u);
  ASSERT_TRUE(session_.add_message("user", "after", MessageImportance::High));
  EXPECT_EQ(parse_session_file(read_file(bound)).size(), 2u);
}

TEST_F(ConversationServiceTest, LoadingRejectsAFileThatIsNotUtf8) {
  const fs::path file = home_.root() / "bad.jsonl";
  write_file(file, "{\"role\":\"user\",\"content\":\"\xff\"}\n");
  EXPECT_FALSE(session_.load_file(file).has_value());
}

// A file that a short write or a kill left with half a line: the next
// append ends that line first, so only the broken line is lost, and a line
// broken off inside a multi-byte character does not make the file unreadable.
TEST_F(ConversationServiceTest, AHalfWrittenLastLineLosesOnlyItself) {
  const std::string one = message_line(testing::message("user", "one", MessageImportance::High));
  struct Case {
    const char* name;
    std::string tail;  // what follows the intact first line
    bool bind;         // bound without messages instead of loaded
    std::vector<std::string> read_back = {"one", "three"};
  };
  const Case cases[] = {
      {"ascii", R"({"content":"tw)", false},
      {"cut_character", "{\"content\":\"\xE8\xAE", false},
      {"cut_four_bytes", "{\"content\":\"\xF0\x9F\x98", false},
      {"cut_before_the_line_feed", R"({"content":"two","role":"user"})", false, {"one", "two", "three"}},
      {"intact", "", false},
      {"bound_cut_character", "{\"content\":\"\xE8\xAE", true},
      {"bound_intact", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = home_.root() / (std::string(c.name) + ".jsonl");
    write_file(file, one + c.tail);
    ConversationHandle writer = spawn_conversation_service(local_config());
    ASSERT_TRUE(c.bind ? writer.bind_file(file) : writer.load_file(file));
    ASSERT_TRUE(writer.add_message("user", "three", MessageImportance::High));

    const std::string three = message_line(as_stored(messages_of(writer)).back());
    EXPECT_EQ(read_file(file), one + c.tail + (c.tail.empty() ? "" : "\n") + three);
    ConversationHandle reader = spawn_conversation_service(local_config());
    auto loaded = reader.load_file(file);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    std::vector<std::string> contents;
    for (const auto& m : messages_of(reader)) contents.push_back(m.content);
    EXPECT_EQ(contents, c.read_back);
  }
}

TEST_F(ConversationServiceTest, LoadingReplacesTheHistoryAndStartsAFreshTask) {
  session_.add_key_fact("old fact");
  ToolCallOutcome with_media = outcome("x");
  with_media.media_content =
      tools::MediaContent{"d", tools::MediaType::Image, {9}, "image/png", std::nullopt};
  ASSERT_TRUE(session_.add_tool_result(with_media));

  const fs::path file = home_.root() / "stored.jsonl";
  write_file(file,
             "{\"role\":\"user\",\"content\":\"old\",\"token_count\":100}\n"
             "{\"role\":\"bridge\",\"content\":\"summary\",\"token_count\":7}\n"
             "garbage\n"
             "{\"role\":\"user\",\"content\":\"new\",\"token_count\":5}\n");
  ASSERT_TRUE(session_.load_file(file));

  auto counters = session_.get_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(*counters, (ConversationCounters{3, 12, 0, 0}));  // tokens from the summary on
  auto media = session_.get_last_tool_media();
  ASSERT_TRUE(media.has_value());
  EXPECT_FALSE(media->has_value());
  auto stats = session_.get_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_FALSE(stats->last_compression.has_value());

  // Loading wrote nothing; the next message is appended to the loaded file.
  ASSERT_TRUE(session_.add_message("user", "more", MessageImportance::High));
  EXPECT_EQ(parse_session_file(read_file(file)).size(), 4u);
}

TEST_F(ConversationServiceTest, ClearEmptiesEverythingButKeepsTheFile) {
  const fs::path file = home_.root() / "c.jsonl";
  ASSERT_TRUE(session_.bind_file(file));
  ASSERT_TRUE(session_.add_message("user", "abcdabcd", MessageImportance::High));
  session_.add_key_fact("f");
  LogCapture logs{kLogTarget};
  ASSERT_TRUE(session_.clear());
  EXPECT_TRUE(logs.has_message(log::Level::Info, "对话历史已清空"));
  auto counters = session_.get_counters();
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(*counters, (ConversationCounters{0, 0, 0, 0}));
  EXPECT_EQ(parse_session_file(read_file(file)).size(), 1u);
  ASSERT_TRUE(session_.add_message("user", "again", MessageImportance::High));
  EXPECT_EQ(parse_session_file(read_file(file)).size(), 2u);
}

TEST_F(ConversationServiceTest, ChatMessagesStartAtTheNewestSummary) {
  const fs::path file = home_.root() / "chat.jsonl";
  write_file(
      file,
      "{\"role\":\"user\",\"content\":\"before\"}\n"
      "{\"role\":\"bridge\",\"content\":\"s1\"}\n"
      "{\"role\":\"user\",\"content\":\"between\"}\n"
      "{\"role\":\"bridge\",\"content\":\"s2\"}\n"
      "{\"role\":\"memory\",\"content\":\"mem\"}\n"
      "{\"role\":\"assistant_thought\",\"content\":\"thinking\"}\n"
      "{\"role\":\"assistant\",\"content\":\"call\",\"tool_calls\":[{\"id\":\"c1\",\"type\":\"function\","
      "\"function\":{\"name\":\"read\",\"arguments\":{\"b\":1,\"a\":[true]}}}]}\n"
      "{\"role\":\"tool_result\",\"content\":\"out\",\"tool_call_id\":\"c1\"}\n"
      "{\"role\":\"tool_result\",\"content\":\"orphan\"}\n"
      "{\"role\":\"system\",\"content\":\"sys\"}\n"
      "{\"role\":\"assistant\",\"content\":\"plain\"}\n"
      "{\"role\":\"assistant_final\",\"content\":\"answer\"}\n");
  ASSERT_TRUE(session_.load_file(file));
  auto chat = session_.get_chat_messages();
  ASSERT_TRUE(chat.has_value());
  ASSERT_EQ(chat->size(), 7u);
  EXPECT_EQ((*chat)[0].role, "user");
  EXPECT_EQ(text_of((*chat)[0]), "s2");
  EXPECT_EQ((*chat)[1].role, "user");
  EXPECT_EQ(text_of((*chat)[1]), "mem");
  EXPECT_EQ((*chat)[2].role, "assistant");
  ASSERT_TRUE((*chat)[2].tool_calls.has_value());
  EXPECT_EQ((*chat)[2].tool_calls->at(0),
            (llm::OpenRouterToolCall{"c1", "function", {"read", "{\"a\":[true],\"b\":1}"}}));
  EXPECT_EQ((*chat)[3].role, "tool");
  EXPECT_EQ((*chat)[3].tool_call_id, "c1");
  // A result that answers no call is never a tool message.
  EXPECT_EQ((*chat)[4].role, "user");
  EXPECT_EQ(text_of((*chat)[4]), "orphan");
  EXPECT_FALSE((*chat)[4].tool_call_id.has_value());
  EXPECT_EQ(text_of((*chat)[5]), "plain");
  EXPECT_FALSE((*chat)[5].tool_calls.has_value());
  EXPECT_EQ((*chat)[6].role, "assistant");
  EXPECT_EQ(text_of((*chat)[6]), "answer");
}

// Every request built from a stored session is one a strict chat service
// takes: each tool message answers a call of the assistant message just
// before it, and every call is answered. A call that a cut session left
// without a result gets a tool message saying it was interrupted; results
// are paired with their calls however earlier runs and releases stored
// them. The stored history stays as it was.
TEST_F(ConversationServiceTest, StoredSessionsAreSentAsRequestsAStrictServiceTakes) {
  const std::string calls =
      "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":["
      "{\"id\":\"c1\",\"type\":\"function\",\"function\":{\"name\":\"shell\",\"arguments\":{}}},"
      "{\"id\":\"c2\",\"type\":\"function\",\"function\":{\"name\":\"shell\",\"arguments\":{}}}]}\n";
  const std::string first_result =
      "{\"role\":\"tool_result\",\"content\":\"out1\",\"tool_call_id\":\"c1\"}\n";
  const std::string second_result =
      "{\"role\":\"tool_result\",\"content\":\"out2\",\"tool_call_id\":\"c2\"}\n";
  const auto call_list = [](std::vector<std::string> ids) {
    std::string list;
    for (const auto& id : ids) {
      if (!list.empty()) list += ",";
      list +=
          "{\"id\":\"" + id + "\",\"type\":\"function\",\"function\":{\"name\":\"shell\",\"arguments\":{}}}";
    }
    return "{\"role\":\"assistant\",\"content\":\"\",\"tool_calls\":[" + list + "]}\n";
  };
  const auto result = [](std::string content, std::optional<std::string> id = std::nullopt) {
    return "{\"role\":\"tool_result\",\"content\":\"" + content + "\"" +
           (id ? ",\"tool_call_id\":\"" + *id + "\"" : std::string()) + "}\n";
  };
  const auto line = [](std::string role, std::string content) {
    return "{\"role\":\"" + role + "\",\"content\":\"" + content + "\"}\n";
  };
  const std::string cut = std::string(kInterruptedCallText);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> sent;  // role[:tool call id]=content
  } cases[] = {
      {"cut in the first call",
       "{\"role\":\"user\",\"content\":\"q\"}\n" + calls,
       {"user=q", "assistant=", "tool:c1=" + cut, "tool:c2=" + cut}},
      {"cut in the second call",
       "{\"role\":\"user\",\"content\":\"q\"}\n" + calls + first_result,
       {"user=q", "assistant=", "tool:c1=out1", "tool:c2=" + cut}},
      {"a question after the cut",
       calls + "{\"role\":\"user\",\"content\":\"again\"}\n",
       {"assistant=", "tool:c1=" + cut, "tool:c2=" + cut, "user=again"}},
      {"results answered out of order, one missing, before a final answer",
       calls + second_result + "{\"role\":\"tool_plan\",\"content\":\"not sent\"}\n" +
           "{\"role\":\"assistant_final\",\"content\":\"done\"}\n",
       {"assistant=", "tool:c2=out2", "tool:c1=" + cut, "assistant=done"}},
      {"every call answered",
       calls + first_result + second_result,
       {"assistant=", "tool:c1=out1", "tool:c2=out2"}},
      {"a summary stored between a call and its result",
       line("user", "q") + call_list({"c1"}) + line("bridge", "s") + result("out1", "c1") +
           line("user", "again"),
       {"user=s", "assistant=", "tool:c1=out1", "user=again"}},
      {"a summary stored between two results of one call list",
       line("user", "q") + call_list({"c1", "c2"}) + result("out1", "c1") + line("bridge", "s") +
           result("out2", "c2"),
       {"user=s", "assistant=", "tool:c1=out1", "tool:c2=out2"}},
      {"a summary after the results",
       call_list({"c1"}) + result("out1", "c1") + line("bridge", "s") + line("user", "again"),
       {"user=s", "user=again"}},
      {"a notice after a summary that follows the results",
       call_list({"c1"}) + result("out1", "c1") + line("bridge", "s") + result("loop!"),
       {"user=s", "user=loop!"}},
      {"results of an earlier release without ids",
       line("user", "q") + call_list({"c1", "c2"}) + result("out1") + result("out2") + line("user", "again"),
       {"user=q", "assistant=", "tool:c1=out1", "tool:c2=out2", "user=again"}},
      {"fewer results without ids than calls",
       call_list({"c1", "c2", "c3"}) + result("out2", "c2") + result("out1"),
       {"assistant=", "tool:c2=out2", "tool:c1=out1", "tool:c3=" + cut}},
      {"a cheat sheet's result with an empty id and no call",
       line("user", "q") + line("tool_plan", "请求激活 Cheatsheet: k") + result("Cheatsheet: ok", "") +
           call_list({"c1"}) + result("out1", "c1"),
       {"user=q", "user=Cheatsheet: ok", "assistant=", "tool:c1=out1"}},
      {"a notice without an id after every call was answered",
       call_list({"c1"}) + result("out1", "c1") + result("loop!"),
       {"assistant=", "tool:c1=out1", "user=loop!"}},
      {"a result whose call is not in view", line("bridge", "s") + result("out9", "c9"), {"user=s"}},
      {"a call answered twice",
       call_list({"c1"}) + result("first", "c1") + result("again", "c1"),
       {"assistant=", "tool:c1=first"}},
      {"an empty call list",
       "{\"role\":\"assistant\",\"content\":\"hm\",\"tool_calls\":[]}\n" + line("user", "q"),
       {"assistant=hm", "user=q"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_from_file(c.file), c.sent);
  }
}

// The rule over a family of histories: whatever order the messages were
// stored in, the request built from them is one a strict chat service takes,
// and no result without an id is lost from it.
TEST(ChatMessages, EveryHistoryGivesARequestAStrictServiceTakes) {
  const auto call = [](std::string id) { return HistoryToolCall{std::move(id), "function", {"shell", {}}}; };
  const auto assistant = [](std::vector<HistoryToolCall> calls) {
    HistoryMessage m = testing::message("assistant", "");
    m.tool_calls = std::move(calls);
    return m;
  };
  const auto result = [](std::optional<std::string> id) {
    HistoryMessage m = testing::message("tool_result", "");
    m.tool_call_id = std::move(id);
    return m;
  };
  const std::vector<HistoryMessage> alphabet = {
      testing::message("user", ""),
      assistant({call("c1")}),
      assistant({call("c1"), call("c2")}),
      assistant({}),
      result("c1"),
      result("c2"),
      result(std::nullopt),
      result(""),
      testing::message("bridge", ""),
      testing::message("tool_plan", ""),
  };
  const auto check = [&](const std::vector<std::size_t>& letters) {
    ConversationState state;
    for (std::size_t i = 0; i < letters.size(); ++i) {
      HistoryMessage m = alphabet[letters[i]];
      m.content = "m" + std::to_string(i);
      state.messages.push_back(std::move(m));
    }
    llm::OpenRouterRequest request;
    request.messages = build_llm_messages(state);
    const std::string body = llm::serialize_chat_request(request);
    auto refusal = torvik::testing::tool_message_refusal(body, true);
    std::string history;
    for (std::size_t l : letters) history += std::to_string(l) + " ";
    EXPECT_FALSE(refusal) << history << "\n" << (refusal ? refusal->body : "") << "\n" << body;
    for (std::size_t i = view_start(state); i < state.messages.size(); ++i) {
      const HistoryMessage& m = state.messages[i];
      if (m.role != "tool_result" || !m.tool_call_id.value_or("").empty()) continue;
      EXPECT_NE(body.find("\"" + m.content + "\""), std::string::npos) << history << "\n" << body;
    }
  };
  // Every history of up to four messages.
  std::vector<std::size_t> letters;
  const std::function<void()> all = [&] {
    check(letters);
    if (letters.size() == 4) return;
    for (std::size_t l = 0; l < alphabet.size(); ++l) {
      letters.push_back(l);
      all();
      letters.pop_back();
    }
  };
  all();
  // And longer ones, drawn with a fixed seed.
  std::mt19937 random(70);
  for (int n = 0; n < 2000; ++n) {
    letters.assign(5 + random() % 8, 0);
    for (auto& l : letters) l = random() % alphabet.size();
    check(letters);
  }
}

TEST_F(ConversationServiceTest, AssistantToolCallsAddAQuarterOfTheirJsonLength) {
  std::vector<HistoryToolCall> calls{{"c1", "function", {"read", json::Json{{"path", "a"}}}}};
  ASSERT_TRUE(session_.add_assistant_message("abcdefgh", calls));
  HistoryMessage m = messages_of(session_).back();
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.importance, MessageImportance::High);
  const std::string json_text =
      R"([{"function":{"arguments":{"path":"a"},"name":"read"},"id":"c1","type":"function"}])";
  EXPECT_EQ(m.token_count, 2 + json_text.size() / 4);
}

TEST_F(ConversationServiceTest, ConcurrentSendersAreServedOneAtATimeInTheirOwnOrder) {
  const fs::path file = home_.root() / "busy.jsonl";
  ASSERT_TRUE(session_.bind_file(file));
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([handle = session_, t] {
        for (int i = 0; i < kEach; ++i) {
          EXPECT_TRUE(handle.add_message("user", fmt::format("{}:{}", t, i), MessageImportance::High));
        }
      });
    }
  }
  auto all = messages_of(session_);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(parse_session_file(read_file(file)), as_stored(all));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : all) {
    int t = std::stoi(m.content.substr(0, m.content.find(':')));
    int i = std::stoi(m.content.substr(m.content.find(':') + 1));
    EXPECT_EQ(i, next[t]++);
  }
}

TEST_F(ConversationServiceTest, HandlesShareOneServiceAndAMovedFromHandleReachesNone) {
  ConversationHandle copy = session_;
  EXPECT_TRUE(copy.same_service(session_));
  ASSERT_TRUE(copy.add_message("user", "via copy", MessageImportance::High));
  EXPECT_EQ(messages_of(session_).size(), 1u);

  ConversationHandle moved = std::move(copy);
  auto counters = copy.get_counters();  // NOLINT(bugprone-use-after-move): a moved-from handle is defined
  ASSERT_FALSE(counters.has_value());
  EXPECT_EQ(counters.error().message(), "actor dropped: channel closed");
  EXPECT_FALSE(copy.add_message("user", "lost", MessageImportance::High).has_value());
  EXPECT_TRUE(moved.get_counters().has_value());
}

TEST_F(ConversationServiceTest, FailuresCarryTheirKinds) {
  auto missing = session_.load_file(home_.root() / "missing.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound) << missing.error().to_string();

  const fs::path not_utf8 = home_.root() / "bad.jsonl";
  write_file(not_utf8, "{\"role\":\"user\",\"content\":\"\xff\"}\n");
  auto unreadable = session_.load_file(not_utf8);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code(), ErrorCode::InvalidArgument) << unreadable.error().to_string();

  // A file where the folder should be: the OS's error number and its kind.
  write_file(home_.root() / "blocker", "x");
  auto blocked = session_.bind_file(home_.root() / "blocker" / "s.jsonl");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().os_errno(), 0);
  EXPECT_EQ(blocked.error().code(), error_code_from_errno(blocked.error().os_errno()));

  ConversationHandle gone;
  auto dropped = gone.get_counters();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code(), ErrorCode::Unavailable);
}

}  // namespace
}  // namespace torvik::session
