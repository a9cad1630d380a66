// Clicks by name through the real juvo: `juvo -q` in a private X session,
// its model a scripted chat service that asks for windows-* tool calls, the
// target a GTK or Qt fixture that reports what it received. The tools'
// answers are read from the last request, which carried them back to the
// model.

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

std::string sse_data(const nlohmann::json& delta, const char* finish = nullptr) {
  nlohmann::json choice = {{"delta", delta}};
  if (finish != nullptr) choice["finish_reason"] = finish;
  return json::dump(nlohmann::json{{"choices", {choice}}});
}

// A streamed reply that calls `tool` with `params`.
FakeAnswer tool_call(std::string_view tool, const nlohmann::json& params, int number) {
  const nlohmann::json call = {{"index", 0},
                               {"id", fmt::format("call_{}_{}", number, tool)},
                               {"type", "function"},
                               {"function", {{"name", tool}, {"arguments", json::dump(params)}}}};
  return FakeAnswer::sse(
      {sse_data({{"tool_calls", {call}}}), sse_data(nlohmann::json::object(), "tool_calls"), "[DONE]"});
}

FakeAnswer final_answer(std::string_view text) {
  return FakeAnswer::sse({sse_data({{"content", text}}, "stop"), "[DONE]"});
}

// The contents of the tool messages of the last request, in order: the
// answers of the tool calls.
std::vector<std::string> tool_answers(const testing::FakeChatServer& chat) {
  std::vector<std::string> answers;
  for (const auto& request : chat.requests()) {
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    answers.clear();
    for (const auto& message : body["messages"]) {
      if (message.value("role", "") == "tool" && message.contains("content") &&
          message["content"].is_string())
        answers.push_back(message["content"].get<std::string>());
    }
  }
  return answers;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The name a fixture program runs under: juvo's window policy lets clicks
// reach only the windows of the programs on its built-in list, so the
// fixtures run as a copy named after one of them.
constexpr const char* kPermittedName = "browser";

struct Call {
  std::string tool;
  nlohmann::json params;
};

nlohmann::json click_params(std::string_view element, std::optional<std::string> app = std::nullopt,
                            std::optional<std::string> click_type = std::nullopt) {
  nlohmann::json params = {{"element", element}};
  if (app) params["app"] = *app;
  if (click_type) params["click_type"] = *click_type;
  return params;
}

class ClickByNameThroughJuvo : public ::testing::Test {
 protected:
  // Starts `program` (copied under the permitted name) with `args` in the
  // session, its input open for commands; its output lines once it has
  // printed "ready".
  testing::LineQueue* start_fixture(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) {
    const std::filesystem::path copy = juvo_.home() / "bin" / kPermittedName;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    platform::SpawnOptions options;
    options.program = copy.string();
    options.args = args;
    options.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return nullptr;
    fixture_.emplace(std::move(*child));
    input_ = fixture_->take_stdin();
    lines_ = std::make_unique<testing::LineQueue>(*fixture_->take_stdout());
    EXPECT_TRUE(lines_->wait_for_prefix("ready", 60s)) << lines_->transcript();
    return lines_.get();
  }
  testing::LineQueue* start_gtk(const std::vector<std::string>& args) {
    return start_fixture(testing::gtk_fixture_path(), args);
  }
  testing::LineQueue* start_qt(std::vector<std::string> args) {
    // Debian's own Python, which has PyQt5.
    args.insert(args.begin(), JUVO_QT_FIXTURE_PATH);
    return start_fixture("/usr/bin/python3", args);
  }
  // Sends a command line to the fixture.
  void tell(std::string_view command) {
    ASSERT_TRUE(input_);
    ASSERT_TRUE(input_->write_all(std::string(command) + "\n")) << command;
  }
  // Expects that the GTK fixture, once it has handled everything that came
  // before, has printed no line starting with `prefix` since the last line
  // read.
  void expect_none_since(std::string_view prefix) {
    tell("ping");
    const auto next =
        lines_->wait_for([&](std::string_view l) { return l == "pong" || l.starts_with(prefix); }, 30s);
    EXPECT_EQ(next, "pong") << lines_->transcript();
  }

  // Runs `juvo -q` whose model makes `calls` one after the other, each
  // click right after a look at the screen (juvo asks for one), and then
  // answers; the answers of `calls`.
  std::vector<std::string> run(const std::vector<Call>& calls) {
    testing::FakeChatServer chat;
    juvo_.write_config(chat.base_url());
    int number = 0;
    std::vector<std::size_t> asked;  // the places of `calls` among the calls made
    for (const Call& call : calls) {
      if (call.tool == "windows-click")
        chat.push_chat(tool_call("windows-scrape", nlohmann::json::object(), ++number));
      chat.push_chat(tool_call(call.tool, call.params, ++number));
      asked.push_back(static_cast<std::size_t>(number - 1));
    }
    chat.push_chat(final_answer("完成"));
    const testing::JuvoOutcome outcome = juvo_.run({"--no-daemon", "-q", "点击界面上的元素"}, {}, "", 180s);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    const std::vector<std::string> all = tool_answers(chat);
    EXPECT_EQ(all.size(), static_cast<std::size_t>(number));
    std::vector<std::string> answers;
    for (std::size_t place : asked) answers.push_back(place < all.size() ? all[place] : "<no answer>");
    return answers;
  }

  // Clicks `element` (after the look at the screen): the click's answer.
  std::string click(std::string_view element, std::optional<std::string> app = std::nullopt,
                    std::optional<std::string> click_type = std::nullopt) {
    return run({{"windows-click", click_params(element, std::move(app), std::move(click_type))}}).back();
  }

  // Opens the menu "Fichier" of `window` and chooses "Ouvrir Item" in it:
  // both clicks answer success and the fixture tells of the item chosen.
  void expect_menu_item_chosen(std::string window) {
    const auto answers = run({{"windows-click", click_params("Fichier", std::move(window))},
                              {"windows-click", click_params("Ouvrir Item")}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(contains(answers[0], "✅ 成功点击元素 'Fichier'")) << answers[0];
    EXPECT_TRUE(contains(answers[1], "✅ 成功点击元素 'Ouvrir Item'")) << answers[1];
    EXPECT_TRUE(lines_->wait_for([](std::string_view l) { return l == "menu Ouvrir Item"; }, 30s))
        << lines_->transcript();
  }

  testing::JuvoHome juvo_;
  std::optional<platform::ChildProcess> fixture_;
  std::optional<platform::PipeWriter> input_;
  std::unique_ptr<testing::LineQueue> lines_;
};

// The next line a fixture printed about an activated row.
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
  auto* lines = start_gtk({"--rows", "300"});
  ASSERT_TRUE(lines);
  // Each label below also scores above the match threshold against an
  // earlier row ("Row 1" is contained in "Row 12"; "Row 20" differs from
  // "Row 21" in one digit).
  for (std::string_view row : {"Row 12", "Row 21"}) {
    const std::string answer = click(row);
    EXPECT_TRUE(contains(answer, fmt::format("✅ 成功点击元素 '{}'", row))) << answer;
    EXPECT_EQ(next_row(*lines), fmt::format("row {}", row)) << lines->transcript();
  }
}

// Labels that differ from a row in a number, or only in the order of their
// characters: the row named is clicked when it is there, and no other row
// when it is not (the fixture's rows, the label, the application, the click
// type, the row expected or none). The lists stay short: a long one takes
// seconds to read on a loaded machine.
struct NearLabel {
  const char* element;
  std::optional<std::string> app;
  std::optional<std::string> click_type;
  std::optional<std::string> row;
};
struct NearLabelDesk {
  const char* name;
  std::vector<std::string> args;
  std::vector<NearLabel> labels;
  friend void PrintTo(const NearLabelDesk& desk, std::ostream* out) { *out << desk.name; }
};

class NearLabelsThroughJuvo : public ClickByNameThroughJuvo,
                              public ::testing::WithParamInterface<NearLabelDesk> {};

TEST_P(NearLabelsThroughJuvo, AnotherNumberOrAnAnagramIsNeverClicked) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk(GetParam().args);
  ASSERT_TRUE(lines);
  for (const NearLabel& label : GetParam().labels) {
    SCOPED_TRACE(label.element);
    const std::string answer = click(label.element, label.app, label.click_type);
    if (label.row) {
      EXPECT_TRUE(contains(answer, fmt::format("✅ 成功点击元素 '{}'", label.element))) << answer;
      EXPECT_EQ(next_row(*lines), "row " + *label.row) << lines->transcript();
    } else {
      EXPECT_TRUE(contains(answer, fmt::format("❌ 点击元素 '{}' 失败", label.element))) << answer;
      expect_none_since("row ");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Desks, NearLabelsThroughJuvo,
                         ::testing::Values(
                             // "row 12" is "Row 12" but for case; "Row 21" has its characters.
                             // "Alpha Row 400" and "Beta Row 205" are not there: "Alpha Row 004",
                             // and "Tree Row 025" in the other list, are no stand-ins for them.
                             NearLabelDesk{"rows_and_lists",
                                           {"--rows", "30", "--lists"},
                                           {{"row 12", std::nullopt, std::nullopt, "Row 12"},
                                            {"Alpha Row 400", "Juvo Lists", std::nullopt, std::nullopt},
                                            {"Beta Row 205", "Juvo Lists", "double", std::nullopt}}},
                             // "List Row 150" is out of view; "List Row 15" is a prefix of it.
                             NearLabelDesk{"number_prefix",
                                           {"--rows", "160", "--row-prefix", "List Row "},
                                           {{"List Row 150", std::nullopt, std::nullopt, std::nullopt}}},
                             // "Row 13" is absent; "Row 31" has its characters.
                             NearLabelDesk{"anagram_of_an_absent_row",
                                           {"--rows", "40", "--rows-from", "20"},
                                           {{"Row 13", std::nullopt, std::nullopt, std::nullopt}}}),
                         [](const ::testing::TestParamInfo<NearLabelDesk>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(ClickByNameThroughJuvo, ARowOutOfViewIsBroughtIntoViewAndClicked) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--rows", "300"});
  ASSERT_TRUE(lines);
  // The list shows its first rows: Row 150 lies below the window, and the
  // toolkit reports no place for it. Named with its window, it is found
  // among every element of the window, those out of view too.
  const std::string answer = click("Row 150", "Juvo Rows");
  EXPECT_TRUE(contains(answer, "✅ 成功点击元素 'Row 150'")) << answer;
  EXPECT_FALSE(contains(answer, "-2147")) << answer;
  // The list scrolled, and the row itself was clicked.
  EXPECT_EQ(next_row(*lines), "row Row 150") << lines->transcript();
  EXPECT_TRUE(contains(lines->transcript(), "offset ")) << lines->transcript();
}

TEST_F(ClickByNameThroughJuvo, ARowJustOutsideItsScrolledListIsScrolledToBeforeTheClick) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--lists"});
  ASSERT_TRUE(lines);
  // Row 121 at the top of the list: row 120 touches the list from above,
  // so the toolkit calls it showing and gives its place, over the menu bar.
  tell("top alpha 121");
  ASSERT_TRUE(lines->wait_for_prefix("top alpha 121", 30s)) << lines->transcript();
  const std::string answer = click("Alpha Row 120", "Juvo Lists");
  EXPECT_TRUE(contains(answer, "✅ 成功点击元素 'Alpha Row 120'")) << answer;
  EXPECT_EQ(next_row(*lines), "row Alpha Row 120") << lines->transcript();
}

TEST_F(ClickByNameThroughJuvo, QtRowsOutOfViewAreScrolledToAndClicked) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_qt({"--list"});
  ASSERT_TRUE(lines);
  // Row 033 lies below the list on the screen, rows 150 and 190 below the
  // screen; row 020 is above the list once it has scrolled down. Qt moves
  // neither on a scroll or focus request.
  for (std::string_view row : {"Qt List Row 033", "Qt List Row 150", "Qt List Row 190", "Qt List Row 020"}) {
    const std::string answer = click(row, "Juvo Qt List");
    EXPECT_TRUE(contains(answer, fmt::format("✅ 成功点击元素 '{}'", row))) << answer;
    EXPECT_EQ(next_row(*lines), fmt::format("row {}", row)) << lines->transcript();
  }
}

TEST_F(ClickByNameThroughJuvo, AnOpenGtkMenuIsSearchedFirst) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  ASSERT_TRUE(start_gtk({"--lists"}));
  expect_menu_item_chosen("Juvo Lists");
}

TEST_F(ClickByNameThroughJuvo, AnOpenQtMenuIsSearchedFirst) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  ASSERT_TRUE(start_qt({"--list"}));
  expect_menu_item_chosen("Juvo Qt List");
}

