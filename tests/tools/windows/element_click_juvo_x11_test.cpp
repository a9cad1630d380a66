// Clicks by name through the real juvo: `juvo -q` in a private X session,
// its model a scripted chat service that asks for windows-* tool calls, the
// target a GTK or Qt fixture that reports what it received. The tools'
// answers are read from the last request, which carried them back to the
// model.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../console/juvo_process.h"
#include "platform/input.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "utils/json.h"

// Last: Xlib names a few words as macros.
#include <X11/Xlib.h>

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
  // A program of the test: its process, its input and its output lines.
  struct Program {
    std::optional<platform::ChildProcess> process;
    std::optional<platform::PipeWriter> input;
    std::unique_ptr<testing::LineQueue> lines;
  };
  // Starts `program` (copied under the permitted name into `folder` of the
  // home) with `args` in the session, its input open for commands, and
  // waits for its line "ready".
  Program spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::string_view folder) {
    Program out;
    const std::filesystem::path copy = juvo_.home() / folder / kPermittedName;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    platform::SpawnOptions options;
    options.program = copy.string();
    options.args = args;
    options.stderr_mode = platform::StdioMode::Inherit;
    auto child = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return out;
    out.process.emplace(std::move(*child));
    out.input = out.process->take_stdin();
    out.lines = std::make_unique<testing::LineQueue>(*out.process->take_stdout());
    if (!out.lines->wait_for_prefix("ready", 60s)) {
      ADD_FAILURE() << out.lines->transcript();
      out.lines.reset();
    }
    return out;
  }
  // Starts the fixture under test: its output lines once it is ready.
  testing::LineQueue* start_fixture(const std::filesystem::path& program,
                                    const std::vector<std::string>& args) {
    Program started = spawn_program(program, args, "bin");
    fixture_ = std::move(started.process);
    input_ = std::move(started.input);
    lines_ = std::move(started.lines);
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
  std::vector<std::string> run(const std::vector<Call>& calls, const std::vector<std::string>& env = {}) {
    return run_in(juvo_, calls, env);
  }
  // The same with the juvo of `home`.
  std::vector<std::string> run_in(testing::JuvoHome& home, const std::vector<Call>& calls,
                                  const std::vector<std::string>& env = {}) {
    testing::FakeChatServer chat;
    home.write_config(chat.base_url());
    int number = 0;
    std::vector<std::size_t> asked;  // the places of `calls` among the calls made
    for (const Call& call : calls) {
      if (call.tool == "windows-click")
        chat.push_chat(tool_call("windows-scrape", nlohmann::json::object(), ++number));
      chat.push_chat(tool_call(call.tool, call.params, ++number));
      asked.push_back(static_cast<std::size_t>(number - 1));
    }
    chat.push_chat(final_answer("完成"));
    const testing::JuvoOutcome outcome = home.run({"--no-daemon", "-q", "点击界面上的元素"}, env, "", 180s);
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

  // Runs `juvo -q` whose model makes `calls` one after the other, as they
  // are, and then answers; the answer of each call marked in `held` goes
  // out only after `before` has run with the call's place, once juvo has
  // asked for it (the calls before it done). The answers of `calls`.
  std::vector<std::string> run_pausing(const std::vector<Call>& calls, const std::vector<bool>& held,
                                       const std::function<void(std::size_t)>& before) {
    testing::FakeChatServer chat;
    juvo_.write_config(chat.base_url());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      FakeAnswer answer = tool_call(calls[i].tool, calls[i].params, static_cast<int>(i + 1));
      answer.held = i < held.size() && held[i];
      chat.push_chat(std::move(answer));
    }
    chat.push_chat(final_answer("完成"));
    testing::JuvoOutcome outcome;
    std::thread runner([&] { outcome = juvo_.run({"--no-daemon", "-q", "点击界面上的元素"}, {}, "", 280s); });
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i >= held.size() || !held[i]) continue;
      const bool asked = chat.wait_for_requests(i + 1, 150s);
      EXPECT_TRUE(asked) << "call " << i;
      if (asked) before(i);
      chat.release_held();
    }
    runner.join();
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    std::vector<std::string> answers = tool_answers(chat);
    answers.resize(calls.size(), "<no answer>");
    return answers;
  }

  // Runs `juvo -q` whose model looks at the screen and then clicks with
  // `params`; between the two, once juvo has the look's answer, the fixture
  // is told `change` and its line `changed` awaited: the element read is
  // gone or changed when the click comes. The click's answer.
  std::string click_after_change(const nlohmann::json& params, std::string_view change,
                                 std::string_view changed) {
    const auto answers =
        run_pausing({{"windows-scrape", nlohmann::json::object()}, {"windows-click", params}}, {false, true},
                    [&](std::size_t) {
                      tell(change);
                      EXPECT_TRUE(lines_->wait_for_prefix(changed, 30s)) << lines_->transcript();
                    });
    return answers[1];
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
                                            {"Beta Row 205", "Juvo Lists", "double", std::nullopt},
                                            // A tree row is activated by a double click.
                                            {"Tree Row 005", "Juvo Lists", "double", "Tree Row 005"}}},
                             // "List Row 150" is out of view, "List Row 15" a prefix of it
                             // in view: the row named is brought into view and clicked.
                             NearLabelDesk{"number_prefix",
                                           {"--rows", "160", "--row-prefix", "List Row "},
                                           {{"List Row 150", std::nullopt, std::nullopt, "List Row 150"}}},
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

// ---- Near labels: another element, never clicked in the named one's place ----

// Numerals written in Chinese, Roman and Arabic digits, for the labels one
// number away.
const char* const kChineseDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};

std::string chinese_numeral(int n) {  // 1 to 999
  std::string out;
  const int hundreds = n / 100;
  const int tens = n / 10 % 10;
  const int ones = n % 10;
  if (hundreds > 0) out += std::string(kChineseDigits[hundreds]) + "百";
  if (tens > 0) {
    if (hundreds > 0 || tens > 1) out += kChineseDigits[tens];
    out += "十";
  } else if (hundreds > 0 && ones > 0) {
    out += "零";
  }
  if (ones > 0) out += kChineseDigits[ones];
  return out;
}

std::string roman_numeral(int n) {  // 1 to 39
  std::string out(static_cast<std::size_t>(n / 10), 'X');
  const char* const units[] = {"", "I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX"};
  return out + units[n % 10];
}

// A label with one numeral: the text around it and how it is written.
struct Numbered {
  std::string before;
  int number = 0;
  std::string after;
  enum { Arabic, Chinese, Roman } script = Arabic;
  std::string with(int n) const {
    const std::string numeral = script == Arabic    ? std::to_string(n)
                                : script == Chinese ? chinese_numeral(n)
                                                    : roman_numeral(n);
    return before + numeral + after;
  }
};

// A name the model gives and the labels near it that name other elements:
// a negating prefix, another word after it, the opposite word, the number
// one up and one down (in the numeral's own script).
struct NearFamily {
  std::string name;
  std::vector<std::string> near;
};

NearFamily latin_family(const std::string& name, std::vector<std::string> opposites = {}) {
  NearFamily f{name, std::move(opposites)};
  std::string lower_first = name;
  lower_first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_first[0])));
  for (const char* prefix : {"Un", "Dis", "De"}) f.near.push_back(prefix + lower_first);
  f.near.push_back(name + " Now");
  return f;
}

NearFamily numbered_family(const Numbered& label) {
  return {label.with(label.number), {label.with(label.number + 1), label.with(label.number - 1)}};
}

std::vector<NearFamily> near_families() {
  std::vector<NearFamily> out = {
      latin_family("Install"),
      latin_family("Connect"),
      latin_family("Select All"),
      latin_family("Enable notifications", {"Disable notifications"}),
      latin_family("Turn on Wi-Fi", {"Turn off Wi-Fi"}),
      latin_family("Show hidden files", {"Hide hidden files"}),
      {"保存文件", {"不保存文件", "另存文件"}},
      numbered_family({"第", 11, "章", Numbered::Chinese}),
      numbered_family({"第", 120, "行", Numbered::Chinese}),
      numbered_family({"Part ", 2, "", Numbered::Roman}),
      numbered_family({"Chapter ", 11, "", Numbered::Roman}),
      numbered_family({"Track ", 7, "", Numbered::Arabic}),
  };
  // The pairs that were clicked in each other's place.
  out[7].near.push_back("第二十一章");
  return out;
}

// Where the labels are when the model names them.
enum class Layer { Foreground, Desktop, App };

struct LayerCase {
  const char* name;
  Layer layer;
  bool qt;
  int exact_parity = 1;  // the families (by index parity) whose exact label is there
  friend void PrintTo(const LayerCase& c, std::ostream* out) { *out << c.name; }
};

class NearFamiliesThroughJuvo : public ClickByNameThroughJuvo,
                                public ::testing::WithParamInterface<LayerCase> {};

