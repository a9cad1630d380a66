// Clicks by name through the real juvo: `juvo -q` in a private X session,
// its model a scripted chat service that asks for one windows-click, the
// target a GTK or Qt fixture that reports what it received. The tool's
// answer is read from the request that carried it back to the model.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../console/juvo_process.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "utils/json.h"

namespace torvik::tools::windows {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSessionOptions;
using testing::FakeAnswer;
using testing::wait_until;

std::string sse_data(const nlohmann::json& delta, const char* finish = nullptr) {
  nlohmann::json choice = {{"delta", delta}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return json::dump(nlohmann::json{{"choices", {choice}}});
}

// A streamed reply that calls `tool` with `params`.
FakeAnswer tool_call(std::string_view tool, const nlohmann::json& params) {
  const nlohmann::json call = {{"index", 0},
                               {"id", fmt::format("call_{}", tool)},
                               {"type", "function"},
                               {"function", {{"name", tool}, {"arguments", json::dump(params)}}}};
  return FakeAnswer::sse(
      {sse_data({{"tool_calls", {call}}}), sse_data(nlohmann::json::object(), "tool_calls"), "[DONE]"});
}

FakeAnswer final_answer(std::string_view text) {
  return FakeAnswer::sse({sse_data({{"content", text}}, "stop"), "[DONE]"});
}

// The content of the last tool message the model was sent: the click's
// answer.
std::string tool_answer(const testing::FakeChatServer& chat) {
  std::string answer = "<no tool message>";
  for (const auto& request : chat.requests()) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    for (const auto& message : body["messages"]) {
      if (message.value("role", "") == "tool" && message.contains("content") &&
          message["content"].is_string())
        answer = message["content"].get<std::string>();
    }
  }
  return answer;
}

// The name a fixture program runs under: juvo's window policy lets clicks
// reach only the windows of the programs on its built-in list, so the
// fixtures run as a copy named after one of them.
constexpr const char* kPermittedName = "browser";

class ClickByNameThroughJuvo : public ::testing::Test {
 protected:
  // Starts `program` (copied under the permitted name) with `args` in the
  // session; its output lines once it has printed "ready".
  std::unique_ptr<testing::LineQueue> start_fixture(testing::DesktopSession& session,
                                                    const std::filesystem::path& program,
                                                    const std::vector<std::string>& args) {
    const std::filesystem::path copy = juvo_.home() / "bin" / kPermittedName;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    auto child = session.spawn(copy.string(), args);
    EXPECT_TRUE(child) << child.error().to_string();
    if (!child) return nullptr;
    fixture_.emplace(std::move(*child));
    auto lines = std::make_unique<testing::LineQueue>(*fixture_->take_stdout());
    EXPECT_TRUE(lines->wait_for_prefix("ready", 60s)) << lines->transcript();
    return lines;
  }

  // Runs `juvo -q` whose model looks at the screen, clicks `element` (in
  // the windows of `app` when given) and then answers; the click's answer.
  std::string click(std::string_view element, std::optional<std::string> app = std::nullopt) {
    testing::FakeChatServer chat;
    juvo_.write_config(chat.base_url());
    chat.push_chat(tool_call("windows-scrape", nlohmann::json::object()));
    nlohmann::json params = {{"element", element}};
    if (app) params["app"] = *app;
    chat.push_chat(tool_call("windows-click", params));
    chat.push_chat(final_answer("完成"));
    const testing::JuvoOutcome outcome = juvo_.run({"--no-daemon", "-q", "点击界面上的元素"}, {}, "", 120s);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    return tool_answer(chat);
  }

  testing::JuvoHome juvo_;
  std::optional<platform::ChildProcess> fixture_;
};

// The next line the GTK fixture printed about an activated row.
std::optional<std::string> next_row(testing::LineQueue& lines) {
  return lines.wait_for([](std::string_view l) { return l.starts_with("row "); }, 30s);
}

DesktopSessionOptions without_fixture() {
  DesktopSessionOptions options;
  options.fixture = false;
  return options;
}

TEST_F(ClickByNameThroughJuvo, TheRowNamedIsClickedNotTheFirstNearOne) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto lines = start_fixture(*session, testing::gtk_fixture_path(), {"--rows", "300", "--no-input"});
  ASSERT_TRUE(lines);
  // Each label below also scores above the match threshold against an
  // earlier row ("Row 1" is contained in "Row 12"; "Row 20" differs from
  // "Row 21" in one digit).
  for (std::string_view row : {"Row 12", "Row 21"}) {
    const std::string answer = click(row);
    EXPECT_NE(answer.find(fmt::format("✅ 成功点击元素 '{}'", row)), std::string::npos) << answer;
    EXPECT_EQ(next_row(*lines), fmt::format("row {}", row)) << lines->transcript();
  }
}

TEST_F(ClickByNameThroughJuvo, ARowOutOfViewIsBroughtIntoViewAndClicked) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto lines = start_fixture(*session, testing::gtk_fixture_path(), {"--rows", "300", "--no-input"});
  ASSERT_TRUE(lines);
  // The list shows its first rows: Row 150 lies below the window, and the
  // toolkit reports no place for it. Named with its window, it is found
  // among every element of the window, those out of view too.
  const std::string answer = click("Row 150", "Juvo Rows");
  EXPECT_NE(answer.find("✅ 成功点击元素 'Row 150'"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("-2147"), std::string::npos) << answer;
  // The list scrolled, and the row itself was clicked.
  EXPECT_EQ(next_row(*lines), "row Row 150") << lines->transcript();
  EXPECT_NE(lines->transcript().find("offset "), std::string::npos) << lines->transcript();
}

TEST_F(ClickByNameThroughJuvo, AQtButtonIsClickedByName) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  // Debian's own Python, which has PyQt5.
  auto lines = start_fixture(*session, "/usr/bin/python3", {JUVO_QT_FIXTURE_PATH});
  ASSERT_TRUE(lines);
  for (std::string_view button : {"Qt Cancel", "Qt Apply All"}) {
    const std::string answer = click(button);
    EXPECT_NE(answer.find(fmt::format("✅ 成功点击元素 '{}'", button)), std::string::npos) << answer;
    EXPECT_TRUE(
        lines->wait_for([&](std::string_view l) { return l == fmt::format("clicked {}", button); }, 30s))
        << button << "\n"
        << lines->transcript();
  }
}

}  // namespace
}  // namespace torvik::tools::windows
