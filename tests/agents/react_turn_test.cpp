#include "agents/react_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm_client.h"
#include "support/fake_chat_server.h"
#include "support/log_capture.h"
#include "support/recording_renderer.h"
#include "support/scripted_chat_client.h"
#include "support/temp_home.h"

namespace torvik::agents {
namespace {

using ::testing::HasSubstr;
using torvik::testing::DisplayCapture;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using torvik::testing::LogCapture;
using torvik::testing::ScriptedChatClient;

constexpr std::uint64_t kNoon = 1700000000000ULL;  // 2023-11-14 22:13:20 UTC

const std::string kFinalJson = R"({"thought":"t","needs_tool":false,"final_answer":"done"})";

std::string text_of(const llm::OpenRouterMessage& message) {
  if (const auto* text = std::get_if<std::string>(&message.content)) return *text;
  return "<parts>";
}

// role: text of every message.
std::vector<std::string> outline(const std::vector<llm::OpenRouterMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.role + ": " + text_of(m));
  return out;
}

// A window source answering from a list, one title per turn.
WindowTitleSource windows(std::vector<std::optional<std::string>> titles) {
  auto shared = std::make_shared<std::vector<std::optional<std::string>>>(std::move(titles));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next]() -> std::optional<std::string> {
    return *next < shared->size() ? (*shared)[(*next)++] : std::nullopt;
  };
}

tools::MediaContent png(std::string description) {
  tools::MediaContent media;
  media.description = std::move(description);
  media.mime_type = "image/png";
  media.data = {'P', 'N', 'G'};
  return media;
}

class ReactTurn : public ::testing::Test {
 protected:
  ReactTurn() {
    params.system_prompt = "SYSTEM";
    params.llm_client = client;
    params.max_iterations = 10;
    context.transcript.emplace_back("user", "task");
  }

  Result<AgentAction> turn(const WindowTitleSource& source = windows({}),
                           std::optional<std::string> session = std::string("s1")) {
    return run_react_turn(params, 1, context, abort_flag, conversation, session, source);
  }

  torvik::testing::TempHome home;
  std::shared_ptr<ScriptedChatClient> client = std::make_shared<ScriptedChatClient>();
  ReactRunParams params;
  ReactRunContext context;
  global_state::InterruptFlag abort_flag;
  session::ConversationHandle conversation = session::spawn_conversation_service({});
};

TEST_F(ReactTurn, MessagesAreSystemRulesHistoryImageEnvironmentNote) {
  ASSERT_TRUE(conversation.add_message("user", "open the editor", session::MessageImportance::High));
  tools::ToolExecutionRecord shot{"screenshot",      "shot taken", "shot taken", "c1",
                                  png("the screen"), {},           {},           true};
  ASSERT_TRUE(conversation.add_tool_result(shot));
  auto history = conversation.get_chat_messages();
  ASSERT_TRUE(history);
  ASSERT_FALSE(history->empty());
  params.multimodal_model = "vision-model";
  client->push_chat(ScriptedChatClient::text(kFinalJson));

  auto action = turn(windows({"Editor"}));
  ASSERT_TRUE(action) << action.error().message();
  EXPECT_EQ(action->final_answer, "done");

  auto calls = client->chat_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& messages = calls[0].messages;
  ASSERT_EQ(messages.size(), 2 + history->size() + 2);
  EXPECT_EQ(outline(messages).front(), "system: SYSTEM");  // no catalogue without tool definitions
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(text_of(messages[1]), kDefaultResponseRules);
  const auto sent = outline(messages);
  const auto kept = outline(*history);
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.begin() + 2 + static_cast<long>(kept.size())),
            kept);
  const auto& image = messages[2 + history->size()];
  EXPECT_EQ(image.role, "user");
  const auto* parts = std::get_if<llm::MultimodalContent>(&image.content);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ(std::get<llm::TextPart>((*parts)[0]).text, "the screen");
  EXPECT_EQ(std::get<llm::ImageUrlPart>((*parts)[1]).image_url.url, "data:image/png;base64,UE5H");
  const std::string note = text_of(messages.back());
  EXPECT_EQ(messages.back().role, "user");
  EXPECT_TRUE(
      note.starts_with("【环境更新】\n- 字段: 当前激活窗口标题\n- 旧值: <None>\n- 新值: Editor\n- 时间: "))
      << note;
  // The image goes to the multimodal model; the call can be aborted.
  EXPECT_EQ(calls[0].options.model, "vision-model");
  EXPECT_TRUE(calls[0].options.interrupt);
  EXPECT_EQ(calls[0].options.session_id, "s1");
  EXPECT_FALSE(calls[0].options.tools);
  ASSERT_EQ(context.transcript.size(), 2u);
  EXPECT_EQ(context.transcript[1], (std::pair<std::string, std::string>("environment", note)));
}