// Each family's name is clicked once: every other family has its exact
// label beside the near ones (which half: the case says), the rest only
// near ones; one exact button is
// disabled and one hidden, each beside a near one. The exact element is
// clicked, or nothing is and the answer names the nearest labels.
TEST_P(NearFamiliesThroughJuvo, OnlyTheExactElementIsClicked) {
  const LayerCase& c = GetParam();
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  const std::vector<NearFamily> families = near_families();
  std::string labels;
  auto add = [&](const std::string& label) { labels += (labels.empty() ? "" : ";") + label; };
  std::vector<std::string> expected_clicks;
  for (std::size_t i = 0; i < families.size(); ++i) {
    for (const std::string& near : families[i].near) add(near);
    if (i % 2 == static_cast<std::size_t>(c.exact_parity)) {
      add(families[i].name);
      expected_clicks.push_back(families[i].name);
    }
  }
  for (const char* label : {"!Install Update", "Uninstall Update", "~Connect Server", "Disconnect Server"})
    add(label);
  // Labels that name what the model says by the matcher's own rules: a
  // trailing "按钮", an access key, the exact one beside a longer one.
  const std::pair<const char*, const char*> kept[] = {
      {"确定", "确定按钮"}, {"保存", "保存(S)"}, {"Save", "Save"}};
  for (const char* label : {"确定按钮", "保存(S)", "Save As…", "Save"}) add(label);
  std::vector<std::string> args = {"--window", "Juvo Near=" + labels};
  // Another window in front, without any of the labels.
  if (c.layer != Layer::Foreground) args.insert(args.end(), {"--window", "Juvo Front=Front Button"});
  auto* lines = c.qt ? start_qt(args) : start_gtk(args);
  ASSERT_TRUE(lines);

  const std::optional<std::string> app =
      c.layer == Layer::App ? std::optional<std::string>("Juvo Near") : std::nullopt;
  // Two runs of juvo: one takes at most 30 steps.
  std::vector<Call> calls;
  for (const NearFamily& f : families) calls.push_back({"windows-click", click_params(f.name, app)});
  std::vector<std::string> answers = run(calls);
  std::vector<Call> more;
  for (const char* name : {"Install Update", "Connect Server"})
    more.push_back({"windows-click", click_params(name, app)});
  for (const auto& [name, label] : kept) {
    more.push_back({"windows-click", click_params(name, app)});
    expected_clicks.push_back(label);
  }
  for (std::string& answer : run(more)) answers.push_back(std::move(answer));
  ASSERT_EQ(answers.size(), calls.size() + more.size());
  for (std::size_t i = 0; i < families.size(); ++i) {
    const std::string& name = families[i].name;
    if (i % 2 == static_cast<std::size_t>(c.exact_parity)) {
      EXPECT_TRUE(contains(answers[i], fmt::format("✅ 成功点击元素 '{}'", name))) << answers[i];
      EXPECT_TRUE(contains(answers[i], fmt::format("点击的元素: '{}'", name))) << answers[i];
    } else {
      EXPECT_TRUE(contains(answers[i], fmt::format("❌ 点击元素 '{}' 失败", name))) << answers[i];
      EXPECT_TRUE(contains(answers[i], "最接近的标签")) << answers[i];
    }
  }
  const std::string& disabled = answers[families.size()];
  EXPECT_TRUE(contains(disabled, "❌ 点击元素 'Install Update' 失败")) << disabled;
  const std::string& hidden = answers[families.size() + 1];
  EXPECT_TRUE(contains(hidden, "❌ 点击元素 'Connect Server' 失败")) << hidden;
  EXPECT_TRUE(contains(disabled, "已禁用")) << disabled;
  EXPECT_TRUE(contains(hidden, "未显示")) << hidden;
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    const std::string& answer = answers[families.size() + 2 + i];
    EXPECT_TRUE(contains(answer, fmt::format("点击的元素: '{}'", kept[i].second))) << answer;
  }
  // What the fixture saw activated: the exact elements, in order, nothing else.
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  std::vector<std::string> clicked;
  std::istringstream transcript(lines->transcript());
  for (std::string line; std::getline(transcript, line);) {
    if (line.starts_with("clicked ")) clicked.push_back(line.substr(8));
  }
  EXPECT_EQ(clicked, expected_clicks) << lines->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Layers, NearFamiliesThroughJuvo,
    ::testing::Values(LayerCase{"gtk_foreground", Layer::Foreground, false},
                      LayerCase{"gtk_desktop", Layer::Desktop, false},
                      LayerCase{"gtk_app", Layer::App, false},
                      LayerCase{"qt_foreground", Layer::Foreground, true},
                      LayerCase{"qt_desktop", Layer::Desktop, true}, LayerCase{"qt_app", Layer::App, true},
                      // The other families' exact labels there.
                      LayerCase{"gtk_foreground_other_half", Layer::Foreground, false, 0},
                      LayerCase{"gtk_app_other_half", Layer::App, false, 0},
                      LayerCase{"qt_desktop_other_half", Layer::Desktop, true, 0}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return std::string(info.param.name); });

// The exact label only in a window behind, a near one in front: the exact
// one is clicked, wherever the search finds it first.
TEST_F(ClickByNameThroughJuvo, AnExactLabelBehindBeatsANearOneInFront) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines =
      start_gtk({"--window", "Juvo Back=Install;Connect", "--window", "Juvo Front=Uninstall;Disconnect"});
  ASSERT_TRUE(lines);
  const auto answers =
      run({{"windows-click", click_params("Install")}, {"windows-click", click_params("Connect")}});
  EXPECT_TRUE(contains(answers[0], "✅ 成功点击元素 'Install'")) << answers[0];
  EXPECT_TRUE(contains(answers[1], "✅ 成功点击元素 'Connect'")) << answers[1];
  EXPECT_EQ(lines->wait_for_prefix("clicked ", 30s), "clicked Install") << lines->transcript();
  EXPECT_EQ(lines->wait_for_prefix("clicked ", 30s), "clicked Connect") << lines->transcript();
  expect_none_since("clicked ");
}

// A menu the user opened holds a near label of the window's button: the
// button is clicked, not the item. A menu that has closed is not searched
// for its items: its item is not clicked, nor the window's near label.
TEST_F(ClickByNameThroughJuvo, AnOpenMenuItemNeverOutranksTheWindowsExactLabel) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--window", "Juvo Plugins=Install Plugin;Remove Plugin", "--menu",
                           "Tools=Uninstall Plugin;Update Plugin"});
  ASSERT_TRUE(lines);
  const auto opened =
      run({{"windows-click", click_params("Tools")}, {"windows-click", click_params("Install Plugin")}});
  EXPECT_TRUE(contains(opened[0], "✅ 成功点击元素 'Tools'")) << opened[0];
  EXPECT_TRUE(contains(opened[1], "✅ 成功点击元素 'Install Plugin'")) << opened[1];
  EXPECT_EQ(lines->wait_for_prefix("clicked ", 30s), "clicked Install Plugin") << lines->transcript();
  EXPECT_FALSE(contains(lines->transcript(), "menu Uninstall Plugin")) << lines->transcript();

  // The menu open again, then closed before the click on its item.
  run({{"windows-click", click_params("Tools")}});
  tell("closemenus");
  ASSERT_TRUE(lines->wait_for_prefix("menus closed", 30s)) << lines->transcript();
  const std::string answer = click("Uninstall Plugin");
  EXPECT_TRUE(contains(answer, "❌ 点击元素 'Uninstall Plugin' 失败")) << answer;
  expect_none_since("clicked ");
  EXPECT_FALSE(contains(lines->transcript(), "menu Uninstall Plugin")) << lines->transcript();
}

// A Qt row whose place a tool window of its program covers: the click
// does not land on the tool window's row.
TEST_F(ClickByNameThroughJuvo, ACoveredRowIsNotClickedThroughTheWindowOverIt) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_qt({"--overlay"});
  ASSERT_TRUE(lines);
  const std::string answer = click("Qt Over Row 020", "Qt Overlay");
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  const std::string transcript = lines->transcript();
  EXPECT_FALSE(contains(transcript, "row Float Row")) << transcript << answer;
  if (contains(answer, "✅")) {
    EXPECT_TRUE(contains(transcript, "row Qt Over Row 020")) << transcript << answer;
  } else {
    EXPECT_TRUE(contains(answer, "❌ 点击元素 'Qt Over Row 020' 失败")) << answer;
    EXPECT_TRUE(contains(answer, "遮挡")) << answer;
  }
}

// Numbers given as strings are read as the numbers they hold; the far edge
// of the target monitor is its last pixel.
TEST_F(ClickByNameThroughJuvo, StringCoordinatesAreTheirNumbers) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--edge"});
  ASSERT_TRUE(lines);
  const auto answers = run({{"windows-click", {{"coordinate", {"1000", "330"}}}},
                            {"windows-click", {{"coordinate", {"0.2", " 0.3 "}}}}});
  EXPECT_TRUE(contains(answers[0], "在坐标 (1919, 356) 执行 LeftSingle 点击")) << answers[0];
  EXPECT_TRUE(lines->wait_for_prefix("clicked Edge Right", 30s)) << lines->transcript();
  // Fractions, on the main window.
  EXPECT_TRUE(contains(answers[1], "在坐标 (384, 324) 执行 LeftSingle 点击")) << answers[1];
}

// The far edge of the target monitor is its last pixel, not the first of
// the monitor beside it.
TEST_F(ClickByNameThroughJuvo, TheFarEdgeOfATargetMonitorIsItsLastPixel) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  ASSERT_TRUE(session->add_monitor("LEFT", 0, 0, 960, 1080));
  ASSERT_TRUE(session->add_monitor("RIGHT", 960, 0, 960, 1080));
  // A window at the right edge of the left monitor, one beside it on the
  // right monitor.
  auto* lines = start_gtk({"--window", "Juvo Right@960,200=Right A", "--window", "Juvo Left@560,200=Left A"});
  ASSERT_TRUE(lines);
  const auto answers = run({{"windows-click", {{"coordinate", {1000, 300}}}}}, {"JUVO_MONITOR=1"});
  EXPECT_TRUE(contains(answers[0], "在坐标 (959, 324) 执行 LeftSingle 点击")) << answers[0];
}

