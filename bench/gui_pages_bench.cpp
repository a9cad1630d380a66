// The real pages in juvo --gui under Xvfb, driven through the shell's test
// hook: a long streamed answer in a session of 2,000 messages, and loading
// that session. The fake chat service answers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "bench_desktop.h"
#include "config/paths.h"
#include "session/session_message.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "support/temp_home.h"
#include "support/window_shell_probe_client.h"
#include "utils/json.h"

namespace {

using torvik::testing::DesktopSession;
using torvik::testing::FakeAnswer;
using torvik::testing::FakeChatServer;
using torvik::testing::ShellProbe;

constexpr int kSessionMessages = 2000;
constexpr int kAnswerChunks = 5000;
constexpr std::string_view kSessionId = "bench-2000";

// A running juvo --gui whose history holds one session of 2,000 messages,
// made current in the main page.
struct GuiWithLongSession {
  FakeChatServer fake;
  torvik::testing::TempHome home;
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<ShellProbe> probe;
  std::string error;

  GuiWithLongSession() {
    auto started = torvik::bench::start_desktop([] {
      torvik::testing::DesktopSessionOptions options;
      options.fixture = false;
      return options;
    }());
    if (!started) {
      error = started.error().to_string();
      return;
    }
    session = std::move(*started);
    const auto base = home.home() / "AppData" / "Local" / "juvo";
    torvik::testing::write_file(base / "config.toml",
                                "api_key = \"sk-bench\"\nbase_url = \"" + fake.base_url() +
                                    "\"\nmodel_name = \"m\"\n[scheduler]\nenabled = false\n");
    const auto folder =
        base / "projects" / torvik::config::project_slug(std::filesystem::current_path().string());
    std::filesystem::create_directories(folder);
    std::ofstream file(folder / (std::string(kSessionId) + ".jsonl"), std::ios::binary);
    for (int i = 0; i < kSessionMessages; ++i) {
      torvik::session::HistoryMessage message;
      message.role = i % 2 == 0 ? "user" : "assistant";
      message.content = fmt::format("第 {} 条消息：{}", i, std::string(80, i % 2 == 0 ? 'q' : 'a'));
      message.timestamp = std::chrono::system_clock::now();
      file << torvik::session::message_line(message);
    }
    file.close();
    auto probe_started = ShellProbe::start(*session, home.root(), JUVO_BINARY_PATH, {"--gui"});
    if (!probe_started) {
      error = probe_started.error().to_string();
      return;
    }
    probe = std::move(*probe_started);
    if (!probe->wait_value("main", row_present(), true)) {
      error = "the session is not listed: " + probe->lines().transcript();
      return;
    }
    if (load_session() < 0) error = "the session did not load";
  }

  static std::string row_present() {
    return fmt::format("!!document.querySelector('.session-row[data-session-id=\"{}\"]')", kSessionId);
  }

  // Clicks the session's row and waits in the page until its last message is
  // laid out; the page's own milliseconds, or -1.
  double load_session() {
    auto answer = probe->value(
        "main",
        fmt::format("new Promise(done => {{ const t0 = performance.now();"
                    " document.querySelector('.session-row[data-session-id=\"{}\"]').click();"
                    " const check = () => document.querySelectorAll('.messages .msg').length >= {}"
                    " ? requestAnimationFrame(() => done(performance.now() - t0)) : setTimeout(check, 1);"
                    " check(); }})",
                    kSessionId, kSessionMessages));
    return answer.is_number() ? answer.get<double>() : -1;
  }

  // Opens a new conversation and waits until its empty chat shows.
  bool leave_session() {
    return probe->value("main",
                        "new Promise(done => { document.querySelector('.new-chat').click();"
                        " const check = () => document.querySelectorAll('.messages .msg').length === 0"
                        " ? done(true) : setTimeout(check, 1); check(); })") == true;
  }
};

// The running window app, or null with the bench skipped.
std::unique_ptr<GuiWithLongSession> start_gui(benchmark::State& state) {
  auto gui = std::make_unique<GuiWithLongSession>();
  if (!gui->error.empty()) {
    state.SkipWithError(gui->error.c_str());
    return nullptr;
  }
  return gui;
}

std::string sse_delta(std::string_view content) {
  return torvik::json::dump(nlohmann::json{{"choices", {{{"delta", {{"content", content}}}}}}});
}

// From the service's last chunk of a 5,000-chunk answer (sent at once) until
// the page shows the final answer, in a session of 2,000 messages.
void BM_GuiStreamedAnswer(benchmark::State& state) {
  auto started = start_gui(state);
  if (!started) return;
  GuiWithLongSession& gui = *started;
  std::vector<std::string> chunks;
  for (int i = 0; i < kAnswerChunks; ++i) chunks.push_back(sse_delta("字"));
  chunks.push_back("[DONE]");
  std::size_t requests = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    gui.fake.push_chat(FakeAnswer::sse(chunks));
    const std::string question = fmt::format("第 {} 个问题", round);
    auto sent = gui.probe->value(
        "main", fmt::format("(i => {{ i.value = {}; i.dispatchEvent(new Event('input', {{bubbles: true}}));"
                            " i.dispatchEvent(new KeyboardEvent('keydown', {{key: 'Enter', bubbles: true}}));"
                            " return true; }})(document.querySelector('.chat-input'))",
                            nlohmann::json(question).dump()));
    ++requests;
    if (sent != true || !gui.fake.wait_for_requests(requests)) {
      state.SkipWithError("the question did not reach the service");
      return;
    }
    const auto sent_at = std::chrono::steady_clock::now();
    auto shown = gui.probe->value(
        "main",
        fmt::format(
            "new Promise(done => {{ const check = () => {{"
            " const f = Array.from(document.querySelectorAll('.msg-assistant_final .final-text')).pop();"
            " f && f.textContent.length === {} && document.querySelector('.stream-slot').textContent === ''"
            " ? requestAnimationFrame(() => done(true)) : setTimeout(check, 1); }}; check(); }})",
            kAnswerChunks));
    const auto shown_at = std::chrono::steady_clock::now();
    if (shown != true) {
      state.SkipWithError("the final answer was not shown");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(shown_at - sent_at).count());
    // The run has ended in the page before the next question.
    if (!gui.probe->wait_value("main", "document.querySelector('.send-control').title", "发送")) {
      state.SkipWithError("the task did not end");
      return;
    }
  }
}
BENCHMARK(BM_GuiStreamedAnswer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// switch_session plus get_current_messages of a 2,000-message session until
// its last message is laid out, as the page measures it.
void BM_GuiLoadSession(benchmark::State& state) {
  auto started = start_gui(state);
  if (!started) return;
  GuiWithLongSession& gui = *started;
  for (auto _ : state) {
    if (!gui.leave_session()) {
      state.SkipWithError("the new conversation did not open");
      return;
    }
    const double ms = gui.load_session();
    if (ms < 0) {
      state.SkipWithError("the session did not load");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_GuiLoadSession)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
