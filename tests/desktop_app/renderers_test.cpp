// The window renderers' events and the confirmation round trip through
// submit_user_confirmation, against the fake shell.

#include <cstdio>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_app/dispatcher.h"
#include "desktop_app/renderers.h"
#include "global_state/abort_flags.h"
#include "platform/fake/window_shell_fake.h"
#include "support/desktop_session.h"

namespace torvik::desktop_app {
namespace {

using namespace std::chrono_literals;
using Emitted = platform::FakeWindowShell::Emitted;

display::DisplayMessage message(std::string type, std::string content) {
  display::DisplayMessage m;
  m.msg_type = std::move(type);
  m.msg_content = std::move(content);
  return m;
}

TEST(GuiRendererTest, ProcessWideRendererPayloads) {
  platform::FakeWindowShell shell;
  GuiRenderer renderer(shell);
  renderer.render_line("一行");
  renderer.render_text("piece");
  renderer.render_message(std::nullopt, false);  // nothing
  auto streamed = message("assistant_thought", "think");
  renderer.render_message(streamed, true);
  streamed.stopped = true;
  renderer.render_message(streamed, true);
  auto user = message("user", "first line\nsecond line");
  user.session_id = "from-message";
  renderer.render_message(user, false);
  auto final_answer = message("assistant_final", "done");
  final_answer.stopped = false;
  final_answer.success = true;
  renderer.render_message(final_answer, false);
  EXPECT_EQ(renderer.read_line(), "");

  const nlohmann::json null;
  const std::vector<Emitted> expected = {
      {"agent:log", {{"text", "一行"}, {"session_id", null}}},
      {"agent:log", {{"text", "piece"}, {"session_id", null}}},
      {"agent:message_stream",
       {{"content", "think"}, {"msg_type", "assistant_thought"}, {"stopped", null}, {"session_id", null}}},
      {"agent:message_stream",
       {{"content", "think"}, {"msg_type", "assistant_thought"}, {"stopped", true}, {"session_id", null}}},
      // Without a session of its own the renderer leaves session_id out,
      // whatever the message says; absent flags are left out too.
      {"agent:message", {{"msg_type", "user"}, {"msg_content", "first line\nsecond line"}}},
      {"floating:substep_update",
       {{"id", "current_message"}, {"title", "first line\nsecond line"}, {"status", "running"}}},
      {"agent:message",
       {{"msg_type", "assistant_final"}, {"msg_content", "done"}, {"stopped", false}, {"success", true}}},
      {"floating:substep_update", {{"id", "current_message"}, {"title", "done"}, {"status", "running"}}},
  };
  auto emitted = shell.emitted();
  ASSERT_EQ(emitted.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(emitted[i].event, expected[i].event) << i;
    EXPECT_EQ(emitted[i].payload, expected[i].payload) << i << ": " << emitted[i].payload.dump();
  }
}

TEST(GuiRendererTest, SessionRendererPutsItsOwnSessionIntoEveryEvent) {
  platform::FakeWindowShell shell;
  GuiRenderer renderer(shell, "s-own");
  auto m = message("tool_result", "ok");
  m.session_id = "s-other";
  renderer.render_message(m, false);
  renderer.render_message(m, true);
  renderer.render_line("x");
  auto emitted = shell.emitted();
  ASSERT_EQ(emitted.size(), 4u);
  EXPECT_EQ(emitted[0].payload["session_id"], "s-own");
  EXPECT_EQ(emitted[1].event, "floating:substep_update");
  EXPECT_EQ(emitted[2].payload["session_id"], "s-own");
  EXPECT_EQ(emitted[3].payload["session_id"], "s-own");
}

TEST(TeeRendererTest, PrintsOnTheConsoleAndKeepsQuestionsThere) {
  platform::FakeWindowShell shell;
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  std::fputs("Y\n", in);
  std::rewind(in);
  {
    TeeRenderer tee(shell, in, out);
    tee.render_line("line");
    tee.render_text("text");
    tee.render_message(message("assistant_final", "answer"), false);
    EXPECT_EQ(tee.request_confirmation("继续? ", "ynq"), "y");
  }
  std::rewind(out);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
  EXPECT_EQ(std::string(buffer, n), "line\ntext继续? ");
  std::vector<std::string> events;
  for (const auto& e : shell.emitted()) events.push_back(e.event);
  EXPECT_EQ(events,
            (std::vector<std::string>{"agent:log", "agent:log", "agent:message", "floating:substep_update"}));
  std::fclose(in);
  std::fclose(out);
}

class Confirmations : public ::testing::Test {
 protected:
  void SetUp() override { shell.set_commands(command_specs(gui)); }
  void TearDown() override {
    global_state::set_gui_stop_requested(false);
    global_state::remove_session_abort_flag("s-a");
  }