TEST_F(ReactTurn, WithoutAMultimodalModelNoImageIsSentAndTheModelStays) {
  tools::ToolExecutionRecord shot{"screenshot", "ok", "ok", {}, png("x"), {}, {}, true};
  ASSERT_TRUE(conversation.add_tool_result(shot));
  client->push_chat(ScriptedChatClient::text(kFinalJson));
  ASSERT_TRUE(turn());
  auto call = client->chat_calls().at(0);
  for (const auto& m : call.messages) EXPECT_TRUE(std::holds_alternative<std::string>(m.content));
  EXPECT_FALSE(call.options.model);
}

TEST_F(ReactTurn, EmptyHistoryAndOwnResponseRules) {
  params.response_rules = "MY RULES";
  client->push_chat(ScriptedChatClient::text(kFinalJson));
  ASSERT_TRUE(turn());
  EXPECT_EQ(outline(client->chat_calls().at(0).messages),
            (std::vector<std::string>{"system: SYSTEM", "user: MY RULES"}));
}

TEST_F(ReactTurn, AConversationThatDoesNotAnswerGivesNoHistoryAndNoImage) {
  ASSERT_TRUE(conversation.add_message("user", "earlier", session::MessageImportance::High));
  session::ConversationHandle gone = std::move(conversation);  // the moved-from handle reaches no service
  params.multimodal_model = "vision-model";
  client->push_chat(ScriptedChatClient::text(kFinalJson));
  auto action = turn(windows({"Terminal"}));
  ASSERT_TRUE(action) << action.error().message();
  auto call = client->chat_calls().at(0);
  auto sent = outline(call.messages);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "system: SYSTEM");
  EXPECT_EQ(call.messages[1].role, "user");
  EXPECT_THAT(sent[2], HasSubstr("- 新值: Terminal\n"));
  EXPECT_FALSE(call.options.model);
}

TEST_F(ReactTurn, NativeAgentsGetTheSkillsCatalogueAndReadFunctionCalls) {
  params.tool_definitions = std::vector<llm::ToolDefinition>{};
  llm::ChatCompletionReply reply;
  reply.content = "need a list";
  reply.tool_calls = {{"call-1", "function", {"list_files", R"({"path":"."})"}}};
  client->push_chat(reply);
  auto action = turn();
  ASSERT_TRUE(action) << action.error().message();
  ASSERT_EQ(action->tool_calls.size(), 1u);
  EXPECT_EQ(action->tool_calls[0], (ToolCall{"list_files", {{"path", "."}}, "", "call-1"}));
  EXPECT_EQ(action->thought, "need a list");

  auto call = client->chat_calls().at(0);
  const std::string system = text_of(call.messages.at(0));
  EXPECT_TRUE(system.starts_with("SYSTEM## Skills\n")) << system.substr(0, 40);
  EXPECT_THAT(system, HasSubstr("<available_skills>\n  <skill>\n    <name>"));
  EXPECT_TRUE(system.ends_with("</available_skills>"));
  EXPECT_THAT(system, HasSubstr(home.home().string()));  // absolute SKILL.md paths
  // An empty definition list sends no tools.
  ASSERT_TRUE(call.options.tools);
  EXPECT_TRUE(call.options.tools->empty());
}

