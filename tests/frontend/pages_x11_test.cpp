// The real pages in the real juvo --gui (juvo execs juvo-desktop) under a
// private X session, against the fake chat service: the tests type, click and
// read the pages through the shell's test hook and watch the windows through
// the window system. Screenshots of both windows go to the output folder.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "../console/juvo_process.h"
#include "frontend/page_screenshot.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/window_system.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "support/window_shell_probe_client.h"
#include "uia/screen_capture.h"
#include "utils/json.h"

namespace torvik::testing {
namespace {

using namespace std::chrono_literals;
using platform::window_system;

constexpr std::string_view kFloatingTitle = "Quelvo助手 - 浮窗";

std::string sse_delta(std::string_view content) {
  return json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
}

// A streamed reply in `pieces`, `gap` apart.
FakeAnswer streamed(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 0ms) {
  std::vector<std::string> data;
  for (const auto& piece : pieces) data.push_back(sse_delta(piece));
  data.push_back("[DONE]");
  FakeAnswer answer = FakeAnswer::sse(data);
  if (gap.count() > 0) {
    // One write per event, so that the page sees the text grow.
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
      at = answer.body.find("\n\n", at) + 2;
      cuts.push_back(at);
    }
    answer.split_at(cuts);
    answer.piece_gap = gap;
  }
  return answer;
}

// A streamed reply that calls tool `name` with `arguments` (a JSON text)
// through the model's own function calling.
FakeAnswer tool_call(std::string_view name, std::string_view arguments) {
  const nlohmann::json call = {{"index", 0},
                               {"id", "call_1"},
                               {"type", "function"},
                               {"function", {{"name", name}, {"arguments", arguments}}}};
  return FakeAnswer::sse(
      {json::dump(nlohmann::json{{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
       json::dump(nlohmann::json{
           {"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}}),
       "[DONE]"});
}

std::string js(std::string_view text) { return nlohmann::json(text).dump(); }

// Types `text` into the chat input and presses Enter.
std::string send_script(std::string_view text) {
  return "(i => { i.focus(); i.value = " + js(text) +
         "; i.dispatchEvent(new Event('input', {bubbles: true}));"
         " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));"
         " return true; })(document.querySelector('.chat-input'))";
}

std::string texts_script(std::string_view selector) {
  return "Array.from(document.querySelectorAll(" + js(selector) + ")).map(n => n.textContent)";
}

std::string click_script(std::string_view selector, std::string_view text) {
  return "(b => b ? (b.click(), true) : false)(Array.from(document.querySelectorAll(" + js(selector) +
         ")).find(b => b.textContent.trim() === " + js(text) + "))";
}

class PagesX11 : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args) {
    if (!DesktopSession::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    DesktopSessionOptions options;
    options.fixture = false;
    auto started = DesktopSession::start(options);
    ASSERT_TRUE(started) << started.error().to_string();
    session = std::move(*started);
    juvo.write_config(fake.base_url());
    auto probe_started = ShellProbe::start(*session, juvo.home(), juvo_binary().string(), args);
    ASSERT_TRUE(probe_started) << probe_started.error().to_string();
    probe = std::move(*probe_started);
  }

  nlohmann::json value(std::string_view window, std::string_view script) {
    auto answer = probe->run(window, script);
    EXPECT_TRUE(answer.value("ok", false)) << script << ": " << answer.dump();
    return answer.value("value", nlohmann::json());
  }

  std::optional<platform::WindowHandle> find_window(std::string_view title) {
    std::optional<platform::WindowHandle> window;
    wait_until([&] { return (window = window_system().find_by_title(title)).has_value(); }, 20s);
    return window;
  }

  bool floating_visible() {
    auto floating = window_system().find_by_title(kFloatingTitle);
    return floating && window_system().is_visible(*floating);
  }

  nlohmann::json invoke(std::string_view command) {
    return value("main", "import('/assets/bridge.js').then((b) => b.invoke(" + js(command) + "))");
  }

  // Shows the capsule and keeps it shown: while no task runs, the main page
  // hides it 5 s after its input last lost the focus (hiding it does that),
  // a timer that a slow run can see fire after the capsule was shown again.
  // The capsule's input reporting itself active cancels that timer; a
  // capsule the timer hid meanwhile is shown again. The capsule's page may
  // still be loading at first.
  bool show_floating_and_hold() {
    if (!probe->wait_value("floating", "document.querySelector('.floating-fit') !== null", true))
      return false;
    return wait_until(
        [&] {
          if (invoke("show_floating_window") != nullptr) return false;
          if (!wait_until([&] { return floating_visible(); }, 5s)) return false;
          value("floating",
                "import('/assets/bridge.js').then((b) => b.emit('floating:input_active', {active: true}))"
                ".then(() => true)");
          return floating_visible();
        },
        30s);
  }

  FakeChatServer fake;
  JuvoHome juvo;
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<ShellProbe> probe;
};

TEST_F(PagesX11, ChatStreamsConfirmsStopsAndListsTheSession) {
  // The first answer streams slowly enough to be seen growing.
  std::vector<std::string> pieces;
  for (int i = 0; i < 40; ++i) pieces.push_back("答案");
  pieces.push_back("是四十二");
  fake.push_chat(streamed(pieces, 50ms));
  start({"--gui"});
  auto main = find_window("Quelvo助手");
  ASSERT_TRUE(main);
  ASSERT_TRUE(probe->wait_value("main", "document.querySelectorAll('.chat-empty .example').length", 2))
      << probe->lines().transcript();
  // Both pages load within their content security policy, and keep to it.
  EXPECT_EQ(probe->csp_violations("main"), nlohmann::json::array());
  EXPECT_EQ(probe->csp_violations("floating"), nlohmann::json::array());

  ASSERT_EQ(value("main", send_script("桌面上有什么")), true);
  EXPECT_TRUE(probe->wait_value("main", texts_script(".msg-user .bubble"), nlohmann::json{"桌面上有什么"}));
  EXPECT_TRUE(wait_until([&] { return floating_visible(); }, 20s)) << "the capsule shows while the task runs";
  EXPECT_TRUE(wait_until(
      [&] {
        auto shown = value("main", "(n => n ? n.textContent : '')(document.querySelector('.stream-slot'))");
        return shown.is_string() && shown.get<std::string>().starts_with("答案答案");
      },
      20s));
  auto floating = window_system().find_by_title(kFloatingTitle);
  ASSERT_TRUE(floating);
  screenshot(*floating, "floating_running.png");
  std::string final_text;
  for (int i = 0; i < 40; ++i) final_text += "答案";
  final_text += "是四十二";
  EXPECT_TRUE(probe->wait_value("main", texts_script(".msg-assistant_final .final-text"),
                                nlohmann::json{final_text}));
  EXPECT_TRUE(probe->wait_value("main", "document.querySelector('.stream-slot').textContent", ""));
  // Hidden again 5000 ms after the task ended.
  EXPECT_TRUE(wait_until([&] { return !floating_visible(); }, 20s));

  // A tool call that needs consent: the bar asks, "确认" lets the task finish.
  std::ofstream(juvo.work() / "notes.txt") << "旧内容";
  fake.push_chat(tool_call("write_file", R"({"path":"notes.txt","content":"新内容"})"));
  fake.push_chat(streamed({"写好了"}));
  ASSERT_EQ(value("main", send_script("把 notes.txt 改成新内容")), true);
  ASSERT_TRUE(probe->wait_value("main", "document.querySelector('.confirm-bar').hidden", false))
      << value("main", texts_script(".messages .msg")).dump(1) << probe->lines().transcript();
  screenshot(*main, "main_confirmation.png");
  ASSERT_EQ(value("main", click_script(".confirm-choice", "确认")), true);
  EXPECT_TRUE(probe->wait_value("main", "document.querySelector('.confirm-bar').hidden", true));
  EXPECT_TRUE(probe->wait_value(
      "main",
      "Array.from(document.querySelectorAll('.msg-assistant_final')).pop().textContent.includes('写好了')",
      true));
  EXPECT_TRUE(wait_until([&] {
    std::ifstream in(juvo.work() / "notes.txt");
    return std::string(std::istreambuf_iterator<char>(in), {}) == "新内容";
  }));

  // Stop ends a task while its command runs: the run ends as stopped by the
  // user and adds no message.
  fake.push_chat(tool_call("shell", R"({"command":"sleep 60"})"));
  fake.push_chat(FakeAnswer::stall());
  // The run's answer, as the page receives it.
  ASSERT_EQ(value("main",
                  "(h => { const post = h.postMessage.bind(h); h.postMessage = m => { const answer = post(m);"
                  " if (m.kind === 'invoke' && m.name === 'execute_question')"
                  " answer.then(a => { window.lastRun = JSON.parse(a); });"
                  " return answer; }; return true; })(window.webkit.messageHandlers.juvo)"),
            true);
  ASSERT_EQ(value("main", send_script("一个很长的任务")), true);
  ASSERT_TRUE(probe->wait_value(
      "main",
      "Array.from(document.querySelectorAll('.msg-tool_plan')).some(n => n.textContent.includes('sleep 60'))",
      true))
      << value("main", texts_script(".messages .msg")).dump(1);
  ASSERT_TRUE(probe->wait_value("main", "document.querySelector('.send-control').title", "停止当前任务"));
  ASSERT_EQ(value("main", "(document.querySelector('.send-control').click(), true)"), true);
  EXPECT_TRUE(probe->wait_value("main", "document.querySelector('.send-control').title", "发送"));
  EXPECT_TRUE(
      probe->wait_value("main", "window.lastRun ? window.lastRun.value.exit_reason : null", "AbortedByUser"))
      << value("main", "window.lastRun").dump() << value("main", texts_script(".messages .msg")).dump(1);
  // The agent's own final message about the stop shows (once); the page
  // adds no copy of the result's content.
  EXPECT_LT(value("main",
                  "Array.from(document.querySelectorAll('.msg-assistant_final .final-text'))"
                  ".filter(n => n.textContent === window.lastRun.value.content).length")
                .get<int>(),
            2)
      << value("main", "window.lastRun").dump();
  EXPECT_EQ(value("main", "document.querySelectorAll('.msg-user').length"), 3);

  // The sidebar lists the session under its title.
  EXPECT_TRUE(wait_until(
      [&] {
        auto titles = value("main", texts_script(".session-row .row-title"));
        return titles.is_array() && titles.size() == 1 &&
               titles[0].get<std::string>().starts_with("桌面上有什么");
      },
      20s))
      << value("main", texts_script(".session-row")).dump();
  screenshot(*main, "main_chat.png");
  EXPECT_EQ(probe->csp_violations("main"), nlohmann::json::array());
  EXPECT_EQ(probe->csp_violations("floating"), nlohmann::json::array());
}

// A security prompt's leading mark (an emoji, which a plain desktop without
// an emoji font draws as a box or not at all) shows as a line icon in the
// confirmation bar.
TEST_F(PagesX11, ASecurityPromptsMarkIsDrawnAsALineIcon) {
  fake.push_chat(tool_call("read_file_by_lines", R"({"path":"/etc/hosts"})"));
  fake.push_chat(streamed({"不读了"}));
  start({"--gui"});
  auto main = find_window("Quelvo助手");
  ASSERT_TRUE(main);
  ASSERT_TRUE(probe->wait_value("main", "document.querySelectorAll('.chat-empty .example').length", 2))
      << probe->lines().transcript();
  ASSERT_EQ(value("main", send_script("看看 hosts 文件")), true);
  ASSERT_TRUE(probe->wait_value("main", "document.querySelector('.confirm-bar').hidden", false))
      << value("main", texts_script(".messages .msg")).dump(1) << probe->lines().transcript();
  const std::string mark = R"js((() => {
    const prompt = document.querySelector('.confirm-prompt');
    const svg = prompt.querySelector('svg.confirm-mark');
    if (!svg) return { text: prompt.textContent };
    const box = svg.getBoundingClientRect();
    const style = getComputedStyle(svg);
    return { text: prompt.textContent, icon: svg.getAttribute('class'),
             drawn: box.width >= 12 && box.height >= 12 && style.visibility === 'visible' && svg.childElementCount > 0,
             colour: style.color };
  })())js";
  const nlohmann::json shown = value("main", mark);
  EXPECT_EQ(shown.value("icon", ""), "icon icon-alert-triangle confirm-mark confirm-mark-warning")
      << shown.dump();
  EXPECT_EQ(shown.value("drawn", false), true) << shown.dump();
  EXPECT_EQ(shown.value("colour", ""), "rgb(234, 88, 12)") << shown.dump();
  EXPECT_TRUE(shown.value("text", "").starts_with("高风险安全提示：")) << shown.dump();
  screenshot(*main, "main_security_confirmation.png");
  ASSERT_EQ(value("main", click_script(".confirm-choice", "取消")), true);
  EXPECT_TRUE(probe->wait_value("main", "document.querySelector('.confirm-bar').hidden", true));
}

TEST_F(PagesX11, FloatingOnlyShowsTheRunningStepWithoutAnInput) {
  // The one-shot question waits for the service for as long as the test runs.
  fake.push_chat(FakeAnswer::stall());
  start({"--gui-floating", "-q", "整理下载文件夹"});
  auto floating = find_window(kFloatingTitle);
  ASSERT_TRUE(floating);
  EXPECT_TRUE(wait_until([&] { return window_system().is_visible(*floating); }, 20s));
  ASSERT_TRUE(fake.wait_for_requests(1));
  EXPECT_TRUE(probe->wait_value("floating", "document.querySelector('.step-text').textContent",
                                "Zemra JUVO-GUI 工作中..."))
      << probe->lines().transcript();
  EXPECT_EQ(value("floating", "document.querySelectorAll('.capsule .icon-loader-circle.spin').length"), 1);
  EXPECT_EQ(value("floating", "document.querySelectorAll('.stop-button').length"), 1);
  EXPECT_EQ(value("floating", "document.querySelector('.capsule-input')"), nullptr);
  screenshot(*floating, "floating_only.png");
  EXPECT_EQ(probe->csp_violations("floating"), nlohmann::json::array());
}

// Shown, hidden and shown again, the capsule is where it was: where the
// program first put it, and where the user then moved it, also when its page
// fitted the window to new content while it was hidden (as the capsule does
// when it folds or unfolds).
TEST_F(PagesX11, TheFloatingCapsuleReappearsWhereItWas) {
  start({"--gui"});
  ASSERT_TRUE(probe->wait_value("main", "document.querySelectorAll('.chat-empty .example').length", 2))
      << probe->lines().transcript();
  ASSERT_TRUE(show_floating_and_hold());
  auto floating = find_window(kFloatingTitle);
  ASSERT_TRUE(floating);
  auto rect = [&]() -> std::optional<platform::WindowRect> {
    auto r = window_system().window_rect(*floating);
    return r ? std::optional(*r) : std::nullopt;
  };
  // Where the window system has it once it is shown and has held still.
  auto settled = [&]() -> std::optional<platform::WindowRect> {
    std::optional<platform::WindowRect> seen;
    int same = 0;
    wait_until(
        [&] {
          auto now = window_system().is_visible(*floating) ? rect() : std::nullopt;
          same = now && now == seen ? same + 1 : 0;
          seen = now;
          return same >= 5;
        },
        20s);
    return seen;
  };
  const auto first = settled();
  ASSERT_TRUE(first);

  struct Case {
    const char* name;
    std::optional<std::pair<int, int>> moved_to;     // where the user moves it first
    std::optional<std::pair<int, int>> hidden_size;  // the size its page gives it while hidden
  };
  const Case cases[] = {
      {"where the program put it", std::nullopt, std::nullopt},
      {"where the program put it, resized while hidden", std::nullopt, {{420, 120}}},
      {"moved by the user, resized while hidden", {{300, 400}}, {{300, 68}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::WindowRect> before = settled();
    ASSERT_TRUE(before);
    if (c.moved_to) {
      // The window manager moves it, as it does for a drag.
      platform::WindowRect target = *before;
      target.right += c.moved_to->first - target.left;
      target.bottom += c.moved_to->second - target.top;
      target.left = c.moved_to->first;
      target.top = c.moved_to->second;
      ASSERT_TRUE(window_system().move_resize(*floating, target));
      ASSERT_TRUE(wait_until(
          [&] {
            auto now = rect();
            return now && now->left == target.left && now->top == target.top;
          },
          20s));
      before = settled();
      ASSERT_TRUE(before);
    }
    ASSERT_EQ(invoke("hide_floating_window"), nullptr);
    ASSERT_TRUE(wait_until([&] { return !floating_visible(); }, 20s));
    if (c.hidden_size) {
      EXPECT_EQ(value("floating", "import('/assets/bridge.js').then((b) => b.currentWindow.setSize(" +
                                      std::to_string(c.hidden_size->first) + ", " +
                                      std::to_string(c.hidden_size->second) + ")).then(() => true)"),
                true);
    }
    ASSERT_TRUE(show_floating_and_hold());
    const auto after = settled();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->left, before->left);
    EXPECT_EQ(after->top, before->top);
  }
}

// Opening a stored conversation from the sidebar shows its end: the last
// message fully in view above the input area, for a short and a very long
// conversation.
TEST_F(PagesX11, OpeningAConversationShowsItsLastMessageInFull) {
  struct Case {
    const char* title;
    int messages;
  };
  const Case cases[] = {{"二十条消息的对话", 20}, {"两千条消息的对话", 2000}};
  for (const Case& c : cases) {
    std::string lines;
    for (int i = 0; i < c.messages; ++i) {
      const bool user = i % 2 == 0;
      std::string content = i == 0 ? c.title : user ? "问题 " + std::to_string(i) : "";
      // Answers of one to five lines, the last one longest.
      for (int line = 0; !user && line <= (i == c.messages - 1 ? 4 : i % 5); ++line)
        content += (line ? "\n" : "") + std::string("回答 ") + std::to_string(i) + " 的第 " +
                   std::to_string(line + 1) + " 行";
      lines += json::dump(nlohmann::json{{"role", user ? "user" : "assistant"},
                                         {"content", content},
                                         {"timestamp_ms", 1'760'000'000'000 + i * 1000}}) +
               "\n";
    }
    std::filesystem::create_directories(juvo.base() / "projects" / "p");
    std::ofstream(juvo.base() / "projects" / "p" / (std::to_string(c.messages) + ".jsonl")) << lines;
  }
  start({"--gui"});
  ASSERT_TRUE(probe->wait_value("main", "document.querySelectorAll('.session-row').length", 2))
      << probe->lines().transcript();

  // Where the last message is against the visible part of the chat, in
  // pixels: how far its bottom lies below the visible bottom (0 or less:
  // fully in view), and the message count shown.
  const std::string where = R"js((() => {
    const scroller = document.querySelector('.chat-scroll');
    const shown = document.querySelectorAll('.messages .msg');
    const last = shown[shown.length - 1];
    if (!last) return null;
    const view = scroller.getBoundingClientRect();
    const box = last.getBoundingClientRect();
    return { count: shown.length, below: Math.round(box.bottom - view.bottom), top: Math.round(box.top - view.top),
             text: last.textContent, scrollTop: scroller.scrollTop, clientHeight: scroller.clientHeight,
             scrollHeight: scroller.scrollHeight };
  })())js";
  // Opens the conversation of `c` from the sidebar and waits until its last
  // message is fully in view, and stays so over five looks in a row (not
  // caught in passing while a scroll or the layout still moves).
  auto open_and_see_its_end = [&](const Case& c) {
    ASSERT_EQ(value("main",
                    "(r => r ? (r.click(), true) : false)(Array.from(document.querySelectorAll("
                    "'.session-row')).find(r => r.querySelector('.row-title').textContent === " +
                        js(c.title) + "))"),
              true)
        << value("main", texts_script(".session-row")).dump();
    const std::string last_line = "回答 " + std::to_string(c.messages - 1) + " 的第 5 行";
    nlohmann::json seen;
    int in_view = 0;
    EXPECT_TRUE(wait_until(
        [&] {
          const nlohmann::json now = value("main", where);
          const bool fully = now.is_object() && now["count"] == c.messages && now["below"].get<int>() <= 0 &&
                             now["top"].get<int>() >= 0 &&
                             now["text"].get<std::string>().find(last_line) != std::string::npos;
          in_view = fully && now == seen ? in_view + 1 : fully ? 1 : 0;
          seen = now;
          return in_view >= 5;
        },
        20s))
        << seen.dump();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    open_and_see_its_end(c);
  }

  // On a slow machine (every task of the page kept busy 150 ms, so that
  // frames, timers and layouts come late) the long conversation opened
  // again shows its end from the first frame its messages are in the page:
  // every frame until the page has drawn 30 shows the last part of the
  // conversation, never its top.
  {
    SCOPED_TRACE("slow machine");
    open_and_see_its_end(cases[0]);
    const std::string count = std::to_string(cases[1].messages);
    ASSERT_EQ(value("main", R"js((() => {
      window.slowFrames = [];
      const hog = setInterval(() => { const start = performance.now(); while (performance.now() - start < 150) {} }, 0);
      const look = () => {
        const scroller = document.querySelector('.chat-scroll');
        if (document.querySelectorAll('.messages .msg').length === )js" +
                                count + R"js()
          window.slowFrames.push({ top: Math.round(scroller.scrollTop), height: scroller.scrollHeight });
        if (window.slowFrames.length < 30) requestAnimationFrame(look);
        else clearInterval(hog);
      };
      requestAnimationFrame(look);
      return true;
    })())js"),
              true);
    open_and_see_its_end(cases[1]);
    ASSERT_TRUE(wait_until([&] { return value("main", "window.slowFrames.length").get<int>() >= 30; }, 60s));
    const nlohmann::json frames = value("main", "window.slowFrames");
    for (const auto& frame : frames) {
      EXPECT_GE(frame["top"].get<double>() * 2, frame["height"].get<double>()) << frames.dump();
    }
  }
  auto main = find_window("Quelvo助手");
  ASSERT_TRUE(main);
  screenshot(*main, "main_long_conversation.png");

  // The user turns the wheel up over the chat: content that grows after
  // that leaves the view where the user put it.
  const auto outer = window_system().window_rect(*main);
  ASSERT_TRUE(outer);
  const nlohmann::json box = value("main", R"js((() => {
    const r = document.querySelector('.chat-scroll').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), w: innerWidth, h: innerHeight };
  })())js");
  const int border = ((outer->right - outer->left) - box["w"].get<int>()) / 2;
  const platform::InputEvent wheel_up[] = {
      platform::InputEvent::move(outer->left + border + box["x"].get<int>(),
                                 outer->bottom - border - (box["h"].get<int>() - box["y"].get<int>())),
      platform::InputEvent::wheel(3 * 120)};
  ASSERT_TRUE(platform::input_device().send(wheel_up));
  const std::string top = "document.querySelector('.chat-scroll').scrollTop";
  const std::string from_end =
      "(s => s.scrollHeight - s.scrollTop - s.clientHeight)(document.querySelector('.chat-scroll'))";
  nlohmann::json settled_top;
  int still = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const nlohmann::json now = value("main", top);
        still = now == settled_top ? still + 1 : 0;
        settled_top = now;
        return still >= 5 && value("main", from_end).get<double>() > 50;
      },
      20s))
      << value("main", from_end).dump();
  EXPECT_EQ(value("main", R"js((async () => {
    const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const scroller = document.querySelector('.chat-scroll');
    const top = scroller.scrollTop;
    document.querySelector('.messages .msg:last-child').style.paddingBottom = '200px';
    await frames();
    return scroller.scrollTop - top;
  })())js"),
            0);
}