  // The confirm_request events sent so far.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell.emitted()) {
      if (e.event == "agent:confirm_request") out.push_back(e.payload);
    }
    return out;
  }
  bool wait_requests(std::size_t n) {
    return testing::wait_until([&] { return requests().size() >= n; });
  }
  std::string answer(const std::string& id, const std::string& input) {
    auto a = shell.invoke("main", "submit_user_confirmation", {{"id", id}, {"input", input}});
    return a ? std::string() : a.error().message();
  }

  platform::FakeWindowShell shell;
  GuiApp gui{shell, std::make_shared<AppStateInner>(), false};
};

TEST_F(Confirmations, TwoOutstandingAreAnsweredInEitherOrder) {
  GuiRenderer first(shell, "s-a");
  GuiRenderer second(shell);
  auto a = std::async(std::launch::async, [&] { return first.request_confirmation("允许吗?", "ynq"); });
  ASSERT_TRUE(wait_requests(1));
  auto b = std::async(std::launch::async, [&] { return second.request_confirmation(std::nullopt, "yn"); });
  ASSERT_TRUE(wait_requests(2));
  auto sent = requests();
  EXPECT_EQ(sent[0]["prompt"], "允许吗?");
  EXPECT_EQ(sent[0]["kind"], "ynq");
  EXPECT_EQ(sent[0]["session_id"], "s-a");
  EXPECT_EQ(sent[1]["prompt"], "");
  EXPECT_EQ(sent[1]["session_id"], nullptr);
  const std::string id_a = sent[0]["id"];
  const std::string id_b = sent[1]["id"];
  EXPECT_NE(id_a, id_b);
  for (const std::string& id : {id_a, id_b}) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
  }

  EXPECT_EQ(answer(id_b, "n"), "");
  EXPECT_EQ(b.get(), "n");
  EXPECT_EQ(a.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(answer(id_a, "q"), "");
  EXPECT_EQ(a.get(), "q");
  // Each id is answered once.
  EXPECT_EQ(answer(id_a, "y"), "confirmation id not found");
  EXPECT_EQ(answer("NOSUCHID00000000", "y"), "confirmation id not found");
  EXPECT_EQ(confirm_waiters().size(), 0u);
}

TEST_F(Confirmations, AStoppedTaskEndsItsWaitWithoutConsent) {
  GuiRenderer session_renderer(shell, "s-a");
  GuiRenderer process_renderer(shell);
  auto in_session =
      std::async(std::launch::async, [&] { return session_renderer.request_confirmation("?", "ynq"); });
  auto other =
      std::async(std::launch::async, [&] { return process_renderer.request_confirmation("?", "ynq"); });
  ASSERT_TRUE(wait_requests(2));
  std::string session_id;
  std::string other_id;
  for (const auto& r : requests()) (r["session_id"].is_null() ? other_id : session_id) = r["id"];

  // Stopping the session ends only that session's wait.
  ASSERT_TRUE(shell.invoke("main", "stop_current_task", {{"sessionId", "s-a"}}));
  EXPECT_EQ(in_session.get(), "");
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
  // A late answer to the abandoned question fails, and its entry goes.
  EXPECT_EQ(answer(session_id, "y"), "failed to send confirmation");
  EXPECT_EQ(answer(session_id, "y"), "confirmation id not found");

  // Stopping every task ends the others.
  ASSERT_TRUE(shell.invoke("main", "stop_current_task"));
  EXPECT_EQ(other.get(), "");
  EXPECT_EQ(answer(other_id, "y"), "failed to send confirmation");
}

TEST(ConfirmWaitersTest, AReplacedEntryEndsItsWaitEmpty) {
  ConfirmWaiters waiters;
  auto old_channel = waiters.insert("same");
  auto new_channel = waiters.insert("same");
  EXPECT_EQ(old_channel->wait_for(0ms), "");
  EXPECT_TRUE(waiters.answer("same", "y"));
  EXPECT_EQ(new_channel->wait_for(0ms), "y");
  EXPECT_EQ(waiters.size(), 0u);
}

}  // namespace
}  // namespace torvik::desktop_app