TEST_F(ReactTurn, CallErrorsEndTheTurn) {
  client->push_chat(fail(ErrorCode::Unavailable, "busy"));
  auto a = turn();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "busy");
  EXPECT_EQ(a.error().code(), ErrorCode::Unavailable);

  // An abort requested before the call.
  client->hold();
  abort_flag.set();
  auto aborted = turn();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().code(), ErrorCode::Aborted);
}

TEST_F(ReactTurn, AReplyParserReadsTheContent) {
  struct Parser final : ReplyParser {
    Result<AgentAction> parse(std::string_view content, std::uint32_t iteration) const override {
      AgentAction a;
      a.thought = std::string(content) + "@" + std::to_string(iteration);
      return a;
    }
  };
  params.response_parser = std::make_shared<Parser>();
  client->push_chat(ScriptedChatClient::text("<TOOL_CALL>x</TOOL_CALL>"));
  auto a = run_react_turn(params, 4, context, abort_flag, conversation, std::nullopt, windows({}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->thought, "<TOOL_CALL>x</TOOL_CALL>@4");
}

TEST(EnvironmentTracking, WindowChangesAcrossTurns) {
  ReactRunContext context;
  struct Step {
    std::optional<std::string> title;
    std::optional<std::string> old_value;  // of the note, when one is expected
    std::optional<std::string> new_value;
    bool note;
  } steps[] = {
      {std::nullopt, {}, {}, false},  // no window on the first turn
      {"A", std::nullopt, "A", true},          {"A", {}, {}, false},          {"B", "A", "B", true},
      {std::nullopt, "B", std::nullopt, true}, {std::nullopt, {}, {}, false},
  };
  std::size_t changes = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    auto note = observe_foreground_window(context, s.title, kNoon + i);
    ASSERT_EQ(note.has_value(), s.note) << i;
    EXPECT_EQ(context.last_window_capture->title, s.title) << i;
    EXPECT_EQ(context.last_window_capture->captured_at_ms, kNoon + i) << i;
    if (!s.note) continue;
    ++changes;
    ASSERT_EQ(context.environment_changes.size(), changes);
    EXPECT_EQ(context.environment_changes.back(),
              (EnvironmentChange{"当前激活窗口标题", s.old_value, s.new_value, kNoon + i}));
    EXPECT_EQ(context.window_title, s.title);
    EXPECT_EQ(context.transcript.back().first, "environment");
    EXPECT_EQ(context.transcript.back().second, *note);
  }
  EXPECT_EQ(context.transcript.size(), changes);
}

TEST(EnvironmentTracking, NoteDescribesTheNewestChange) {
  EXPECT_FALSE(build_environment_update_note({}));
  std::vector<EnvironmentChange> changes = {
      {"当前激活窗口标题", std::nullopt, "A", 0},
      {"当前激活窗口标题", "A", std::nullopt, kNoon},
  };
  EXPECT_EQ(
      build_environment_update_note(changes),
      "【环境更新】\n- 字段: 当前激活窗口标题\n- 旧值: A\n- 新值: <None>\n- 时间: 2023-11-14 22:13:20 UTC\n");
  changes.back().timestamp_ms = UINT64_MAX;
  EXPECT_THAT(*build_environment_update_note(changes), HasSubstr("- 时间: 18446744073709551615\n"));
}

TEST(EnvironmentTracking, ThisDesktopReportsNoForegroundWindowWithoutAWindowSystem) {
  // Without a desktop backend the read answers "no window"; the turn then
  // adds no note.
  ReactRunContext context;
  EXPECT_FALSE(observe_foreground_window(context, capture_foreground_window_title(), kNoon));
}

