#include "llm/chat_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"

namespace torvik::llm {
namespace {

TEST(ToolCallMerger, MergesFragmentsInIndexOrder) {
  ToolCallMerger m;
  m.merge({0, "B", StreamFunctionCall{"second", "{\"a\":"}});
  m.merge({0, std::nullopt, StreamFunctionCall{std::nullopt, "1}"}});
  m.merge({1, "A", StreamFunctionCall{"first", "{}"}});
  m.merge({0, std::nullopt, StreamFunctionCall{"", std::nullopt}});  // empty name keeps the name
  m.merge({1, "A2", std::nullopt});                                  // a new id replaces
  m.merge({7, std::nullopt, std::nullopt});                          // index only
  auto calls = m.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (OpenRouterToolCall{"B", "function", {"second", "{\"a\":1}"}}));
  EXPECT_EQ(calls[1], (OpenRouterToolCall{"A2", "function", {"first", "{}"}}));
  EXPECT_EQ(calls[2], (OpenRouterToolCall{"", "function", {"", ""}}));
}

struct ReadOutcome {
  Result<StreamedReply> reply;
  std::vector<std::string> pieces;
};

ReadOutcome read_stream(std::string_view body, std::size_t piece = 0, int status = 200) {
  std::vector<std::string> pieces;
  ChatStreamReader r(status, [&](std::string_view p) { pieces.emplace_back(p); });
  Status fed;
  if (piece == 0) {
    fed = r.feed(body);
  } else {
    for (std::size_t i = 0; i < body.size() && fed; i += piece) fed = r.feed(body.substr(i, piece));
  }
  auto reply = r.finish();
  if (!fed) {
    EXPECT_FALSE(reply);
  }
  return {std::move(reply), pieces};
}

std::string event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

TEST(ChatStreamReader, TextPiecesToolCallsAndUsage) {
  std::string body =
      event(R"({"choices":[{"delta":{"role":"assistant","content":"A"}}]})") +
      event(R"({"choices":[{"delta":{"content":"B中"},"finish_reason":null}]})") + event("[DONE]") +
      event(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"a","function":{"name":"x","arguments":"{}"}}]}},)"
          R"({"delta":{"content":"C","tool_calls":[{"index":0,"id":"b","function":{"name":"y","arguments":""}}]}}]})") +
      event("not json") +
      event(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})") +
      event(R"({"usage":{"prompt_tokens":9,"completion_tokens":9,"total_tokens":18}})") +
      "data: {\"choices\":[{\"delta\":{\"content\":\"lost\"}}]}\n";
  for (std::size_t piece : {0u, 1u, 2u, 7u, 1024u}) {
    auto out = read_stream(body, piece);
    ASSERT_TRUE(out.reply) << out.reply.error().to_string();
    EXPECT_EQ(out.reply->content, "AB中C");
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"A", "B中", "C"}));
    ASSERT_EQ(out.reply->tool_calls.size(), 2u);
    EXPECT_EQ(out.reply->tool_calls[0].id, "b");  // index 0 first, whatever the ids
    EXPECT_EQ(out.reply->tool_calls[1].id, "a");
    EXPECT_EQ(out.reply->usage, (OpenRouterUsage{1, 2, 3}));
  }
}

TEST(ChatStreamReader, CrlfStreamIsRead) {
  auto out = read_stream(
      "data: {\"choices\":[{\"delta\":{\"content\":\"A\"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"B\"}}]}\r\n\r\n",
      3);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->content, "AB");
}

TEST(ChatStreamReader, ErrorDataLineEndsTheStream) {
  struct Case {
    std::string data;
    int status;
    std::string prefix;
  } cases[] = {
      {R"({"error":{"message":"slow down","code":429}})", 200, "API速率限制 (429 Too Many Requests)"},
      {R"({"error":{"message":"boom","code":"server_error"}})", 200, "LLM API错误 (状态码: 200 OK): "},
      {R"({"error":{"message":"boom","code":1234}})", 200, "LLM API错误 (状态码: 200 OK): "},
      {R"({"error":"x"})", 200, "LLM API错误 (状态码: 200 OK): "},
  };
  for (const auto& c : cases) {
    auto out = read_stream(event(R"({"choices":[{"delta":{"content":"A"}}]})") + event(c.data) +
                               event(R"({"choices":[{"delta":{"content":"B"}}]})"),
                           5, c.status);
    ASSERT_FALSE(out.reply) << c.data;
    EXPECT_TRUE(out.reply.error().message().starts_with(c.prefix)) << out.reply.error().message();
    EXPECT_TRUE(out.reply.error().message().ends_with(c.data)) << out.reply.error().message();
    EXPECT_EQ(out.pieces, std::vector<std::string>{"A"});
  }
  // An "error" key holding null is not an error object.
  auto null_error = read_stream(event(R"({"error":null})"));
  ASSERT_TRUE(null_error.reply);
}

