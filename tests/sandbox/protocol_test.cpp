#include "sandbox/protocol.h"

#include <string>

#include <gtest/gtest.h>

namespace torvik::sandbox {
namespace {

using json::Json;

std::string nested(int depth) {
  // A call whose params bring the number of open levels to `depth`.
  std::string params;
  for (int i = 1; i < depth; ++i) params += "[";
  for (int i = 1; i < depth; ++i) params += "]";
  return R"({"type":"Call","id":"1","tool":"t","params":)" + params + "}";
}

TEST(SandboxRequest, AcceptedLines) {
  struct Case {
    std::string line;
    SandboxCall expected;
  };
  const Case cases[] = {
      {R"({"type":"Call","id":"7","tool":"list_files","params":{}})",
       {"7", "list_files", Json::object(), std::nullopt}},
      {R"({"id":"7","tool":"list_files","params":{},"type":"Call"})",
       {"7", "list_files", Json::object(), std::nullopt}},
      {R"({"type":"Call","id":"1","tool":"t","params":null})", {"1", "t", nullptr, std::nullopt}},
      {R"({"type":"Call","id":"1","tool":"t","params":[1],"session_id":null})",
       {"1", "t", Json::array({1}), std::nullopt}},
      {R"({"type":"Call","id":"1","tool":"t","params":{},"session_id":"s"})",
       {"1", "t", Json::object(), std::string("s")}},
      {R"({"type":"Call","id":"1","tool":"t","params":{},"x":1})", {"1", "t", Json::object(), std::nullopt}},
      {" {\"type\" : \"Call\",\t\"id\":\" a \",\"tool\":\"T\",\"params\":\"p\"} \r\n",
       {" a ", "T", "p", std::nullopt}},
      {nested(127), {"1", "t", Json::parse(nested(127))["params"], std::nullopt}},
  };
  for (const Case& c : cases) {
    auto call = parse_sandbox_request(c.line);
    ASSERT_TRUE(call) << c.line << " -> " << call.error().to_string();
    EXPECT_EQ(*call, c.expected) << c.line;
  }
}

TEST(SandboxRequest, RefusedLines) {
  const std::string cases[] = {
      R"({"type":"call","id":"1","tool":"t","params":{}})",
      R"({"type":"Result","id":"1","tool":"t","params":{}})",
      R"({"id":"1","tool":"t","params":{}})",
      R"({"type":1,"id":"1","tool":"t","params":{}})",
      R"({"type":"Call","id":"1","tool":"t"})",
      R"({"type":"Call","tool":"t","params":{}})",
      R"({"type":"Call","id":1,"tool":"t","params":{}})",
      R"({"type":"Call","id":"1","tool":"t","params":{},"session_id":5})",
      R"({"type":"Call","type":"Call","id":"1","tool":"t","params":{}})",
      R"({"type":"Call","id":"1","id":"2","tool":"t","params":{}})",
      R"({"type":"Call","id":"1","tool":"t","params":{}} x)",
      R"({"type":"Call","id":"1","tool":"t","params":{}}{})",
      R"(["Call","1","t",{}])",
      "",
      nested(128),
  };
  for (const std::string& line : cases) {
    auto call = parse_sandbox_request(line);
    ASSERT_FALSE(call) << line;
    EXPECT_TRUE(call.error().is(ErrorCode::Protocol)) << line;
  }
}

TEST(SandboxRequest, WrittenForm) {
  SandboxCall call{"id-1", "shell", Json{{"command", "echo 中"}}, std::nullopt};
  auto line = write_sandbox_request(call);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"Call","id":"id-1","tool":"shell","params":{"command":"echo 中"}})");
  call.session_id = "s";
  call.params = nullptr;
  line = write_sandbox_request(call);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"Call","id":"id-1","tool":"shell","params":null,"session_id":"s"})");
  auto back = parse_sandbox_request(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, call);

  call.tool = "bad\xff";
  EXPECT_FALSE(write_sandbox_request(call));
}

TEST(SandboxResponse, AcceptedLines) {
  auto result = parse_sandbox_response(
      R"({"id":"1","type":"Result","tool":"t","result":{"content":"c","display_content":"d","success":true,)"
      R"("extra":1,"media_content":{"description":"img","media_type":"Image","data":[137,80,78],)"
      R"("mime_type":"image/png","more":true}}})");
  ASSERT_TRUE(result) << result.error().to_string();
  const auto& r = std::get<SandboxResult>(*result);
  EXPECT_EQ(r.id, "1");
  EXPECT_EQ(r.tool, "t");
  EXPECT_EQ(r.result.content, "c");
  EXPECT_TRUE(r.result.success);
  EXPECT_FALSE(r.result.metadata);
  ASSERT_TRUE(r.result.media_content);
  EXPECT_EQ(r.result.media_content->data, (std::vector<std::uint8_t>{137, 80, 78}));
  EXPECT_FALSE(r.result.media_content->filename);

  auto empty_data = parse_sandbox_response(
      R"({"type":"Result","id":"1","tool":"t","result":{"content":"","display_content":"","success":false,)"
      R"("metadata":null,"media_content":{"description":"","media_type":"Audio","data":[],"mime_type":"x"}}})");
  ASSERT_TRUE(empty_data) << empty_data.error().to_string();
  EXPECT_TRUE(std::get<SandboxResult>(*empty_data).result.media_content->data.empty());

  auto error = parse_sandbox_response(R"({"type":"Error","id":"2","error":"no such tool"})");
  ASSERT_TRUE(error) << error.error().to_string();
  EXPECT_EQ(std::get<SandboxError>(*error), (SandboxError{"2", std::nullopt, "no such tool"}));

  auto event = parse_sandbox_response(R"({"type":"Event","event":{"kind":"Line","text":"x"}})");
  ASSERT_TRUE(event) << event.error().to_string();
  const auto& ev = std::get<SandboxEvent>(*event);
  EXPECT_FALSE(ev.id);
  EXPECT_EQ(ev.event.kind, display::DisplayEventKind::Line);
  EXPECT_EQ(ev.event.text, "x");
  EXPECT_FALSE(ev.event.msg_type);
  EXPECT_FALSE(ev.event.session_id);
  EXPECT_FALSE(ev.event.stopped);
  EXPECT_FALSE(ev.event.success);
  EXPECT_FALSE(ev.event.stream);

  auto message = parse_sandbox_response(
      R"({"type":"Event","id":null,"event":{"kind":"Message","text":"t","msg_type":"tool_result",)"
      R"("session_id":"s","stopped":true,"success":false,"stream":true,"x":[]}})");
  ASSERT_TRUE(message) << message.error().to_string();
  const auto& m = std::get<SandboxEvent>(*message).event;
  EXPECT_EQ(m.kind, display::DisplayEventKind::Message);
  EXPECT_EQ(m.msg_type, "tool_result");
  EXPECT_EQ(m.session_id, "s");
  EXPECT_EQ(m.stopped, true);
  EXPECT_EQ(m.success, false);
  EXPECT_TRUE(m.stream);
}