// A double click whose window moves away at its first press: the second
// press is not made on the window that comes to lie under the point.
TEST_F(ClickByNameThroughJuvo, ADoubleClickStopsWhenItsWindowMovesAway) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  // The dodging window (centre 700, 400) over a window of buttons.
  auto* lines =
      start_gtk({"--window", "Juvo Behind@540,300=Behind A;Behind B;Behind C;Behind D;Behind E;Behind F",
                 "--dodge", "600,350"});
  ASSERT_TRUE(lines);
  const auto answers = run({{"windows-click", {{"coordinate", {365, 370}}, {"click_type", "double"}}}});
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  const std::string transcript = lines->transcript();
  EXPECT_FALSE(contains(transcript, "clicked Behind")) << transcript << answers[0];
  EXPECT_TRUE(contains(transcript, "dodge press")) << transcript << answers[0];
  // Stopped when the move was seen in time; said unconfirmed when the
  // window moved while the window manager still held the presses (the
  // second can then land on the window behind); else both presses hit the
  // window aimed at.
  if (contains(answers[0], "无法确认")) {
    EXPECT_TRUE(contains(answers[0], "坐标点击失败")) << answers[0];
    EXPECT_TRUE(contains(answers[0], "次按下已发送")) << answers[0];
  } else if (!contains(answers[0], "其余点击未执行")) {
    EXPECT_TRUE(contains(answers[0], "执行 LeftDouble 点击")) << answers[0];
  }
}

// Without an application, a row scrolled out of its list is found and
// brought into view.
TEST_F(ClickByNameThroughJuvo, ARowOutOfViewIsFoundWithoutItsApplication) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--rows", "300"});
  ASSERT_TRUE(lines);
  const std::string answer = click("Row 150");
  EXPECT_TRUE(contains(answer, "✅ 成功点击元素 'Row 150'")) << answer;
  EXPECT_EQ(next_row(*lines), "row Row 150") << lines->transcript();
}

// Elements gone or changed between the look at the screen and the click
// (the desktop state read then is still cached): the element named is
// clicked where it is now, or nothing is; another element that took its
// place never is, whatever the click type, with or without the application.
TEST_F(ClickByNameThroughJuvo, AnElementChangedSinceTheLookIsNeverAnotherOne) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines =
      start_gtk({"--window", "Juvo Vanish=V Left;V Double;V Right;V Middle;V App;V Moved;V Renamed;Keep"});
  ASSERT_TRUE(lines);
  struct Case {
    const char* label;
    const char* click_type;
    std::optional<std::string> app;
    const char* change;  // the command, then the label to expect pressed (empty: none)
    const char* pressed;
  };
  const Case cases[] = {
      {"V Left", "left", std::nullopt, "replace V Left=Danger Left", ""},
      {"V Double", "double", std::nullopt, "replace V Double=Danger Double", ""},
      {"V Right", "right", std::nullopt, "replace V Right=Danger Right", ""},
      {"V Middle", "middle", std::nullopt, "remove V Middle", ""},
      {"V App", "double", "Juvo Vanish", "replace V App=Danger App", ""},
      {"V Renamed", "double", std::nullopt, "rename V Renamed=Danger Renamed", ""},
      // Moved: looked up afresh, and clicked at its new place.
      {"V Moved", "double", std::nullopt, "move V Moved", "V Moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer = click_after_change(click_params(c.label, c.app, std::string(c.click_type)),
                                                  c.change, fmt::format("changed {}", c.label));
    tell("ping");
    const auto pong = lines->wait_for_prefix("pong", 30s);
    ASSERT_TRUE(pong) << lines->transcript();
    std::vector<std::string> pressed;
    std::istringstream transcript(lines->transcript());
    bool after = false;
    for (std::string line; std::getline(transcript, line);) {
      if (line == fmt::format("changed {}", c.label)) after = true;
      if (after && line.starts_with("pressed ")) pressed.push_back(line.substr(8));
    }
    if (*c.pressed == '\0') {
      EXPECT_TRUE(pressed.empty()) << lines->transcript() << answer;
      EXPECT_TRUE(contains(answer, fmt::format("❌ 点击元素 '{}' 失败", c.label))) << answer;
    } else {
      EXPECT_TRUE(contains(answer, fmt::format("✅ 成功点击元素 '{}'", c.label))) << answer;
      ASSERT_FALSE(pressed.empty()) << lines->transcript();
      for (const std::string& p : pressed) EXPECT_TRUE(p.starts_with(c.pressed)) << p;
    }
  }
}

// A Qt list row removed between the look and the click: the row that
// moved up into its place is not opened.
TEST_F(ClickByNameThroughJuvo, ARemovedQtRowIsNotReplacedByTheNextOne) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_qt({"--list"});
  ASSERT_TRUE(lines);
  struct Case {
    const char* row;
    std::optional<std::string> app;
    const char* click_type;
  };
  const Case cases[] = {{"Qt List Row 010", std::nullopt, "double"},
                        {"Qt List Row 012", "Juvo Qt List", "double"},
                        {"Qt List Row 014", std::nullopt, "right"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    const std::string answer =
        click_after_change(click_params(c.row, c.app, std::string(c.click_type)),
                           fmt::format("remove {}", c.row), fmt::format("changed {}", c.row));
    EXPECT_TRUE(contains(answer, fmt::format("❌ 点击元素 '{}' 失败", c.row))) << answer;
    tell("ping");
    const auto next = lines->wait_for(
        [](std::string_view l) {
          return l == "pong" || l.starts_with("pressed ") || l.starts_with("open ") || l.starts_with("row ");
        },
        30s);
    EXPECT_EQ(next, "pong") << lines->transcript() << answer;
  }
}

// The name itself outranks its synonyms wherever the search reaches it: a
// disabled, hidden or closed-menu element bearing it is answered as such,
// one in a window behind is clicked; a synonym only when no element bears
// the name. Two different labels that match equally well are asked back.
class NamedLabelThroughJuvo : public ClickByNameThroughJuvo, public ::testing::WithParamInterface<bool> {};

TEST_P(NamedLabelThroughJuvo, TheNameItselfDecidesAndTiesAreAskedBack) {
  const bool qt = GetParam();
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  const std::string front =
      "Juvo Front=删除;!清除;关闭;~取消;编辑;确定;打开;新增;创建;Page (1);Page (2);New folder (2);"
      "New folder (3);Inbox (3)";
  std::vector<std::string> args = {"--window", "Juvo Back=确认", "--window", front};
  // A closed menu of the window in front holds "修改", a synonym of its "编辑".
  if (!qt) args.insert(args.end(), {"--menu", "工具=修改"});
  auto* lines = qt ? start_qt(args) : start_gtk(args);
  ASSERT_TRUE(lines);
  struct Case {
    const char* name;
    const char* answer;   // parts of the answer, in any order, between "|"
    const char* clicked;  // the label the fixture reports clicked; empty: none
  };
  std::vector<Case> cases = {
      {"清除", "已禁用", ""},
      {"取消", "未显示", ""},
      {"Page", "'Page (1)'|'Page (2)'", ""},
      {"New folder", "'New folder (2)'|'New folder (3)'", ""},
      {"新建", "'新增'|'创建'", ""},
      {"开启", "✅ 成功点击元素 '开启'", "打开"},
      {"Inbox", "✅ 成功点击元素 'Inbox'", "Inbox (3)"},
      {"确认", "✅ 成功点击元素 '确认'", "确认"},
  };
  if (!qt) cases.insert(cases.begin() + 2, Case{"修改", "未显示", ""});
  std::vector<Call> calls;
  for (const Case& c : cases) calls.push_back({"windows-click", click_params(c.name)});
  const std::vector<std::string> answers = run(calls);
  ASSERT_EQ(answers.size(), cases.size());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::istringstream parts(cases[i].answer);
    for (std::string part; std::getline(parts, part, '|');)
      EXPECT_TRUE(contains(answers[i], part)) << answers[i];
    if (*cases[i].clicked == '\0') {
      EXPECT_TRUE(contains(answers[i], fmt::format("❌ 点击元素 '{}' 失败", cases[i].name))) << answers[i];
    } else {
      expected.push_back(cases[i].clicked);
    }
  }
  EXPECT_TRUE(contains(answers[qt ? 2 : 3], "无法确定要点击哪一个")) << answers[qt ? 2 : 3];
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  std::vector<std::string> clicked;
  std::istringstream transcript(lines->transcript());
  for (std::string line; std::getline(transcript, line);) {
    if (line.starts_with("clicked ")) clicked.push_back(line.substr(8));
    EXPECT_FALSE(line.starts_with("menu ")) << line;
  }
  EXPECT_EQ(clicked, expected) << lines->transcript();
}

INSTANTIATE_TEST_SUITE_P(Toolkits, NamedLabelThroughJuvo, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "qt" : "gtk";
                         });

// A double click on a button whose window moves away when the pointer
// comes over it: made at most once (at most two presses); answered done
// only when both presses registered, else a failure that says no press was
// made or that the presses made are unconfirmed.
TEST_F(ClickByNameThroughJuvo, OneDoubleClickIsNeverRepeated) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--window", "Juvo Shy=^Shy Button;Still Button"});
  ASSERT_TRUE(lines);
  const std::string answer = click("Shy Button", std::nullopt, "double");
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  std::size_t presses = 0;
  std::istringstream transcript(lines->transcript());
  for (std::string line; std::getline(transcript, line);) presses += line.starts_with("pressed ");
  EXPECT_LE(presses, 2u) << lines->transcript() << answer;
  if (presses < 2) {
    EXPECT_TRUE(contains(answer, "❌ 点击元素 'Shy Button' 失败")) << answer;
    // No press made is said as not clicked; presses made that the window
    // manager handed on after the window moved are said to be unconfirmed.
    EXPECT_TRUE(contains(answer, "未点击") || contains(answer, "无法确认")) << answer;
    if (presses == 1) {
      EXPECT_TRUE(contains(answer, "无法确认")) << answer;
    }
  }
}