TEST(ChatStreamReader, WholeBodyJsonValue) {
  auto plain = read_stream(
      R"({"choices":[{"message":{"role":"assistant","content":"hello","tool_calls":[)"
      R"({"id":"z","type":"function","function":{"name":"n","arguments":"{}"}},)"
      R"({"id":"a","type":"function","function":{"name":"m","arguments":"{}"}}]},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":5,"completion_tokens":6,"total_tokens":11}})"
      "\n",
      4);
  ASSERT_TRUE(plain.reply);
  ASSERT_TRUE(plain.reply->plain);  // handed over whole, for the caller to take as a plain answer
  EXPECT_EQ(plain.reply->plain->choices.at(0).message.content, "hello");
  ASSERT_EQ(plain.reply->plain->choices.at(0).message.tool_calls->size(), 2u);
  EXPECT_EQ(plain.reply->plain->usage, (OpenRouterUsage{5, 6, 11}));
  EXPECT_EQ(plain.reply->content, "");
  EXPECT_TRUE(plain.reply->tool_calls.empty());
  EXPECT_FALSE(plain.reply->usage);
  EXPECT_TRUE(plain.pieces.empty());

  // An answer without choices is handed over too (the caller fails it).
  auto no_choice = read_stream(R"({"choices":[]})");
  ASSERT_TRUE(no_choice.reply);
  ASSERT_TRUE(no_choice.reply->plain);
  EXPECT_TRUE(no_choice.reply->plain->choices.empty());

  const std::string err = R"({"error":{"message":"bad key","type":"auth","code":401}})";
  auto auth = read_stream(err, 3);
  ASSERT_FALSE(auth.reply);
  EXPECT_EQ(auth.reply.error().message(),
            "API认证失败 (401 Unauthorized)\n请检查 LLM_API_KEY 环境变量是否正确设置\n\n " + err);

  const std::string err2 = R"({"error":{"message":"odd","code":"x"}})";
  auto other = read_stream(err2, 0, 202);
  ASSERT_FALSE(other.reply);
  EXPECT_EQ(other.reply.error().message(), "LLM API错误 (状态码: 202 Accepted): " + err2);

  for (const char* body : {R"({"object":"x"})", R"([1,2])", "plain text", ""}) {
    auto empty = read_stream(body);
    ASSERT_TRUE(empty.reply) << body;
    EXPECT_EQ(empty.reply->content, "");
    EXPECT_TRUE(empty.reply->tool_calls.empty());
    EXPECT_FALSE(empty.reply->usage);
    EXPECT_FALSE(empty.reply->plain) << body;
  }
}

TEST(ChatStreamReader, JsonOverTwoDataLinesIsDropped) {
  auto out = read_stream("data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"A\"}}]}\n\n");
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->content, "");
}