TEST_F(ClickByNameThroughJuvo, ARefusedClickGivesTheKeyboardFocusBack) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--edge"});
  ASSERT_TRUE(lines);
  // "Edge Right" has its centre beyond the screen's edge: refused. Enter
  // then goes to the entry, which had the focus.
  const auto answers =
      run({{"windows-click", click_params("Edge Right", "Juvo Edge")}, {"windows-key", {{"keys", "enter"}}}});
  EXPECT_TRUE(contains(answers[0], "❌ 点击元素 'Edge Right' 失败")) << answers[0];
  EXPECT_TRUE(contains(answers[0], "不在任何屏幕上")) << answers[0];
  EXPECT_TRUE(lines->wait_for_prefix("activated Edge Entry", 30s)) << lines->transcript();
  tell("whofocus");
  EXPECT_EQ(lines->wait_for_prefix("focus ", 30s), "focus Edge Entry") << lines->transcript();
  EXPECT_FALSE(contains(lines->transcript(), "clicked Edge Right")) << lines->transcript();
}

TEST_F(ClickByNameThroughJuvo, AQtButtonIsClickedByName) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_qt({});
  ASSERT_TRUE(lines);
  for (std::string_view button : {"Qt Cancel", "Qt Apply All"}) {
    const std::string answer = click(button);
    EXPECT_TRUE(contains(answer, fmt::format("✅ 成功点击元素 '{}'", button))) << answer;
    EXPECT_TRUE(
        lines->wait_for([&](std::string_view l) { return l == fmt::format("clicked {}", button); }, 30s))
        << button << "\n"
        << lines->transcript();
  }
}