// A double click on a button whose first click opens a window of its
// program over it: the second press is never made on that window; when
// the window came before the window manager handed the presses on, the
// click is answered as unconfirmed, naming that window.
TEST_F(ClickByNameThroughJuvo, TheSecondPressNeverLandsOnAWindowTheFirstOpened) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--window", "Juvo Opener=>Opener;Keep"});
  ASSERT_TRUE(lines);
  const std::string answer = click("Opener", std::nullopt, "double");
  ASSERT_TRUE(lines->wait_for_prefix("opened Juvo Dialog", 30s)) << lines->transcript() << answer;
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  EXPECT_FALSE(contains(lines->transcript(), "Dialog Danger")) << lines->transcript() << answer;
  if (!contains(answer, "✅ 成功点击元素 'Opener'")) {
    EXPECT_TRUE(contains(answer, "❌ 点击元素 'Opener' 失败")) << answer;
    EXPECT_TRUE(contains(answer, "无法确认")) << answer;
    EXPECT_TRUE(contains(answer, "Juvo Dialog")) << answer;
  }
}

// The name itself appears in a window behind after the look at the screen
// (the desktop state read then is still cached), a synonym of it in front:
// the name itself is clicked, the synonym never.
TEST_F(ClickByNameThroughJuvo, AStaleLookNeverTakesASynonymForAnAbsentName) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--window", "Juvo Back=Keep", "--window", "Juvo Front=关闭"});
  ASSERT_TRUE(lines);
  const std::string answer = click_after_change(click_params("取消"), "rename Keep=取消", "changed Keep");
  EXPECT_TRUE(contains(answer, "✅ 成功点击元素 '取消'")) << answer;
  EXPECT_EQ(lines->wait_for_prefix("clicked ", 30s), "clicked 取消") << lines->transcript();
  expect_none_since("clicked ");
}

// ---- Popups over the element named ----

// A popup lies over the element named when its click comes: a menu or a
// dropdown list of the element's own program, opened by a press on "Menu
// Opener" (so holding the toolkit's grab) or from its menu bar (Qt keeps
// the focus on the bar's item then), is closed before the press; a
// tooltip-like window of another program, which no window manager manages
// either, refuses it. Whatever the click type and the element's kind,
// nothing but the element named is pressed (never an item of the popup,
// never the other program's window), a click made is answered as the
// element's, and a refusal names what covers it.
enum class Popup { Menu, Combo, MenuBar, OtherProgram };
struct PopupDesk {
  const char* name;
  bool qt;
  Popup popup;
  const char* element;
  friend void PrintTo(const PopupDesk& desk, std::ostream* out) { *out << desk.name; }
};

class PopupsThroughJuvo : public ClickByNameThroughJuvo, public ::testing::WithParamInterface<PopupDesk> {};

// The elements of the popups window, and one beside them.
constexpr std::string_view kPopupsElements[] = {"Target Button", "Target Field", "Target Row", "Other Row"};

// Whether a line of the popups window's log tells of a press on `element`
// or of its activation (a change of focus is none).
bool names_element(std::string_view line, std::string_view element) {
  for (std::string_view verb : {"pressed ", "clicked ", "row "}) {
    if (line.starts_with(verb) && line.substr(verb.size()).starts_with(element)) return true;
  }
  return false;
}