// Streamed turns against a scripted loopback model: the text is shown live.
class StreamedTurn : public ::testing::Test {
 protected:
  StreamedTurn() {
    llm::RealLLMConfig config;
    config.provider = "openai";
    config.api_key = "sk-test";
    config.base_url = fake.base_url();
    config.model = "test-model";
    params.llm_client = std::make_shared<llm::RealLLMChatClient>(*llm::RealLLMChatClient::create(config));
    params.system_prompt = "SYSTEM";
    params.max_iterations = 10;
    params.stream = true;
  }

  static std::string delta(std::string_view content) {
    return json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
  }

  torvik::testing::TempHome home;
  FakeChatServer fake;
  DisplayCapture display;
  ReactRunParams params;
  ReactRunContext context;
  global_state::InterruptFlag abort_flag;
  session::ConversationHandle conversation = session::spawn_conversation_service({});
};

TEST_F(StreamedTurn, JsonRepliesAreShownUpToAToolCallMarker) {
  fake.push_chat(
      FakeAnswer::sse({delta(R"({"thought":"t",)"), delta(R"("needs_tool":false,"final_answer":"ok"})")}));
  auto a = run_react_turn(params, 1, context, abort_flag, conversation, std::string("s1"), windows({}));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->final_answer, "ok");
  std::string shown;
  for (const auto& t : display->texts()) shown += t;
  EXPECT_EQ(shown, R"({"thought":"t","needs_tool":false,"final_answer":"ok"})"
                   "\n");
  // Marker mode shows one character at a time.
  EXPECT_GT(display->texts().size(), 10u);
  auto messages = display->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().message.stopped, true);
  EXPECT_EQ(messages.back().message.session_id, "s1");
  // The request carried no tools.
  auto body = json::parse_strict(fake.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("tools"));
  EXPECT_EQ((*body)["stream"], true);

  struct Parser final : ReplyParser {
    Result<AgentAction> parse(std::string_view content, std::uint32_t) const override {
      AgentAction a;
      a.thought = std::string(content);
      return a;
    }
  };
  params.response_parser = std::make_shared<Parser>();
  DisplayCapture second;
  fake.push_chat(
      FakeAnswer::sse({delta("Let me look.<TOOL"), delta("_CALL>{\"tool\":\"shell\"}</TOOL_CALL>")}));
  auto b = run_react_turn(params, 2, context, abort_flag, conversation, std::string("s1"), windows({}));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->thought, "Let me look.<TOOL_CALL>{\"tool\":\"shell\"}</TOOL_CALL>");
  std::string shown_second;
  for (const auto& t : second->texts()) shown_second += t;
  EXPECT_EQ(shown_second, "Let me look.");
}

TEST_F(StreamedTurn, NativeStreamingShowsAllTextAndReadsMergedCalls) {
  params.tool_definitions = std::vector<llm::ToolDefinition>{
      llm::ToolDefinition{"function", {"shell", "run", nlohmann::json{{"type", "object"}}}}};
  fake.push_chat(FakeAnswer::sse({
      delta("<b>checking</b>"),
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"shell","arguments":"{\"command\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})",
  }));
  auto a = run_react_turn(params, 1, context, abort_flag, conversation, std::string("s1"), windows({}));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->tool_calls.size(), 1u);
  EXPECT_EQ(a->tool_calls[0], (ToolCall{"shell", {{"command", "ls"}}, "", "c1"}));
  EXPECT_EQ(a->thought, "<b>checking</b>");
  EXPECT_EQ(display->texts(), (std::vector<std::string>{"<b>checking</b>", "\n"}));
  auto body = json::parse_strict(fake.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["tools"].size(), 1u);
}

TEST_F(StreamedTurn, AFailedStreamEndsTheTurnWithItsText) {
  fake.push_chat(FakeAnswer::text(500, "x"));
  auto a = run_react_turn(params, 1, context, abort_flag, conversation, std::string("s1"), windows({}));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "服务器错误 (500 Internal Server Error)\n服务暂时不可用，请稍后重试\n\n x");
  EXPECT_TRUE(display->messages().empty());
}

}  // namespace
}  // namespace torvik::agents