TEST_F(ClickByNameThroughJuvo, APlainQtWidgetWindowIsReadAndClicked) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_qt({"--plain"});
  ASSERT_TRUE(lines);
  const auto answers = run({{"windows-scrape", nlohmann::json::object()},
                            {"windows-click", click_params("Qt Plain Button", "Juvo Qt Plain")}});
  EXPECT_TRUE(contains(answers[0], "Qt Plain Button")) << answers[0];
  EXPECT_TRUE(contains(answers[1], "✅ 成功点击元素 'Qt Plain Button'")) << answers[1];
  EXPECT_TRUE(lines->wait_for([](std::string_view l) { return l == "clicked Qt Plain Button"; }, 30s))
      << lines->transcript();
}

TEST_F(ClickByNameThroughJuvo, ACoordinateOffEveryMonitorIsAnErrorNotAClick) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  // The edge window lies across the right edge of the 1920 x 1080 screen,
  // "Edge Right" on the edge.
  auto* lines = start_gtk({"--edge"});
  ASSERT_TRUE(lines);
  // On the 0-1000 scale: left of the screen, right of it at the button's
  // height (its edge would be the button), and on its far edge.
  const auto answers = run({{"windows-click", {{"coordinate", {-200, 500}}}},
                            {"windows-click", {{"coordinate", {1100, 330}}}},
                            {"windows-click", {{"coordinate", {1000, 330}}}}});
  EXPECT_TRUE(contains(answers[0], "坐标 (-384, 540) 不在任何屏幕上")) << answers[0];
  EXPECT_TRUE(contains(answers[1], "坐标 (2112, 356) 不在任何屏幕上")) << answers[1];
  // The edge of the screen is the last pixel.
  EXPECT_TRUE(contains(answers[2], "在坐标 (1919, 356) 执行 LeftSingle 点击")) << answers[2];
  EXPECT_TRUE(lines->wait_for_prefix("clicked Edge Right", 30s)) << lines->transcript();
  expect_none_since("clicked ");
}

}  // namespace
}  // namespace torvik::tools::windows