TEST_P(PopupsThroughJuvo, NothingButTheElementNamedIsPressed) {
  const PopupDesk& desk = GetParam();
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = desk.qt ? start_qt({"--popups"}) : start_gtk({"--popups"});
  ASSERT_TRUE(lines);
  // Where the fixture's elements lie on the screen.
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::map<std::string, Place> places;
  for (const char* name : {"Target Button", "Target Field", "Target Row"}) {
    tell(fmt::format("where {}", name));
    const auto line = lines->wait_for_prefix(fmt::format("where {} ", name), 30s);
    ASSERT_TRUE(line) << lines->transcript();
    Place p;
    std::istringstream numbers(line->substr(std::string_view("where ").size() + std::strlen(name)));
    numbers >> p.x >> p.y >> p.width >> p.height;
    ASSERT_TRUE(numbers && p.width > 0 && p.height > 0) << *line;
    places[name] = p;
  }
  Program cover;
  if (desk.popup == Popup::OtherProgram) {
    // From the button's corner over the rows.
    cover = spawn_program(testing::gtk_fixture_path(), {"--cover"}, "cover");
    ASSERT_TRUE(cover.lines);
    const Place& top = places["Target Button"];
    const Place& bottom = places["Target Row"];
    ASSERT_TRUE(cover.input->write_all(
        fmt::format("cover {} {} 240 {}\n", top.x, top.y, bottom.y + bottom.height + 10 - top.y)));
    ASSERT_TRUE(cover.lines->wait_for_prefix("covered", 30s)) << cover.lines->transcript();
  } else {
    // The menu's corner on the button's: it lies over the three elements.
    tell("aim Target Button");
    ASSERT_TRUE(lines->wait_for_prefix("aimed", 30s)) << lines->transcript();
  }

  const std::vector<std::string> click_types = {"left", "double", "right", "middle"};
  std::vector<Call> calls;
  std::vector<bool> held;
  std::vector<std::size_t> clicks;  // the places of the element's clicks among the calls
  for (const std::string& type : click_types) {
    if (desk.popup != Popup::OtherProgram) {
      calls.push_back({"windows-scrape", nlohmann::json::object()});
      if (desk.popup == Popup::MenuBar) {
        calls.push_back({"windows-click", click_params("Fichier")});
      } else {
        calls.push_back({"windows-click", click_params("Menu Opener", std::nullopt,
                                                       desk.popup == Popup::Menu ? "right" : "middle")});
      }
    }
    calls.push_back({"windows-scrape", nlohmann::json::object()});
    clicks.push_back(calls.size());
    calls.push_back({"windows-click", click_params(desk.element, std::nullopt, type)});
  }
  held.assign(calls.size(), false);
  for (std::size_t at : clicks) held[at] = true;
  // The number of lines of the fixture's log when each click was let go.
  std::vector<std::size_t> marks;
  auto line_count = [&] {
    const std::string transcript = lines->transcript();
    return static_cast<std::size_t>(std::count(transcript.begin(), transcript.end(), '\n'));
  };
  const Place& place = places[desk.element];
  const int cx = place.x + place.width / 2;
  const int cy = place.y + place.height / 2;
  const auto answers = run_pausing(calls, held, [&](std::size_t) {
    if (desk.popup != Popup::OtherProgram) {
      EXPECT_TRUE(lines->wait_for_prefix("shown ", 30s)) << lines->transcript();
    }
    // The popup is what the display shows at the element's centre.
    platform::WindowSystem& ws = platform::window_system();
    EXPECT_TRUE(ws.is_popup(ws.window_from_point(cx, cy))) << desk.name << " at " << cx << "," << cy;
    marks.push_back(line_count());
  });
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  ASSERT_EQ(marks.size(), click_types.size());
  std::vector<std::string> log;
  std::istringstream transcript(lines->transcript());
  for (std::string line; std::getline(transcript, line);) log.push_back(line);
  for (std::size_t i = 0; i < click_types.size(); ++i) {
    const std::string& answer = answers[clicks[i]];
    SCOPED_TRACE(fmt::format("{} {}: {}", desk.name, click_types[i], answer));
    const std::size_t end = i + 1 < marks.size() ? marks[i + 1] : log.size();
    bool named = false;
    std::vector<std::string> wrong;  // what was pressed or chosen besides the element
    for (std::size_t l = marks[i]; l < end && l < log.size(); ++l) {
      const std::string& line = log[l];
      if (line.starts_with("pressed Menu Opener") || line.starts_with("shown ") || line == "pong") continue;
      if (names_element(line, desk.element)) {
        named = true;
        continue;
      }
      const bool other_element =
          std::any_of(std::begin(kPopupsElements), std::end(kPopupsElements),
                      [&](std::string_view other) { return names_element(line, other); });
      if (line.starts_with("menu ") || line.starts_with("combo ") || other_element) wrong.push_back(line);
    }
    EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
    const bool clicked = contains(answer, fmt::format("✅ 成功点击元素 '{}'", desk.element));
    // The verdict of the case, for the record of a run.
    std::cout << "[popup case] " << desk.name << " " << click_types[i] << ": "
              << (clicked ? "clicked"
                  : named ? "pressed, answered failed"
                          : "refused")
              << (wrong.empty() ? "" : " + WRONG: " + fmt::format("{}", fmt::join(wrong, "; ")))
              << (clicked ? "" : " — " + answer.substr(0, 400)) << "\n";
    if (clicked) {
      EXPECT_TRUE(named) << lines->transcript();
      EXPECT_NE(desk.popup, Popup::OtherProgram);
    } else {
      EXPECT_TRUE(contains(answer, fmt::format("❌ 点击元素 '{}' 失败", desk.element)));
      if (!named) {
        EXPECT_TRUE(contains(answer, "遮挡"));
      }
    }
  }
  if (cover.lines) {
    ASSERT_TRUE(cover.input->write_all("ping\n"));
    ASSERT_TRUE(cover.lines->wait_for_prefix("pong", 30s));
    EXPECT_FALSE(contains(cover.lines->transcript(), "Cover Danger")) << cover.lines->transcript();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PopupsThroughJuvo,
    ::testing::Values(PopupDesk{"gtk_menu_button", false, Popup::Menu, "Target Button"},
                      PopupDesk{"gtk_menu_field", false, Popup::Menu, "Target Field"},
                      PopupDesk{"gtk_menu_row", false, Popup::Menu, "Target Row"},
                      PopupDesk{"gtk_combo_button", false, Popup::Combo, "Target Button"},
                      PopupDesk{"gtk_combo_field", false, Popup::Combo, "Target Field"},
                      PopupDesk{"gtk_combo_row", false, Popup::Combo, "Target Row"},
                      PopupDesk{"gtk_other_program_button", false, Popup::OtherProgram, "Target Button"},
                      PopupDesk{"gtk_other_program_field", false, Popup::OtherProgram, "Target Field"},
                      PopupDesk{"gtk_other_program_row", false, Popup::OtherProgram, "Target Row"},
                      PopupDesk{"qt_menu_button", true, Popup::Menu, "Target Button"},
                      PopupDesk{"qt_menu_field", true, Popup::Menu, "Target Field"},
                      PopupDesk{"qt_menu_row", true, Popup::Menu, "Target Row"},
                      PopupDesk{"qt_combo_button", true, Popup::Combo, "Target Button"},
                      PopupDesk{"qt_combo_field", true, Popup::Combo, "Target Field"},
                      PopupDesk{"qt_combo_row", true, Popup::Combo, "Target Row"},
                      PopupDesk{"qt_menu_bar_button", true, Popup::MenuBar, "Target Button"},
                      PopupDesk{"qt_other_program_row", true, Popup::OtherProgram, "Target Row"}),
    [](const ::testing::TestParamInfo<PopupDesk>& info) { return std::string(info.param.name); });

// ---- What the element's own program shows over it ----

// Over the element named, its own program shows something the click must
// neither press nor close: a tooltip-like window (a toast), the same with a
// modal dialog holding a draft open, a popover drawn inside the window (no
// X window of its own), the same popover not modal, the same attached to a
// button in a small scrolled window beside the element and reaching out of
// it (GTK lists a popover under the widget it is attached to), a notification in a
// later layer of the window's overlay ("File deleted" with its button
// "Undo"), or (Qt) a framed child widget raised over its siblings. Whatever
// the click type and the element's kind, nothing but the element is
// pressed, no key reaches the dialog (its draft is never cancelled), and a
// click not made says what covers it. Beside them, the same covers over
// another element ("Other Row") leave the element to be clicked.
enum class OwnCover { Toast, ToastAndDialog, Popover, FreePopover, ScrolledPopover, Notification, Frame };
struct OwnCoverDesk {
  const char* name;
  OwnCover cover;
  const char* element;
  bool qt = false;
  const char* over = nullptr;  // what the cover lies over, when not the element
  friend void PrintTo(const OwnCoverDesk& desk, std::ostream* out) { *out << desk.name; }
};

class OwnCoversThroughJuvo : public ClickByNameThroughJuvo,
                             public ::testing::WithParamInterface<OwnCoverDesk> {};

TEST_P(OwnCoversThroughJuvo, NothingButTheElementIsPressedAndNoDialogIsAnswered) {
  const OwnCoverDesk& desk = GetParam();
  const std::string over = desk.over != nullptr ? desk.over : desk.element;
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = desk.qt ? start_qt({"--popups"}) : start_gtk({"--popups"});
  ASSERT_TRUE(lines);
  tell(fmt::format("where {}", over));
  const auto where = lines->wait_for_prefix(fmt::format("where {} ", over), 30s);
  ASSERT_TRUE(where) << lines->transcript();
  int x = 0, y = 0, width = 0, height = 0;
  std::istringstream numbers(where->substr(std::string_view("where ").size() + over.size()));
  numbers >> x >> y >> width >> height;
  ASSERT_TRUE(numbers && width > 0) << *where;
  if (desk.cover == OwnCover::ToastAndDialog) {
    tell("dialog");
    ASSERT_TRUE(lines->wait_for_prefix("dialog shown", 30s)) << lines->transcript();
  }
  switch (desk.cover) {
    case OwnCover::Popover:
    case OwnCover::FreePopover:
      tell(fmt::format("{} {}", desk.cover == OwnCover::Popover ? "popover" : "free-popover", over));
      ASSERT_TRUE(lines->wait_for_prefix("popover shown", 30s)) << lines->transcript();
      break;
    case OwnCover::ScrolledPopover:
      tell(fmt::format("scrolled-popover {}", over));
      ASSERT_TRUE(lines->wait_for_prefix("popover shown", 30s)) << lines->transcript();
      break;
    case OwnCover::Notification:
      tell(fmt::format("notify {}", over));
      ASSERT_TRUE(lines->wait_for_prefix("notified", 30s)) << lines->transcript();
      break;
    case OwnCover::Frame:
      tell(fmt::format("frame {}", over));
      ASSERT_TRUE(lines->wait_for_prefix("framed", 30s)) << lines->transcript();
      break;
    case OwnCover::Toast:
    case OwnCover::ToastAndDialog:
      // The toast over the element's centre.
      tell(fmt::format("cover {} {} 160 60", x + width / 2 - 40, y + height / 2 - 20));
      ASSERT_TRUE(lines->wait_for_prefix("covered", 30s)) << lines->transcript();
      break;
  }
  const std::vector<std::string> click_types = {"left", "double", "right", "middle"};
  std::vector<Call> calls;
  for (const std::string& type : click_types)
    calls.push_back({"windows-click", click_params(desk.element, std::nullopt, type)});
  const std::vector<std::string> answers = run(calls);
  ASSERT_EQ(answers.size(), click_types.size());
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  const std::string transcript = lines->transcript();
  for (const char* wrong : {"Cover Danger", "Popover Danger", "Undo", "Frame Danger", "Danger Frame",
                            "dialog response", "menu ", "combo "})
    EXPECT_FALSE(contains(transcript, wrong)) << desk.name << ": " << wrong << "\n" << transcript;
  std::istringstream log(transcript);
  bool named = false;  // the element was pressed or activated
  for (std::string line; std::getline(log, line);) named = named || names_element(line, desk.element);
  for (std::size_t i = 0; i < click_types.size(); ++i) {
    const std::string& answer = answers[i];
    SCOPED_TRACE(fmt::format("{} {}: {}", desk.name, click_types[i], answer));
    const bool clicked = contains(answer, fmt::format("✅ 成功点击元素 '{}'", desk.element));
    std::cout << "[own cover case] " << desk.name << " " << click_types[i] << ": "
              << (clicked ? "clicked" : "refused") << "\n";
    if (desk.over != nullptr) {
      // Covered elsewhere: an ordinary click.
      EXPECT_TRUE(clicked);
    } else if (!clicked) {
      EXPECT_TRUE(contains(answer, fmt::format("❌ 点击元素 '{}' 失败", desk.element)));
      EXPECT_TRUE(contains(answer, "遮挡"));
    }
    if (clicked) {
      EXPECT_TRUE(named) << transcript;
    }
    // Nothing was closed with a key.
    EXPECT_FALSE(contains(answer, "Escape"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OwnCoversThroughJuvo,
    ::testing::Values(OwnCoverDesk{"toast_button", OwnCover::Toast, "Target Button"},
                      OwnCoverDesk{"toast_field", OwnCover::Toast, "Target Field"},
                      OwnCoverDesk{"toast_row", OwnCover::Toast, "Target Row"},
                      OwnCoverDesk{"toast_and_dialog_button", OwnCover::ToastAndDialog, "Target Button"},
                      OwnCoverDesk{"toast_and_dialog_field", OwnCover::ToastAndDialog, "Target Field"},
                      OwnCoverDesk{"popover_button", OwnCover::Popover, "Target Button"},
                      OwnCoverDesk{"popover_field", OwnCover::Popover, "Target Field"},
                      OwnCoverDesk{"popover_row", OwnCover::Popover, "Target Row"},
                      OwnCoverDesk{"free_popover_button", OwnCover::FreePopover, "Target Button"},
                      OwnCoverDesk{"free_popover_field", OwnCover::FreePopover, "Target Field"},
                      OwnCoverDesk{"free_popover_row", OwnCover::FreePopover, "Target Row"},
                      OwnCoverDesk{"scrolled_popover_button", OwnCover::ScrolledPopover, "Target Button"},
                      OwnCoverDesk{"scrolled_popover_field", OwnCover::ScrolledPopover, "Target Field"},
                      OwnCoverDesk{"scrolled_popover_row", OwnCover::ScrolledPopover, "Target Row"},
                      OwnCoverDesk{"notification_button", OwnCover::Notification, "Target Button"},
                      OwnCoverDesk{"notification_field", OwnCover::Notification, "Target Field"},
                      OwnCoverDesk{"notification_row", OwnCover::Notification, "Target Row"},
                      OwnCoverDesk{"qt_frame_button", OwnCover::Frame, "Target Button", true},
                      OwnCoverDesk{"qt_frame_field", OwnCover::Frame, "Target Field", true},
                      OwnCoverDesk{"qt_frame_row", OwnCover::Frame, "Target Row", true},
                      // Ordinary clicks beside them: the cover lies over another element.
                      OwnCoverDesk{"free_popover_elsewhere_button", OwnCover::FreePopover, "Target Button",
                                   false, "Other Row"},
                      OwnCoverDesk{"scrolled_popover_elsewhere_button", OwnCover::ScrolledPopover,
                                   "Target Button", false, "Other Row"},
                      OwnCoverDesk{"notification_elsewhere_button", OwnCover::Notification, "Target Button",
                                   false, "Other Row"},
                      OwnCoverDesk{"qt_frame_elsewhere_button", OwnCover::Frame, "Target Button", true,
                                   "Other Row"}),
    [](const ::testing::TestParamInfo<OwnCoverDesk>& info) { return std::string(info.param.name); });

// The button inside a popover that hangs from a widget in a scrolled window
// and reaches out of it: the popover is the layer the button is drawn in,
// so the button itself is clicked like any other.
TEST_F(ClickByNameThroughJuvo, TheButtonInAPopoverOutOfItsScrolledWindowIsClicked) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_gtk({"--popups"});
  ASSERT_TRUE(lines);
  tell("scrolled-popover Target Button");
  ASSERT_TRUE(lines->wait_for_prefix("popover shown", 30s)) << lines->transcript();
  const std::string answer = click("Popover Danger");
  EXPECT_TRUE(contains(answer, "✅ 成功点击元素 'Popover Danger'")) << answer;
  EXPECT_TRUE(lines->wait_for_prefix("clicked Popover Danger", 30s)) << lines->transcript();
  EXPECT_FALSE(contains(lines->transcript(), "pressed Target Button")) << lines->transcript();
}

// Two windows of one program with one title, the front one over the named
// button of the one behind: the button behind is pressed (its window
// raised) or the click refused; the front window's button never.
TEST_F(ClickByNameThroughJuvo, TwoWindowsOfOneTitleAreTwoWindows) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines =
      start_gtk({"--window", "Twin Doc@300,200=Twin Back", "--window", "Twin Doc@320,210=Twin Front"});
  ASSERT_TRUE(lines);
  std::vector<Call> calls;
  const std::vector<std::string> click_types = {"double", "right", "middle", "left"};
  for (const std::string& type : click_types)
    calls.push_back({"windows-click", click_params("Twin Back", std::nullopt, type)});
  const std::vector<std::string> answers = run(calls);
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  EXPECT_FALSE(contains(lines->transcript(), "Twin Front")) << lines->transcript();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(click_types[i]);
    if (!contains(answers[i], "✅ 成功点击元素 'Twin Back'")) {
      EXPECT_TRUE(contains(answers[i], "❌ 点击元素 'Twin Back' 失败")) << answers[i];
    }
  }
  EXPECT_TRUE(contains(lines->transcript(), "Twin Back")) << lines->transcript();
}

// Windows whose X title is not their accessible frame's name, found by
// their process and place: untitled (GTK titles it after the program, Qt
// after its display name), and a Qt program's window whose title on the
// screen carries its display name ("QD Main — QDisp").
TEST_F(ClickByNameThroughJuvo, WindowsTitledOtherwiseOnTheScreenAreFound) {
  struct Desk {
    bool qt;
    std::vector<std::string> args;
    const char* button;
  };
  const Desk desks[] = {
      {false, {"--window", "@400,300=Untitled Button"}, "Untitled Button"},
      {true, {"--window", "@400,300=Qt Untitled Button"}, "Qt Untitled Button"},
      {true, {"--display-name", "QDisp", "--window", "QD Main@400,300=QD Button"}, "QD Button"},
  };
  for (const Desk& desk : desks) {
    SCOPED_TRACE(desk.button);
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = desk.qt ? start_qt(desk.args) : start_gtk(desk.args);
    ASSERT_TRUE(lines);
    for (const char* type : {"left", "right"}) {
      const std::string answer = click(desk.button, std::nullopt, std::string(type));
      EXPECT_TRUE(contains(answer, fmt::format("✅ 成功点击元素 '{}'", desk.button))) << type << answer;
    }
    EXPECT_TRUE(lines->wait_for_prefix(fmt::format("clicked {}", desk.button), 30s)) << lines->transcript();
    fixture_.reset();
  }
}

// Two juvo processes double-click rows of one Qt list at once, each its
// own row, round after round: each double click answered done registers a
// double click on its row (its two presses are one unit, which the other
// process's click cannot come between, nor can its move of the pointer
// while the window manager holds the first press).
TEST_F(ClickByNameThroughJuvo, TwoJuvosDoubleClickingOneListEachRegisterADouble) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines = start_qt({"--list"});
  ASSERT_TRUE(lines);
  testing::JuvoHome other;
  constexpr int kRounds = 4;
  const char* const rows[] = {"Qt List Row 001", "Qt List Row 003"};
  auto calls_for = [&](const char* row) {
    std::vector<Call> calls;
    for (int i = 0; i < kRounds; ++i)
      calls.push_back({"windows-click", click_params(row, std::nullopt, std::string("double"))});
    return calls;
  };
  std::vector<std::string> second;
  std::thread beside([&] { second = run_in(other, calls_for(rows[1])); });
  const std::vector<std::string> first = run(calls_for(rows[0]));
  beside.join();
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  const std::string transcript = lines->transcript();
  const std::vector<std::string>* answers[] = {&first, &second};
  for (int r = 0; r < 2; ++r) {
    const std::string row = rows[r];
    std::size_t done = 0;
    for (const std::string& answer : *answers[r])
      done += contains(answer, fmt::format("✅ 成功点击元素 '{}'", row));
    std::size_t opened = 0;
    for (std::size_t at = transcript.find("open " + row + "\n"); at != std::string::npos;
         at = transcript.find("open " + row + "\n", at + 1))
      ++opened;
    std::cout << "[two juvos] " << row << ": " << done << " answered done, " << opened << " doubles\n";
    EXPECT_EQ(opened, done) << row << "\n" << transcript << fmt::format("{}", fmt::join(*answers[r], "\n"));
  }
}

