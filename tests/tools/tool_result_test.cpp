#include "tools/tool_result.h"

#include <gtest/gtest.h>

#include "tools/tool.h"

namespace torvik::tools {
namespace {

using json::Json;

// A tool that overrides only what every tool must implement.
class PlainTool : public Tool {
 public:
  Result<ToolResult> execute(const Json&, const ToolCallContext&) const override {
    return tool_result_success("done");
  }
  std::string name() const override { return "plain"; }
  std::string description() const override { return "A plain tool."; }
  Json parameters() const override { return Json{{"type", "object"}}; }
};

TEST(ToolTest, DefaultsNeedNoConfirmationAndAcceptAnyParameters) {
  PlainTool tool;
  for (const Json& params : {Json::object(), Json{{"path", "C:\\x"}}, Json(nullptr), Json::array({1, 2})}) {
    EXPECT_EQ(tool.confirmation_prompt(params), std::nullopt) << params.dump();
    EXPECT_TRUE(tool.validate_params(params)) << params.dump();
  }
}

TEST(ToolResultTest, SuccessAndErrorConstructors) {
  for (std::string message : {"", "ok", "文件已写入: a.txt\n第二行"}) {
    ToolResult ok = tool_result_success(message);
    EXPECT_EQ(ok.content, message);
    EXPECT_EQ(ok.display_content, message);
    EXPECT_TRUE(ok.success);
    EXPECT_FALSE(ok.metadata);
    EXPECT_FALSE(ok.media_content);

    ToolResult err = tool_result_error(message);
    EXPECT_EQ(err.content, "");
    EXPECT_EQ(err.display_content, "Error: " + message);
    EXPECT_FALSE(err.success);
    EXPECT_FALSE(err.metadata);
    EXPECT_FALSE(err.media_content);
  }
}

MediaContent sample_media() {
  MediaContent media;
  media.description = "屏幕截图";
  media.media_type = MediaType::Image;
  media.data = {0x89, 'P', 'N', 'G', 0, 255};
  media.mime_type = "image/png";
  return media;
}

TEST(ToolResultTest, JsonFormsInFieldOrder) {
  ToolResult plain = tool_result_success("ok");
  EXPECT_EQ(json::dump(tool_result_to_json(plain)),
            R"({"content":"ok","display_content":"ok","success":true,"metadata":null})");

  // Metadata is a free-form value: its keys come out sorted whatever order they were built in.
  ToolResult with_meta = tool_result_error("bad");
  Json meta = Json::object();
  meta["zeta"] = 1;
  meta["alpha"] = Json{{"y", 2}, {"b", 3}};
  with_meta.metadata = meta;
  EXPECT_EQ(json::dump(tool_result_to_json(with_meta)),
            R"({"content":"","display_content":"Error: bad","success":false,)"
            R"("metadata":{"alpha":{"b":3,"y":2},"zeta":1}})");

  ToolResult with_media = tool_result_success("shot");
  with_media.media_content = sample_media();
  EXPECT_EQ(json::dump(tool_result_to_json(with_media)),
            R"({"content":"shot","display_content":"shot","success":true,"metadata":null,)"
            R"("media_content":{"description":"屏幕截图","media_type":"Image","data":[137,80,78,71,0,255],)"
            R"("mime_type":"image/png","filename":null}})");
}

TEST(ToolResultTest, MediaTypeNames) {
  const std::pair<MediaType, std::string> cases[] = {{MediaType::Image, "Image"},
                                                     {MediaType::Audio, "Audio"},
                                                     {MediaType::Video, "Video"},
                                                     {MediaType::Document, "Document"}};
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(media_type_name(type), name);
    EXPECT_EQ(parse_media_type(name), type);
  }
  EXPECT_EQ(parse_media_type("image"), std::nullopt);
  EXPECT_EQ(parse_media_type(""), std::nullopt);
}

TEST(ToolResultTest, RoundTripsThroughJsonText) {
  ToolResult a = tool_result_success("多行\n结果");
  a.metadata = Json{{"exit_code", 0}, {"lines", Json::array({"a", "b"})}};
  ToolResult b = tool_result_error("失败");
  b.media_content = sample_media();
  b.media_content->media_type = MediaType::Document;
  b.media_content->filename = "报告.pdf";
  ToolResult c;
  c.media_content = MediaContent{};  // empty medium: empty data, empty texts

  for (const ToolResult& original : {a, b, c}) {
    auto parsed = json::parse_strict(json::dump(tool_result_to_json(original)));
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto back = tool_result_from_json(*parsed);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, original);
  }
}

TEST(ToolResultTest, ReadingAcceptsAbsentOptionalsAndRefusesBrokenForms) {
  struct Case {
    const char* text;
    const char* error_part;  // nullptr: must be read
  };
  const Case cases[] = {
      {R"({"content":"c","display_content":"d","success":true})", nullptr},
      {R"({"content":"c","display_content":"d","success":false,"metadata":null,"media_content":null})",
       nullptr},
      {R"({"content":"c","display_content":"d","success":true,"extra":1})", nullptr},
      {R"({"content":"c","success":true})", "display_content"},
      {R"({"display_content":"d","success":true})", "content"},
      {R"({"content":"c","display_content":"d"})", "success"},
      {R"({"content":"c","display_content":"d","success":"yes"})", "success"},
      {R"({"content":1,"display_content":"d","success":true})", "content"},
      {R"(["c","d",true])", "object"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":)"
       R"({"description":"x","media_type":"Image","data":[256],"mime_type":"image/png"}})",
       "data"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":)"
       R"({"description":"x","media_type":"Image","data":[-1],"mime_type":"image/png"}})",
       "data"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":)"
       R"({"description":"x","media_type":"Image","data":[1.5],"mime_type":"image/png"}})",
       "data"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":)"
       R"({"description":"x","media_type":"Image","data":"iVBOR","mime_type":"image/png"}})",
       "data"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":)"
       R"({"description":"x","media_type":"image","data":[],"mime_type":"image/png"}})",
       "media type"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":)"
       R"({"description":"x","media_type":"Image","data":[]}})",
       "mime_type"},
      {R"({"content":"c","display_content":"d","success":true,"media_content":"png"})", "media_content"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_strict(c.text);
    ASSERT_TRUE(parsed) << c.text;
    auto result = tool_result_from_json(*parsed);
    if (c.error_part == nullptr) {
      ASSERT_TRUE(result) << c.text << ": " << result.error().to_string();
      EXPECT_FALSE(result->metadata) << c.text;
      EXPECT_FALSE(result->media_content) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_NE(result.error().to_string().find(c.error_part), std::string::npos)
          << c.text << ": " << result.error().to_string();
    }
  }
}

TEST(ToolResultTest, MediumWithoutFilenameField) {
  auto parsed = json::parse_strict(
      R"({"description":"d","media_type":"Audio","data":[1,2,3],"mime_type":"audio/wav"})");
  ASSERT_TRUE(parsed);
  auto media = media_content_from_json(*parsed);
  ASSERT_TRUE(media) << media.error().to_string();
  EXPECT_EQ(media->media_type, MediaType::Audio);
  EXPECT_EQ(media->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(media->filename, std::nullopt);
}

}  // namespace
}  // namespace torvik::tools
