// The real juvo with a multimodal model configured, on a private X display:
// the default agent's screenshot reaches the model in the next request, and
// that request goes to the multimodal model.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console/juvo_process.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "utils/json.h"

namespace torvik::testing {
namespace {

using json::Json;

// The image parts of a chat request's messages, with the text beside each.
struct ImagePart {
  std::string text;
  std::string url;
};
std::vector<ImagePart> image_parts(const Json& body) {
  std::vector<ImagePart> out;
  for (const Json& message : body.value("messages", Json::array())) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    ImagePart found;
    for (const Json& part : message["content"]) {
      if (part.value("type", "") == "text") found.text = part.value("text", "");
      if (part.value("type", "") == "image_url") found.url = part["image_url"].value("url", "");
    }
    if (!found.url.empty()) out.push_back(found);
  }
  return out;
}

TEST(MultimodalEndToEnd, TheScreenshotGoesToTheMultimodalModelInTheNextRequest) {
  JUVO_START_DESKTOP_SESSION(session, DesktopSessionOptions::bare());
  FakeChatServer chat;
  JuvoHome juvo;
  write_file(juvo.base() / "config.toml",
             "model_name = \"text-model\"\n"
             "multimodal_name = \"qwen3-vl-plus\"\n"
             "model_provider = \"openai\"\n"
             "api_key = \"sk-test\"\n"
             "base_url = \"" +
                 chat.base_url() + "\"\n");
  chat.push_chat(FakeAnswer::streamed_tool_call("windows-scrape", R"({"method":"smart"})"));
  chat.push_chat(FakeAnswer::streamed_text("看到了"));

  const JuvoOutcome run =
      juvo.run({"--no-daemon", "-q", "看看屏幕上有什么"}, {}, "", std::chrono::seconds(120));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto requests = chat.requests();
  ASSERT_EQ(requests.size(), 2u) << run.out << run.err;
  const Json first = Json::parse(requests[0].body);
  const Json second = Json::parse(requests[1].body);
  EXPECT_EQ(first.value("model", ""), "text-model");
  EXPECT_TRUE(image_parts(first).empty());
  EXPECT_EQ(second.value("model", ""), "qwen3-vl-plus");
  const auto images = image_parts(second);
  ASSERT_EQ(images.size(), 1u) << requests[1].body.substr(0, 2000);
  EXPECT_EQ(images[0].text, "以下是桌面截图");
  EXPECT_TRUE(images[0].url.starts_with("data:image/png;base64,iVBORw0KGgo")) << images[0].url.substr(0, 60);
}

}  // namespace
}  // namespace torvik::testing