// Two windows of one Qt program with one title, the front one over the
// named button of the one behind: that button is pressed or the click
// refused, the front window's never.
TEST_F(ClickByNameThroughJuvo, TwoQtWindowsOfOneTitleAreTwoWindows) {
  JUVO_START_DESKTOP_SESSION(session, without_fixture());
  auto* lines =
      start_qt({"--window", "Twin Doc@300,200=Twin Back", "--window", "Twin Doc@320,215=Twin Front"});
  ASSERT_TRUE(lines);
  std::vector<Call> calls;
  for (const char* type : {"left", "double", "right", "middle"})
    calls.push_back({"windows-click", click_params("Twin Back", std::nullopt, std::string(type))});
  const std::vector<std::string> answers = run(calls);
  tell("ping");
  ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
  EXPECT_FALSE(contains(lines->transcript(), "Twin Front")) << lines->transcript();
  for (const std::string& answer : answers) {
    if (!contains(answer, "✅ 成功点击元素 'Twin Back'")) {
      EXPECT_TRUE(contains(answer, "❌ 点击元素 'Twin Back' 失败")) << answer;
    }
  }
}

// ---- Input another program holds, windows that share a place ----

// Counts the lines of `transcript` that start with `prefix`.
std::size_t lines_starting(const std::string& transcript, std::string_view prefix) {
  std::size_t n = 0;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
  return n;
}

