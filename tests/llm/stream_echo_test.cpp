#include "llm/stream_echo.h"

#include <gtest/gtest.h>

#include "display/registry.h"
#include "llm/stream_chat.h"
#include "llm_test_support.h"
#include "support/fake_chat_server.h"
#include "support/recording_renderer.h"
#include "utils/json.h"

namespace torvik::llm {
namespace {

using torvik::testing::DisplayCapture;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using torvik::testing::RecordingRenderer;
using namespace torvik::llm::testing;

std::string delta(std::string_view content) {
  return json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
}

// The messages shown, as "<content>" for a piece and "|stop" for the end of
// the streamed text.
std::vector<std::string> shown_messages(const RecordingRenderer& renderer) {
  std::vector<std::string> out;
  for (const auto& s : renderer.messages()) {
    EXPECT_TRUE(s.stream);
    EXPECT_EQ(s.message.msg_type, "assistant_thought");
    out.push_back(s.message.stopped.value_or(false) ? "|stop" : s.message.msg_content);
  }
  return out;
}

TEST(MarkerStreamFilter, ShowsTextUpToTheToolCallMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> texts;  // render_text calls, in order
    bool stopped;
  } cases[] = {
      {"plain text, one character at a time", {"ab", "中"}, {"a", "b", "中"}, false},
      {"an html tag is shown with what follows the <", {"a<b>c"}, {"a", "<b", ">", "c"}, false},
      {"marker in one piece", {"x<TOOL_CALL>{\"a\":1}"}, {"x"}, true},
      {"marker split across pieces", {"ab<TOO", "L_CAL", "L>rest"}, {"a", "b"}, true},
      {"a second < flushes the first", {"<<TOOL_CALL>"}, {"<"}, true},
      {"a partial marker broken off", {"<TOOx"}, {"<TOOx"}, false},
      {"a partial marker is held back", {"hi <TOO"}, {"h", "i", " "}, false},
      {"nothing after the marker", {"<TOOL_CALL>", "more", "\n"}, {}, true},
  };
  for (const auto& c : cases) {
    auto renderer = std::make_shared<RecordingRenderer>();
    torvik::testing::ScopedProcessRenderer scope(renderer);
    MarkerStreamFilter filter(std::string("s1"));
    for (const auto& p : c.pieces) filter.feed(p);
    filter.finish();
    EXPECT_EQ(renderer->texts(), c.texts) << c.name;
    EXPECT_EQ(filter.stopped(), c.stopped) << c.name;
    std::vector<std::string> expected = c.texts;
    if (c.stopped) expected.push_back("|stop");
    EXPECT_EQ(shown_messages(*renderer), expected) << c.name;
    for (const auto& s : renderer->messages()) EXPECT_EQ(s.message.session_id, "s1") << c.name;
  }
}

// A renderer whose text is read afterwards, as output into a pipe is.
class ReadLaterRenderer final : public RecordingRenderer {
 public:
  bool shows_text_live() override { return false; }
};

// The console's text as it reads: the texts and lines printed, in order.
std::string printed(const RecordingRenderer& renderer) {
  std::string out;
  for (const auto& call : renderer.calls()) {
    if (call.starts_with("text:")) out += call.substr(5);
    if (call.starts_with("line:")) out += call.substr(5) + "\n";
  }
  return out;
}

TEST(StreamedReplyEcho, ShowsTheModelsTextWithControlsVisibleAndMarksABrokenOffReply) {
  const std::string abandoned = "\n" + std::string(kAbandonedReplyLine) + "\n";
  struct Case {
    const char* name;
    bool live;
    std::vector<std::string> pieces;
    bool completed;                     // finish(), else abandon()
    std::string console;                // what the console shows
    std::vector<std::string> messages;  // what the session's renderer gets
  } cases[] = {
      {"a clipboard write and a cleared screen",
       true,
       {"a\x1b]52;c;SGk=\x07", "\x1b[2Jb"},
       true,
       "a^[]52;c;SGk=^G^[[2Jb",
       {"a\x1b]52;c;SGk=\x07", "\x1b[2Jb"}},
      {"a C1 control cut between pieces",
       true,
       {"x\xC2",
        "\x9B"
        "2J"},
       true,
       "xM-^[2J",
       {"x\xC2",
        "\x9B"
        "2J"}},
      {"a CR LF cut between pieces", true, {"l1\r", "\nl2\r"}, true, "l1\r\nl2^M", {"l1\r", "\nl2\r"}},
      {"a character cut between pieces", true, {"\xE4\xB8", "\xAD!"}, true, "中!", {"\xE4\xB8", "\xAD!"}},
      {"a reply that broke off", true, {"STAL"}, false, "STAL" + abandoned, {"STAL", "|stop"}},
      {"a reply that broke off at a line end",
       true,
       {"line\n"},
       false,
       "line\n" + std::string(kAbandonedReplyLine) + "\n",
       {"line\n", "|stop"}},
      {"nothing came before the break", true, {}, false, "", {}},
      {"read later: written once complete",
       false,
       {"a", "\x1b[2J", "b"},
       true,
       "a^[[2Jb",
       {"a", "\x1b[2J", "b"}},
      {"read later: a broken-off reply is not written", false, {"STAL"}, false, "", {"STAL", "|stop"}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<RecordingRenderer> renderer =
        c.live ? std::make_shared<RecordingRenderer>() : std::make_shared<ReadLaterRenderer>();
    torvik::testing::ScopedProcessRenderer scope(renderer);
    {
      StreamedReplyEcho echo(std::string("s1"));
      for (const auto& piece : c.pieces) echo.show(piece);
      c.completed ? echo.finish() : echo.abandon();
      echo.show("after the end");  // ignored
    }
    EXPECT_EQ(printed(*renderer), c.console) << c.name;
    if (!c.live) {  // written in one piece
      EXPECT_LE(renderer->texts().size(), 1U) << c.name;
    }
    EXPECT_EQ(shown_messages(*renderer), c.messages) << c.name;
  }
}

TEST(StreamedReplyEcho, AnEchoLeftUnendedIsAbandoned) {
  DisplayCapture shown;
  {
    StreamedReplyEcho echo(std::nullopt);
    echo.show("half");
  }
  EXPECT_EQ(printed(*shown), "half\n" + std::string(kAbandonedReplyLine) + "\n");
}

TEST(DispatchDisplayEvent, GoesToTheSessionsRendererElseTheProcessWideOne) {
  DisplayCapture global;
  auto mine = std::make_shared<RecordingRenderer>();
  display::register_session_renderer("mine", mine);
  display::DisplayMessage m;
  m.msg_type = "tool_plan";
  m.msg_content = "for mine";
  m.session_id = "mine";
  dispatch_display_event(m, false);
  m.msg_content = "for other";
  m.session_id = "other";
  dispatch_display_event(m, true);
  display::unregister_session_renderer("mine");
  ASSERT_EQ(mine->messages().size(), 1u);
  EXPECT_EQ(mine->messages()[0].message.msg_content, "for mine");
  EXPECT_FALSE(mine->messages()[0].stream);
  ASSERT_EQ(global->messages().size(), 1u);
  EXPECT_EQ(global->messages()[0].message.msg_content, "for other");
  EXPECT_TRUE(global->messages()[0].stream);
}

// The streamed call with the marker filter as its content handler.
TEST(StreamCallMarkerMode, TextStopsAtTheMarkerAndTheEndIsAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;
    std::vector<std::string> messages;
  } cases[] = {
      {"marker", {"A<TOOL", "_CALL>{\"tool\":\"x\"}</TOOL_CALL>"}, {"A", "|stop", "|stop"}},
      // The closing line feed breaks the partial marker, so both are shown.
      {"partial marker at the end", {"hi <TOO"}, {"h", "i", " ", "<TOO\n", "|stop"}},
      {"no marker", {"ok\n"}, {"o", "k", "\n", "|stop"}},
  };
  for (const auto& c : cases) {
    FakeChatServer server;
    std::vector<std::string> data;
    for (const auto& d : c.deltas) data.push_back(delta(d));
    server.push_chat(FakeAnswer::sse(data));
    DisplayCapture shown;
    MarkerStreamFilter filter(std::string("s2"));
    ChatCallOptions options;
    options.on_stream_content = [&](std::string_view piece) { filter.feed(piece); };
    auto r = stream_chat_completion(make_client(test_config(server.base_url())),
                                    {new_chat_message("user", "q")}, options, std::string("s2"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    filter.finish();
    std::string whole;
    for (const auto& d : c.deltas) whole += d;
    EXPECT_EQ(r->content, whole) << c.name;  // the reply keeps all its text
    EXPECT_EQ(shown_messages(*shown), c.messages) << c.name;
  }
}

TEST(StreamCallMarkerMode, APlainAnswerIsShownThroughTheHandlerAndEnded) {
  FakeChatServer server;
  server.push_chat(FakeAnswer::chat_reply("a<TOOL_CALL>b"));
  DisplayCapture shown;
  MarkerStreamFilter filter(std::nullopt);
  ChatCallOptions options;
  options.on_stream_content = [&](std::string_view piece) { filter.feed(piece); };
  auto r = stream_chat_completion(make_client(test_config(server.base_url())),
                                  {new_chat_message("user", "q")}, options);
  ASSERT_TRUE(r) << r.error().to_string();
  filter.finish();
  EXPECT_EQ(r->content, "a<TOOL_CALL>b");
  EXPECT_EQ(shown_messages(*shown), (std::vector<std::string>{"a", "|stop", "|stop"}));
}

TEST(StreamCallMarkerMode, AFailedCallSendsNoEndMessage) {
  FakeChatServer server;
  server.push_chat(FakeAnswer::text(500, "x"));
  DisplayCapture shown;
  auto r =
      stream_chat_completion(make_client(test_config(server.base_url())), {new_chat_message("user", "q")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(shown->messages().empty());
}

}  // namespace
}  // namespace torvik::llm