// The in-place chunk reader either gives exactly what the general reader
// gives or leaves the text to it; it never accepts what the general reader
// refuses.
TEST(ScanStreamChunk, AgreesWithTheGeneralReader) {
  struct Case {
    std::string text;
    bool fast;  // the in-place reader takes it
  } cases[] = {
      {R"({"choices":[{"delta":{"content":"A"}}]})", true},
      {R"( {"id":"c1","object":"chunk","created":17,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"B中"},"finish_reason":null,"logprobs":null}]} )",
       true},
      {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\t\u4e2d\ud83d\ude00\u0000"}}]})", true},
      {R"({"choices":[{"delta":{"content":null,"tool_calls":[{"index":3,"id":"x","function":{"name":"n","arguments":"{\"k\":1}"}},{"index":0}]}}]})",
       true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":null,"function":null}]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":null}},{"delta":{}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":4294967295,"cost":0.25}})",
       true},
      {R"({"choices":[],"usage":null,"x":[1,-2,0.5,true,false,null,{"a":{"b":[]}},"s"]})", true},
      {R"({"choices":[],"error":{"message":"m"}})", true},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":4294967296}})",
       false},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3.0}})", false},
      {R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":-0}})", false},
      {R"({"choices":[{"delta":{"content":"A"}}],"choices":[]})", false},
      {R"({"choices":[{"delta":{"content":"A","x":1,"x":2}}]})", false},
      {R"({"choices":[{"delta":{"content":"A"}}],"o":{"k":1,"\u006b":2}})", false},
      {R"({"choices":[{"delta":{"content":5}}]})", false},
      {R"({"choices":[{"delta":null}]})", false},
      {R"({"choices":[{"finish_reason":"stop"}]})", false},
      {R"({"choices":null})", false},
      {R"({"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})", false},
      {R"({"choices":[{"delta":{"content":"\ud800"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\x"}}]})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}", false},
      // Escapes and stops on both sides of sixteen-byte boundaries, raw
      // non-ASCII text beside escaped text.
      {R"({"choices":[{"delta":{"content":"0123456789abcde\"0123456789abcdef\n0123456789abcdefg\u4f60\u597d你好\ud83d\ude00"}}]})",
       true},
      {R"({"choices":[{"delta":{"content":"中文中文中文中文中文中文中文\"\\"}}]})", true},
      {"{\"choices\":[{\"delta\":{\"content\":\"0123456789abcdef0123\\n45678\x01\"}}]}", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"0123456789abcdef0123456789\x1f\"}}]}", false},
      {R"({"choices":[]} x)", false},
      {R"({"choices":[],})", false},
      {R"({"choices":[1e2]})", false},
      {R"({"choices":[],"n":01})", false},
      {R"([{"choices":[]}])", false},
      {std::string(70, '[') + std::string(70, ']'), false},
      {R"({"choices":[],"deep":)" + std::string(100, '[') + std::string(100, ']') + "}", false},
  };
  for (const auto& c : cases) {
    ChunkView view;
    std::string scratch;
    const bool fast = scan_stream_chunk(c.text, view, scratch);
    EXPECT_EQ(fast, c.fast) << c.text;
    auto general = parse_stream_chunk(c.text);
    if (!fast) continue;
    ASSERT_TRUE(general) << c.text;
    ASSERT_EQ(view.choices.size(), general->choices.size()) << c.text;
    for (std::size_t i = 0; i < view.choices.size(); ++i) {
      const auto& want = general->choices[i].delta;
      const auto& got = view.choices[i];
      EXPECT_EQ(got.content.has_value(), want.content.has_value()) << c.text;
      if (want.content) {
        EXPECT_EQ(*got.content, *want.content) << c.text;
      }
      EXPECT_EQ(got.has_tool_calls, want.tool_calls.has_value()) << c.text;
      if (!want.tool_calls) continue;
      ASSERT_EQ(got.end_fragment - got.first_fragment, want.tool_calls->size()) << c.text;
      for (std::size_t k = 0; k < want.tool_calls->size(); ++k) {
        const auto& f = view.fragments[got.first_fragment + k];
        const auto& w = (*want.tool_calls)[k];
        EXPECT_EQ(f.index, w.index);
        EXPECT_EQ(f.id, w.id ? std::optional<std::string_view>(*w.id) : std::nullopt);
        EXPECT_EQ(f.has_function, w.function.has_value());
        if (w.function) {
          EXPECT_EQ(f.name,
                    w.function->name ? std::optional<std::string_view>(*w.function->name) : std::nullopt);
          EXPECT_EQ(f.arguments, w.function->arguments
                                     ? std::optional<std::string_view>(*w.function->arguments)
                                     : std::nullopt);
        }
      }
    }
    EXPECT_EQ(view.usage, general->usage) << c.text;
  }
}

// A stream read in pieces of every size gives the same reply as the chunks
// read one by one with the general reader.
TEST(ChatStreamReader, PiecesOfEverySizeGiveTheSameReply) {
  std::string body;
  for (int i = 0; i < 6; ++i) {
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"第" + std::to_string(i) +
            "段\\n\",\"tool_calls\":[{\"index\":" + std::to_string(i % 2) +
            ",\"function\":{\"arguments\":\"" + std::to_string(i) + "\"}}]}}]}" +
            (i % 2 ? "\r\n\r\n" : "\n\n");
  }
  auto whole = read_stream(body);
  ASSERT_TRUE(whole.reply);
  EXPECT_EQ(whole.reply->content, "第0段\n第1段\n第2段\n第3段\n第4段\n第5段\n");
  ASSERT_EQ(whole.reply->tool_calls.size(), 2u);
  EXPECT_EQ(whole.reply->tool_calls[0].function.arguments, "024");
  EXPECT_EQ(whole.reply->tool_calls[1].function.arguments, "135");
  for (std::size_t piece = 1; piece <= 40; ++piece) {
    auto out = read_stream(body, piece);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->content, whole.reply->content) << piece;
    EXPECT_EQ(out.reply->tool_calls, whole.reply->tool_calls) << piece;
    EXPECT_EQ(out.pieces, whole.pieces) << piece;
  }
}