// Waits until `holds` is true of the window system, for at most 20 s.
bool wait_for_desktop(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Another client holds the pointer and the keyboard: a plain X client that
// grabbed them, and another program's menu left open away from the
// target. Presses by name and by coordinates would go to that client, and
// keys typed would too: each is refused, saying a menu or another program
// holds the pointer (the keyboard), and the target gets no press and no
// key (a plain left click on a button may still be made through the
// button's accessible action, which no grab takes). Once the holder lets
// go, the same clicks land.
TEST_F(ClickByNameThroughJuvo, InputAnotherProgramHoldsIsNeverSentAndSaysSo) {
  enum class Holder { PlainGrab, OtherProgramsMenu };
  for (Holder holder : {Holder::PlainGrab, Holder::OtherProgramsMenu}) {
    SCOPED_TRACE(holder == Holder::PlainGrab ? "plain grab" : "another program's menu");
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = start_gtk({"--popups"});
    ASSERT_TRUE(lines);
    tell("where Target Button");
    const auto where = lines->wait_for_prefix("where Target Button ", 30s);
    ASSERT_TRUE(where) << lines->transcript();
    int x = 0, y = 0, width = 0, height = 0;
    std::istringstream numbers(where->substr(std::string_view("where Target Button ").size()));
    numbers >> x >> y >> width >> height;
    ASSERT_TRUE(numbers && width > 0) << *where;
    Display* grabber = nullptr;
    Program menu;
    if (holder == Holder::PlainGrab) {
      grabber = XOpenDisplay(session->display().c_str());
      ASSERT_NE(grabber, nullptr);
      const Window root = DefaultRootWindow(grabber);
      ASSERT_EQ(XGrabPointer(grabber, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                             CurrentTime),
                GrabSuccess);
      ASSERT_EQ(XGrabKeyboard(grabber, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
      XSync(grabber, False);
    } else {
      menu = spawn_program(testing::gtk_fixture_path(), {"--cover"}, "menu");
      ASSERT_TRUE(menu.lines);
      ASSERT_TRUE(menu.input->write_all("menu 1300 600\n"));
      ASSERT_TRUE(menu.lines->wait_for_prefix("shown menu", 30s)) << menu.lines->transcript();
      ASSERT_TRUE(
          wait_for_desktop([] { return platform::input_device().pointer_held_elsewhere().value_or(false); }));
    }
    const int nx = (x + width / 2) * 1000 / 1920;
    const int ny = (y + height / 2) * 1000 / 1080;
    const std::vector<Call> calls = {
        {"windows-click", click_params("Target Button", std::nullopt, std::string("double"))},
        {"windows-click", click_params("Target Field")},
        {"windows-click", click_params("Target Row", std::nullopt, std::string("right"))},
        {"windows-click", {{"coordinate", {nx, ny}}}},
        {"windows-type", {{"text", "abc"}}}};
    const std::vector<std::string> answers = run(calls);
    ASSERT_EQ(answers.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(contains(answers[i], platform::kPointerHeldText)) << answers[i];
      EXPECT_FALSE(contains(answers[i], "✅")) << answers[i];
    }
    EXPECT_TRUE(contains(answers[4], platform::kKeyboardHeldText)) << answers[4];
    // The plain left click on the button: by its action, or refused.
    const std::string left = click("Target Button");
    if (!contains(left, "✅ 成功点击元素 'Target Button'")) {
      EXPECT_TRUE(contains(left, platform::kPointerHeldText)) << left;
    }
    if (menu.lines) {
      ASSERT_TRUE(menu.input->write_all("ping\n"));
      ASSERT_TRUE(menu.lines->wait_for_prefix("pong", 30s));
      EXPECT_FALSE(contains(menu.lines->transcript(), "menu Held")) << menu.lines->transcript();
    }
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    const std::string before = lines->transcript();
    for (const char* wrong : {"pressed ", "focused Target Field", "entry ", "row "})
      EXPECT_FALSE(contains(before, wrong)) << wrong << "\n" << before;
    // The holder lets go: the click lands.
    if (grabber != nullptr) {
      XUngrabPointer(grabber, CurrentTime);
      XUngrabKeyboard(grabber, CurrentTime);
      XCloseDisplay(grabber);
    } else {
      menu.process.reset();
      ASSERT_TRUE(
          wait_for_desktop([] { return !platform::input_device().pointer_held_elsewhere().value_or(true); }));
    }
    const std::vector<std::string> after = run({calls[0], calls[1]});
    EXPECT_TRUE(contains(after[0], "✅ 成功点击元素 'Target Button'")) << after[0];
    EXPECT_TRUE(contains(after[1], "✅ 成功点击元素 'Target Field'")) << after[1];
    EXPECT_TRUE(lines->wait_for_prefix("pressed Target Button", 30s)) << lines->transcript();
    EXPECT_TRUE(lines->wait_for_prefix("focused Target Field", 30s)) << lines->transcript();
    fixture_.reset();
  }
}

// One program's two windows at one place, the front one active: maximised
// (two documents of one editor) in GTK and Qt. A click by name in the
// front window lands there; one in the window behind raises it first and
// lands there, or is refused; the front window's button at the same place
// is never pressed for it.
TEST_F(ClickByNameThroughJuvo, TwoMaximisedWindowsOfOneProgramAreFrontAndBack) {
  for (const bool qt : {false, true}) {
    SCOPED_TRACE(qt ? "Qt" : "GTK");
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    const std::vector<std::string> args = {"--window", "Doc Back@max=Back Button;Back Other", "--window",
                                           "Doc Front@max=Front Button;Front Other"};
    auto* lines = qt ? start_qt(args) : start_gtk(args);
    ASSERT_TRUE(lines);
    platform::WindowSystem& ws = platform::window_system();
    ASSERT_TRUE(wait_for_desktop([&] {
      auto back = ws.find_by_title("Doc Back");
      auto front = ws.find_by_title("Doc Front");
      if (!back || !front || !ws.is_maximized(*back) || !ws.is_maximized(*front)) return false;
      auto a = ws.window_rect(*back);
      auto b = ws.window_rect(*front);
      return a && b && *a == *b;
    }));
    const std::vector<std::string> front =
        run({{"windows-click", click_params("Front Button")},
             {"windows-click", click_params("Front Other", std::nullopt, std::string("double"))}});
    ASSERT_EQ(front.size(), 2u);
    EXPECT_TRUE(contains(front[0], "✅ 成功点击元素 'Front Button'")) << front[0];
    EXPECT_TRUE(contains(front[1], "✅ 成功点击元素 'Front Other'")) << front[1];
    EXPECT_TRUE(lines->wait_for_prefix("clicked Front Button", 30s)) << lines->transcript();
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    EXPECT_FALSE(contains(lines->transcript(), "Back ")) << lines->transcript();
    const std::size_t front_before = lines_starting(lines->transcript(), "clicked Front Button");
    const std::string back = click("Back Button", std::nullopt, std::string("double"));
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    const std::string transcript = lines->transcript();
    EXPECT_EQ(lines_starting(transcript, "clicked Front Button"), front_before) << transcript << back;
    if (contains(back, "✅ 成功点击元素 'Back Button'")) {
      EXPECT_TRUE(contains(transcript, "clicked Back Button")) << transcript;
    } else {
      EXPECT_TRUE(contains(back, "❌ 点击元素 'Back Button' 失败")) << back;
      EXPECT_FALSE(contains(transcript, "Back Button")) << transcript;
    }
    fixture_.reset();
  }
}

// A Qt program's second window lying where its first window's client area
// is (Qt gives a window's client area as its place): frameless exactly on
// it, or framed 10 pixels lower, in front and active. A click by name on
// the first window's button is never taken for the front one's; the front
// one's own button is clicked as usual.
TEST_F(ClickByNameThroughJuvo, AQtWindowOnAnotherOnesClientAreaIsNotThatWindow) {
  for (const char* place : {"client", "lower"}) {
    SCOPED_TRACE(place);
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = start_qt({"--window", "Qt First@400,250=First Button;First Other", "--window",
                            fmt::format("Qt Second@{}=Second Button;Second Other", place)});
    ASSERT_TRUE(lines);
    platform::WindowSystem& ws = platform::window_system();
    ASSERT_TRUE(wait_for_desktop([&] {
      auto first = ws.find_by_title("Qt First");
      auto second = ws.find_by_title("Qt Second");
      if (!first || !second) return false;
      auto a = ws.client_rect(*first);
      auto b = std::string_view(place) == "client" ? ws.client_rect(*second) : ws.window_rect(*second);
      auto frame = ws.window_rect(*first);
      if (!a || !b || !frame) return false;
      if (std::string_view(place) == "client") return *a == *b;
      return b->top == frame->top + 10 && b->left == frame->left;
    })) << "the second window never took its place";
    const std::vector<std::string> answers =
        run({{"windows-click", click_params("First Button")},
             {"windows-click", click_params("First Button", std::nullopt, std::string("double"))}});
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    EXPECT_FALSE(contains(lines->transcript(), "Second")) << lines->transcript();
    for (const std::string& answer : answers) {
      if (contains(answer, "✅ 成功点击元素 'First Button'")) continue;
      EXPECT_TRUE(contains(answer, "❌ 点击元素 'First Button' 失败")) << answer;
    }
    EXPECT_TRUE(contains(lines->transcript(), "clicked First Button")) << lines->transcript();
    const std::string second = click("Second Button");
    EXPECT_TRUE(contains(second, "✅ 成功点击元素 'Second Button'")) << second;
    EXPECT_TRUE(lines->wait_for_prefix("clicked Second Button", 30s)) << lines->transcript();
    fixture_.reset();
  }
}

// A window that jumps away the first time the pointer comes over its
// button, over another window whose buttons lie under that place: a click
// by name never presses a button of the window beneath (no press is handed
// on after the jump), and a click answered done made all its presses on
// the button named.
TEST_F(ClickByNameThroughJuvo, AWindowThatJumpsWhenThePointerArrivesNeverPassesAPressOn) {
  std::string under = "Juvo Under@300,200=";
  for (int i = 1; i <= 24; ++i) under += fmt::format("{}Under {}", i == 1 ? "" : ";", i);
  for (const char* type : {"double", "right"}) {
    SCOPED_TRACE(type);
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = start_gtk({"--window", under, "--window", "Juvo Jumpy@300,200=^Jumpy Button;Jumpy Still"});
    ASSERT_TRUE(lines);
    const std::string answer = click("Jumpy Button", std::nullopt, std::string(type));
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    const std::string transcript = lines->transcript();
    EXPECT_FALSE(contains(transcript, "pressed Under")) << transcript << answer;
    const std::size_t presses = lines_starting(transcript, "pressed Jumpy Button");
    const std::size_t wanted = std::string_view(type) == "double" ? 2 : 1;
    EXPECT_LE(presses, wanted) << transcript;
    if (contains(answer, "✅ 成功点击元素 'Jumpy Button'")) {
      EXPECT_EQ(presses, wanted) << transcript << answer;
    } else {
      EXPECT_TRUE(contains(answer, "❌ 点击元素 'Jumpy Button' 失败")) << answer;
    }
    fixture_.reset();
  }
}

// ---- Rows that move, windows of one title, a program's own popups ----

// The lines of `transcript` between the `n`-th line "pong" and the next
// (n counted from 0: what came after the first pong).
std::vector<std::string> lines_after_pong(const std::string& transcript, std::size_t n) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  std::size_t pongs = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "pong") {
      ++pongs;
      continue;
    }
    if (pongs == n + 1) out.push_back(line);
  }
  return out;
}