// What `xwininfo -shape` says of the window: whether it is cut to a shape.
std::optional<bool> window_is_shaped(platform::WindowHandle window) {
  platform::SpawnOptions options;
  options.program = "xwininfo";
  options.args = {"-shape", "-id", std::to_string(window)};
  options.stdin_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  std::string text;
  if (auto out = child->take_stdout()) (void)out->read_to_end(text);
  (void)child->wait(std::chrono::steady_clock::now() + 10s);
  if (text.find("Window shape extents") != std::string::npos) return true;
  if (text.find("No window shape defined") != std::string::npos) return false;
  return std::nullopt;
}

// Without a compositing manager (a plain X session) the capsule's window is
// cut to what its page paints, and the page paints opaque: over the light
// main page, the capsule and its folded round button show white with the
// main page around them, not a grey shape on a black square. A compositing
// manager started later gets the see-through, uncut window; when it goes,
// the cut comes back.
TEST_F(PagesX11, WithoutACompositorTheCapsuleIsCutToItsShape) {
  start({"--gui"});
  ASSERT_TRUE(probe->wait_value("main", "document.querySelectorAll('.chat-empty .example').length", 2))
      << probe->lines().transcript();
  ASSERT_TRUE(show_floating_and_hold());
  auto main = find_window("Quelvo助手");
  auto floating = find_window(kFloatingTitle);
  ASSERT_TRUE(main && floating);
  EXPECT_TRUE(probe->wait_value("floating", "document.documentElement.dataset.compositing", "off"));

  // Over the main window.
  const auto main_rect = window_system().window_rect(*main);
  ASSERT_TRUE(main_rect);
  auto place = [&] {
    auto rect = window_system().window_rect(*floating);
    if (!rect) return false;
    const int left = main_rect->left + 400;
    const int top = main_rect->top + 300;
    if (rect->left == left && rect->top == top) return true;
    (void)window_system().move_resize(
        *floating, {left, top, left + (rect->right - rect->left), top + (rect->bottom - rect->top)});
    return false;
  };

  // The colour at (x, y) of the window's rectangle on the screen.
  struct Pixel {
    int r = 0, g = 0, b = 0;
    bool light() const { return r >= 200 && g >= 200 && b >= 200; }
    bool white() const { return r >= 245 && g >= 245 && b >= 245; }
  };
  auto pixels = [&](std::initializer_list<std::pair<double, double>> at) {
    std::vector<Pixel> out;
    auto rect = window_system().window_rect(*floating);
    if (!rect) return out;
    const int width = rect->right - rect->left;
    const int height = rect->bottom - rect->top;
    auto shot = uia::capture_screen_rgba(rect->left, rect->top, width, height);
    if (!shot) return out;
    for (const auto& [fx, fy] : at) {
      const int x = std::clamp(static_cast<int>(fx < 0 ? width + fx : fx), 0, width - 1);
      const int y = std::clamp(static_cast<int>(fy < 0 ? height + fy : fy), 0, height - 1);
      const std::size_t i = (static_cast<std::size_t>(y) * shot->width + x) * 4;
      out.push_back({shot->data[i], shot->data[i + 1], shot->data[i + 2]});
    }
    return out;
  };
  auto describe = [&](const std::vector<Pixel>& seen) {
    std::string text;
    for (const auto& p : seen) text += fmt::format("({},{},{}) ", p.r, p.g, p.b);
    return text;
  };

  // Whether the corners show the light main page and (x, y) the capsule's
  // opaque white.
  std::vector<Pixel> seen;
  auto cut_around_white_at = [&](double x, double y) {
    seen = pixels({{1, 1}, {-2, 1}, {1, -2}, {-2, -2}, {x, y}});
    return seen.size() == 5 && seen[0].light() && seen[1].light() && seen[2].light() && seen[3].light() &&
           seen[4].white();
  };

  // Expanded: inside the capsule's edge, the capsule's white.
  ASSERT_TRUE(wait_until(place, 20s));
  EXPECT_TRUE(wait_until([&] { return cut_around_white_at(40, 17); }, 20s)) << describe(seen);
  EXPECT_EQ(window_is_shaped(*floating), true);
  screenshot(*floating, "floating_without_compositor.png");

  // Folded to its round button once idle for 5 s.
  ASSERT_TRUE(probe->wait_value("floating", "document.querySelector('.round-button') !== null", true));
  ASSERT_TRUE(wait_until(place, 20s));
  EXPECT_TRUE(wait_until([&] { return cut_around_white_at(30, 14); }, 20s)) << describe(seen);
  screenshot(*floating, "floating_folded_without_compositor.png");

  // A compositing manager comes and goes.
  platform::SpawnOptions options;
  options.program = "xcompmgr";
  options.stdin_mode = platform::StdioMode::Null;
  options.stdout_mode = platform::StdioMode::Null;
  options.stderr_mode = platform::StdioMode::Null;
  auto compositor = platform::ChildProcess::spawn(options);
  if (!compositor) GTEST_SKIP() << "xcompmgr cannot start; scripts/install-deps installs it";
  struct Ended {
    platform::ChildProcess& child;
    ~Ended() {
      (void)child.kill_tree();
      (void)child.wait(std::chrono::steady_clock::now() + 10s);
    }
  } ended{*compositor};
  EXPECT_TRUE(probe->wait_value("floating", "document.documentElement.dataset.compositing", "on"));
  EXPECT_TRUE(wait_until([&] { return window_is_shaped(*floating) == false; }, 20s));
  ASSERT_TRUE(compositor->kill_tree());
  EXPECT_TRUE(probe->wait_value("floating", "document.documentElement.dataset.compositing", "off"));
  // (Shown: the main page hides an idle capsule, and a hidden window is cut
  // again when it is shown.)
  ASSERT_TRUE(show_floating_and_hold());
  EXPECT_TRUE(wait_until([&] { return window_is_shaped(*floating) == true; }, 20s));
}

}  // namespace
}  // namespace torvik::testing