// An event cut in two at every byte, inside escapes, inside escaped and raw
// CJK characters and inside a surrogate pair, gives the same text as the
// event read whole.
TEST(ChatStreamReader, EventCutAtEveryByteGivesTheSameText) {
  const std::string body =
      event(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,"model":"gpt-4o",)"
            R"("choices":[{"index":0,"delta":{"content":"\u4f60\u597d，\"配置\"\n\ud83d\ude00 C:\\路径\t"},)"
            R"("logprobs":null,"finish_reason":null}]})") +
      event(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"w","arguments":"{\"p\":\"\u6587\"}"}}]}}]})");
  auto whole = read_stream(body);
  ASSERT_TRUE(whole.reply);
  EXPECT_EQ(whole.reply->content, "你好，\"配置\"\n😀 C:\\路径\t");
  ASSERT_EQ(whole.reply->tool_calls.size(), 1u);
  EXPECT_EQ(whole.reply->tool_calls[0].function.arguments, "{\"p\":\"文\"}");
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    std::vector<std::string> pieces;
    ChatStreamReader reader(200, [&](std::string_view p) { pieces.emplace_back(p); });
    ASSERT_TRUE(reader.feed(std::string_view(body).substr(0, cut)));
    ASSERT_TRUE(reader.feed(std::string_view(body).substr(cut)));
    auto reply = reader.finish();
    ASSERT_TRUE(reply) << cut;
    EXPECT_EQ(reply->content, whole.reply->content) << cut;
    EXPECT_EQ(reply->tool_calls, whole.reply->tool_calls) << cut;
    EXPECT_EQ(pieces, whole.pieces) << cut;
  }
}

// A service that cuts its text by UTF-16 units sends the two halves of a
// character in two chunks, each a surrogate escape alone: the halves are
// joined before the text is handed on; a half that no other completes is
// shown as U+FFFD, and no other text is lost.
TEST(ChatStreamReader, ACharacterSplitIntoTwoChunksIsJoined) {
  const auto content = [](std::string_view escaped) {
    return event(R"({"choices":[{"delta":{"content":")" + std::string(escaped) + R"("}}]})");
  };
  const std::string call = event(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"w","arguments":"{}"}}]}}]})");
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"the halves alone", content(R"(\ud83d)") + content(R"(\ude00)"), "😀"},
      {"with text around them", content(R"(a\uD83D)") + content(R"(\uDE00b)"), "a😀b"},
      {"after an escaped quote", content(R"(\"\ud83d)") + content(R"(\ude00\")"), "\"😀\""},
      {"a tool call between the halves", content(R"(x\ud83d)") + call + content(R"(\ude00)"), "x😀"},
      {"a whole pair in one chunk", content(R"(\ud83d\ude00)"), "😀"},
      {"a first half that nothing completes", content(R"(\ud83d)") + content("x"), "\xEF\xBF\xBDx"},
      {"a first half at the end", content(R"(a\ud83d)"), "a\xEF\xBF\xBD"},
      {"a second half alone", content(R"(\ude00b)"),
       "\xEF\xBF\xBD"
       "b"},
      {"a first half inside the text", content(R"(a\ud83db)"),
       "a\xEF\xBF\xBD"
       "b"},
      {"two first halves in a row", content(R"(\ud83d)") + content(R"(\ud83d)") + content(R"(\ude00)"),
       "\xEF\xBF\xBD😀"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {0u, 1u, 5u}) {
      auto out = read_stream(c.body, piece);
      ASSERT_TRUE(out.reply) << c.name;
      EXPECT_EQ(out.reply->content, c.text) << c.name << " " << piece;
      std::string shown;
      for (const auto& p : out.pieces) shown += p;
      EXPECT_EQ(shown, c.text) << c.name << " " << piece;
    }
  }
  auto with_call = read_stream(content(R"(x\ud83d)") + call + content(R"(\ude00)"));
  ASSERT_TRUE(with_call.reply);
  ASSERT_EQ(with_call.reply->tool_calls.size(), 1u);
}