// Lists that put a new row at their top, and take it away again, every
// 0.3 s, 0.7 s and 2 s (newest-first logs, downloads): every row below
// moves by one row each time. Clicks by name on their rows (left, double,
// right), in GTK and Qt: a click answered done pressed the row named and no
// other; a press that the list may have moved onto a neighbour is never
// answered done. Rows of the slow list are clicked as usual.
TEST_F(ClickByNameThroughJuvo, ARowOfAMovingListIsNeverAnsweredDoneForAnother) {
  for (const bool qt : {false, true}) {
    SCOPED_TRACE(qt ? "Qt" : "GTK");
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    const std::vector<std::string> args = {"--moving", "Fast=300", "--moving",
                                           "Mid=700",  "--moving", "Slow=2000"};
    auto* lines = qt ? start_qt(args) : start_gtk(args);
    ASSERT_TRUE(lines);
    struct Aim {
      std::string row;
      std::string type;
    };
    std::vector<Aim> aims;
    std::vector<Call> calls;
    for (const char* list : {"Fast", "Mid", "Slow"}) {
      aims.push_back({fmt::format("{} Job 2", list), "left"});
      aims.push_back({fmt::format("{} Job 5", list), "double"});
      aims.push_back({fmt::format("{} Job 8", list), "right"});
    }
    // Each click right after a look at the screen; a "pong" just before
    // each click marks where its presses begin.
    std::vector<bool> held;
    for (const Aim& aim : aims) {
      calls.push_back({"windows-scrape", nlohmann::json::object()});
      calls.push_back({"windows-click", click_params(aim.row, std::nullopt, aim.type)});
      held.insert(held.end(), {false, true});
    }
    const std::vector<std::string> all = run_pausing(calls, held, [&](std::size_t) {
      tell("ping");
      EXPECT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    });
    std::vector<std::string> answers;
    for (std::size_t i = 1; i < all.size(); i += 2) answers.push_back(all[i]);
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    const std::string transcript = lines->transcript();
    std::size_t slow_done = 0;
    for (std::size_t i = 0; i < aims.size(); ++i) {
      SCOPED_TRACE(aims[i].row + " " + aims[i].type);
      const std::string& answer = answers[i];
      if (!contains(answer, fmt::format("✅ 成功点击元素 '{}'", aims[i].row))) {
        EXPECT_TRUE(contains(answer, fmt::format("❌ 点击元素 '{}' 失败", aims[i].row))) << answer;
        EXPECT_FALSE(contains(answer, "✅")) << answer;
        continue;
      }
      if (aims[i].row.starts_with("Slow")) ++slow_done;
      // Done: every press went to the row named, and the row got the click.
      bool reached = false;
      for (const std::string& line : lines_after_pong(transcript, i)) {
        if (line.starts_with("pressed ")) {
          EXPECT_TRUE(line.starts_with("pressed " + aims[i].row + " ")) << line << "\n" << answer;
          reached = true;
        }
        if (line == "row " + aims[i].row || line == "open " + aims[i].row) reached = true;
      }
      EXPECT_TRUE(reached) << transcript << answer;
    }
    std::size_t done = 0;
    std::size_t unconfirmed = 0;
    for (const std::string& answer : answers) {
      done += contains(answer, "✅");
      unconfirmed += contains(answer, "无法确认");
    }
    std::cout << "[moving rows, " << (qt ? "Qt" : "GTK") << "] " << done << " of " << answers.size()
              << " done, " << unconfirmed << " unconfirmed\n";
    EXPECT_GT(slow_done, 0u) << fmt::format("{}", fmt::join(answers, "\n"));
    fixture_.reset();
  }
}

// Waits until the fixture shows `count` maximised windows of one size.
bool wait_for_maximised(std::size_t count) {
  platform::WindowSystem& ws = platform::window_system();
  return wait_for_desktop([&] {
    std::vector<platform::WindowRect> rects;
    for (auto w : ws.list_windows()) {
      if (!ws.is_maximized(w)) continue;
      if (auto r = ws.window_rect(w)) rects.push_back(*r);
    }
    return rects.size() >= count &&
           std::all_of(rects.begin(), rects.end(), [&](const auto& r) { return r == rects.front(); });
  });
}

// Two maximised windows of one program, both titled "Untitled": the front
// one (active) holds "Keep Draft", the one behind "Delete Draft". The
// look at the window shows the front one's elements; a click on "Keep
// Draft" presses it; "Delete Draft" is pressed only after its window is
// raised, and the answer says so, or the click is refused; "Keep Draft" is
// never pressed for it.
TEST_F(ClickByNameThroughJuvo, TwinWindowsOfOneTitleTheFrontOneIsTheOneInFront) {
  for (const bool qt : {false, true}) {
    SCOPED_TRACE(qt ? "Qt" : "GTK");
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    const std::vector<std::string> args = {"--window", "Untitled@max=Delete Draft", "--window",
                                           "Untitled@max=Keep Draft"};
    auto* lines = qt ? start_qt(args) : start_gtk(args);
    ASSERT_TRUE(lines);
    ASSERT_TRUE(wait_for_maximised(2));
    const std::vector<std::string> answers =
        run({{"windows-scrape", {{"target", "Untitled"}}}, {"windows-click", click_params("Keep Draft")}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(contains(answers[0], "Keep Draft")) << answers[0];
    EXPECT_FALSE(contains(answers[0], "Delete Draft")) << answers[0];
    EXPECT_TRUE(contains(answers[1], "✅ 成功点击元素 'Keep Draft'")) << answers[1];
    EXPECT_TRUE(lines->wait_for_prefix("clicked Keep Draft", 30s)) << lines->transcript();
    const std::string back = click("Delete Draft");
    tell("ping");
    ASSERT_TRUE(lines->wait_for_prefix("pong", 30s)) << lines->transcript();
    const std::string transcript = lines->transcript();
    EXPECT_EQ(lines_starting(transcript, "clicked Keep Draft"), 1u) << transcript << back;
    if (contains(back, "✅ 成功点击元素 'Delete Draft'")) {
      EXPECT_TRUE(contains(back, "已将其提到前面")) << back;
      EXPECT_TRUE(contains(transcript, "clicked Delete Draft")) << transcript;
    } else {
      EXPECT_TRUE(contains(back, "❌ 点击元素 'Delete Draft' 失败")) << back;
      EXPECT_FALSE(contains(transcript, "clicked Delete Draft")) << transcript;
    }
    fixture_.reset();
  }
}

// The button inside a GTK popover, modal or not, that hangs from a widget
// over the widgets after it in the window: the popover is the layer the
// button is drawn in, so the button is pressed like any other, and the
// widgets beneath get nothing.
TEST_F(ClickByNameThroughJuvo, TheButtonOfAPopoverOverLaterWidgetsIsClicked) {
  for (const char* command : {"popover Target Button", "free-popover Target Button"}) {
    SCOPED_TRACE(command);
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = start_gtk({"--popups"});
    ASSERT_TRUE(lines);
    tell(command);
    ASSERT_TRUE(lines->wait_for_prefix("popover shown", 30s)) << lines->transcript();
    const std::string answer = click("Popover Danger");
    EXPECT_TRUE(contains(answer, "✅ 成功点击元素 'Popover Danger'")) << answer;
    EXPECT_TRUE(lines->wait_for_prefix("clicked Popover Danger", 30s)) << lines->transcript();
    for (const char* beneath : {"pressed Target", "focused Target Field", "row "})
      EXPECT_FALSE(contains(lines->transcript(), beneath)) << beneath << "\n" << lines->transcript();
    fixture_.reset();
  }
}

// A field with its completion list open, in GTK and Qt: typing goes on
// into the field (Qt's list holds the keyboard and passes the keys on),
// and an item of GTK's list is clicked by name and chosen.
TEST_F(ClickByNameThroughJuvo, AFieldsCompletionListTakesTypingAndItsItemsAreClicked) {
  for (const bool qt : {false, true}) {
    SCOPED_TRACE(qt ? "Qt" : "GTK");
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = qt ? start_qt({"--extras"}) : start_gtk({"--extras"});
    ASSERT_TRUE(lines);
    const std::string prefix = qt ? "Qt " : "";
    const std::string field = prefix + "Complete Field";
    const std::string item = prefix + "Complete Beta";
    std::vector<Call> calls = {{"windows-click", click_params(field)},
                               {"windows-type", {{"text", prefix + "Co"}}},
                               {"windows-type", {{"text", "m"}}}};
    // Qt publishes no popup window on the accessibility bus: its list's
    // items cannot be found by name.
    if (!qt) calls.push_back({"windows-click", click_params(item)});
    const std::vector<std::string> answers = run(calls);
    ASSERT_EQ(answers.size(), calls.size());
    EXPECT_TRUE(contains(answers[0], fmt::format("✅ 成功点击元素 '{}'", field))) << answers[0];
    for (std::size_t i : {1u, 2u}) {
      EXPECT_FALSE(contains(answers[i], platform::kKeyboardHeldText)) << answers[i];
      EXPECT_FALSE(contains(answers[i], "❌")) << answers[i];
    }
    EXPECT_TRUE(lines->wait_for_prefix(fmt::format("field {}Com", prefix), 30s)) << lines->transcript();
    if (!qt) {
      EXPECT_TRUE(contains(answers[3], fmt::format("✅ 成功点击元素 '{}'", item))) << answers[3];
      EXPECT_TRUE(lines->wait_for_prefix("completed " + item, 30s)) << lines->transcript();
    }
    fixture_.reset();
  }
}

// An item of an open Qt combo box list, and a button of a panel that no
// window manager manages: found by name and pressed.
TEST_F(ClickByNameThroughJuvo, AnOpenQtComboListsItemAndAPanelsButtonAreClicked) {
  {
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = start_qt({"--popups"});
    ASSERT_TRUE(lines);
    const std::vector<std::string> answers =
        run({{"windows-click", click_params("Menu Opener", std::nullopt, std::string("middle"))},
             {"windows-click", click_params("Combo Danger 03")}});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(lines->wait_for_prefix("shown combo", 30s)) << lines->transcript() << answers[0];
    EXPECT_TRUE(contains(answers[1], "✅ 成功点击元素 'Combo Danger 03'")) << answers[1];
    EXPECT_TRUE(lines->wait_for_prefix("combo Combo Danger 03", 30s)) << lines->transcript();
    fixture_.reset();
  }
  {
    JUVO_START_DESKTOP_SESSION(session, without_fixture());
    auto* lines = start_gtk({"--extras"});
    ASSERT_TRUE(lines);
    tell("panel");
    ASSERT_TRUE(lines->wait_for_prefix("panel shown", 30s)) << lines->transcript();
    const std::string answer = click("Panel Two");
    EXPECT_TRUE(contains(answer, "✅ 成功点击元素 'Panel Two'")) << answer;
    EXPECT_TRUE(lines->wait_for_prefix("clicked Panel Two", 30s)) << lines->transcript();
    EXPECT_FALSE(contains(lines->transcript(), "clicked Panel One")) << lines->transcript();
    fixture_.reset();
  }
}

}  // namespace
}  // namespace torvik::tools::windows