TEST(SandboxResponse, RefusedLines) {
  const std::string cases[] = {
      R"({"type":"Result","id":"1","tool":"t","result":{"content":"","display_content":""}})",
      R"({"type":"Result","id":"1","result":{"content":"","display_content":"","success":true}})",
      R"({"type":"Result","id":"1","tool":"t","result":"ok"})",
      R"({"type":"Result","id":"1","tool":"t","result":{"content":"","display_content":"","success":true,)"
      R"("media_content":{"description":"","media_type":"Image","data":[256],"mime_type":"x"}}})",
      R"({"type":"Result","id":"1","tool":"t","result":{"content":"","display_content":"","success":true,)"
      R"("media_content":{"description":"","media_type":"Image","data":"AAEC","mime_type":"x"}}})",
      R"({"type":"Result","id":"1","tool":"t","result":{"content":"","display_content":"","success":true,)"
      R"("media_content":{"description":"","media_type":"image","data":[],"mime_type":"x"}}})",
      R"({"type":"Error","error":"e"})",
      R"({"type":"Error","id":"1"})",
      R"({"type":"Event","id":"1"})",
      R"({"type":"Event","event":{"kind":"line","text":"x"}})",
      R"({"type":"Event","event":{"kind":"Line"}})",
      R"({"type":"Event","event":{"kind":"Line","text":"x","stream":null}})",
      R"({"type":"Event","event":{"kind":"Line","text":"x","stopped":"yes"}})",
      R"({"type":"Call","id":"1","tool":"t","params":{}})",
      R"({"type":"Error","id":"1","error":"e"} trailing)",
      R"({"type":"Error","id":"1","error":"e","error":"f"})",
  };
  for (const std::string& line : cases) {
    auto response = parse_sandbox_response(line);
    ASSERT_FALSE(response) << line;
    EXPECT_TRUE(response.error().is(ErrorCode::Protocol)) << line;
  }
}

TEST(SandboxResponse, WrittenForms) {
  tools::ToolResult ok{"c", "d", true, std::nullopt, std::nullopt};
  auto line = write_sandbox_response(SandboxResult{"1", "t", ok});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"Result","id":"1","tool":"t","result":{"content":"c","display_content":"d",)"
                   R"("success":true,"metadata":null}})");

  tools::ToolResult with_media = ok;
  with_media.media_content =
      tools::MediaContent{"img", tools::MediaType::Image, {137, 80, 78}, "image/png", {}};
  line = write_sandbox_response(SandboxResult{"1", "t", with_media});
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("media_content":{"description":"img","media_type":"Image","data":[137,80,78],)"
                       R"("mime_type":"image/png","filename":null})"),
            std::string::npos)
      << *line;
  auto back = parse_sandbox_response(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<SandboxResult>(*back).result, with_media);

  line = write_sandbox_response(SandboxError{"2", std::nullopt, "refused"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"Error","id":"2","error":"refused"})");
  line = write_sandbox_response(SandboxError{"2", std::string("t"), "refused"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"Error","id":"2","tool":"t","error":"refused"})");

  display::DisplayEvent raw{
      display::DisplayEventKind::Raw, "中\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
  line = write_sandbox_response(SandboxEvent{std::nullopt, raw});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"Event","event":{"kind":"Raw","text":"中\n","stream":false}})");

  display::DisplayEvent msg{
      display::DisplayEventKind::Message, "m", "assistant_final", "s", true, false, true};
  line = write_sandbox_response(SandboxEvent{std::string("9"), msg});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"type":"Event","id":"9","event":{"kind":"Message","text":"m","msg_type":"assistant_final",)"
            R"("session_id":"s","stopped":true,"success":false,"stream":true}})");
}

TEST(ToolResultError, EmptyMessage) {
  tools::ToolResult r = tools::tool_result_error("");
  EXPECT_EQ(r.content, "");
  EXPECT_EQ(r.display_content, "Error: ");
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.metadata);
  EXPECT_FALSE(r.media_content);
}

}  // namespace
}  // namespace torvik::sandbox