// A reply that is not streamed, and one answered whole to a streamed request,
// read half a character that stands alone as the streamed reply shows it
// (U+FFFD), in the text and in a tool call's arguments; an escaped
// backslash before "u" is no escape, and a reply broken otherwise is still
// refused.
TEST(ChatStreamReader, APlainReplyReadsLoneHalvesAsTheStreamDoes) {
  const char* const escaped[] = {
      R"(\ud83d)",       R"(a\ud83d)",      R"(a\ud83db)",     R"(\ude00b)",        R"(\ude00\ud83d)",
      R"(\ud83d\ud83d)", R"(\ud83d\ude00)", R"(\"\ud83d\")",   R"(\\ud83d)",        R"(x\uDBFF)",
      R"(\uDC00y)",      R"(\u4e2d\ud800)", R"(\ud83d\u0041)", R"(\ud83d\n\ude00)", R"(😀\ud83d😀)",
  };
  for (const char* text : escaped) {
    SCOPED_TRACE(text);
    auto streamed =
        read_stream(event(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})"));
    ASSERT_TRUE(streamed.reply);
    const std::string arguments = std::string(R"({\"a\":\")") + text + R"(\"})";
    const std::string plain =
        R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(text) +
        R"(","tool_calls":[{"id":"c","type":"function","function":{"name":"w","arguments":")" + arguments +
        R"("}}]},"finish_reason":"stop"}]})";
    auto reply = parse_chat_response(plain);
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_EQ(reply->choices.size(), 1u);
    EXPECT_EQ(reply->choices[0].message.content, streamed.reply->content);
    const std::string args = reply->choices[0].message.tool_calls.value().at(0).function.arguments;
    EXPECT_TRUE(text::is_valid_utf8(args)) << args;
    EXPECT_EQ(args.rfind(R"({"a":")", 0), 0u) << args;

    // The same body answered whole to a streamed request.
    auto whole = read_stream(plain);
    ASSERT_TRUE(whole.reply);
    ASSERT_TRUE(whole.reply->plain);
    EXPECT_EQ(whole.reply->plain->choices.at(0).message.content, streamed.reply->content);
  }
  EXPECT_EQ(
      parse_chat_response(
          R"({"choices":[{"message":{"role":"assistant","content":"a\ud83d"},"finish_reason":"stop"}]})")
          .value()
          .choices.at(0)
          .message.content,
      "a\xEF\xBF\xBD");
  // Still refused: a broken escape, a key given twice, trailing text.
  for (
      const char* broken :
      {R"({"choices":[{"message":{"role":"assistant","content":"\ud83"},"finish_reason":"stop"}]})",
       R"({"choices":[{"message":{"role":"assistant","content":"\ud83d","content":"x"},"finish_reason":"stop"}]})",
       R"({"choices":[]} "\ud83d")"}) {
    EXPECT_FALSE(parse_chat_response(broken)) << broken;
  }
}

// The rule over generated texts: a text cut at any UTF-16 unit into pieces,
// each piece's units written as escapes, is handed on as the text itself.
TEST(ChatStreamReader, TextCutAtAnyUtf16UnitIsShownWhole) {
  const std::vector<char32_t> characters = {U'a', U'"', U'\\', U'中', U'😀', U'𝄞', U'🎉', U'\n'};
  std::mt19937 random(70);
  for (int n = 0; n < 300; ++n) {
    std::u32string text(1 + random() % 12, U'a');
    for (auto& ch : text) ch = characters[random() % characters.size()];
    std::vector<char16_t> units;
    std::string expected;
    for (char32_t ch : text) {
      text::append_utf8(ch, expected);
      if (ch >= 0x10000) {
        units.push_back(static_cast<char16_t>(0xD800 + ((ch - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((ch - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(ch));
      }
    }
    std::string body;
    std::string piece;
    for (std::size_t i = 0; i < units.size(); ++i) {
      piece += fmt::format("\\u{:04x}", static_cast<unsigned>(units[i]));
      if (i + 1 == units.size() || random() % 3 == 0) {
        body += event(R"({"choices":[{"delta":{"content":")" + piece + R"("}}]})");
        piece.clear();
      }
    }
    auto out = read_stream(body, 1 + random() % 64);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->content, expected) << body;
    std::string shown;
    for (const auto& p : out.pieces) shown += p;
    EXPECT_EQ(shown, expected) << body;
  }
}

}  // namespace
}  // namespace torvik::llm
