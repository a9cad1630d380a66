#include "display/registry.h"

#include <gtest/gtest.h>

#include "display/console_renderer.h"
#include "support/recording_renderer.h"

namespace torvik::display {
namespace {

using torvik::testing::RecordingRenderer;
using torvik::testing::ScopedProcessRenderer;

TEST(DisplayRegistry, DefaultRendererPrintsOnStandardOutput) {
  // The process-wide renderer is the console renderer on stdout until replaced.
  ASSERT_NE(dynamic_cast<ConsoleRenderer*>(current_display_renderer().get()), nullptr);
  ::testing::internal::CaptureStdout();
  display_print_line("abc");
  display_print("prompt> ");
  display_print_line("");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc\nprompt> \n");
}

TEST(DisplayRegistry, ReplacedRendererReceivesPrintsAndOldHandlesStillWork) {
  auto first = std::make_shared<RecordingRenderer>();
  auto second = std::make_shared<RecordingRenderer>();
  ScopedProcessRenderer scope(first);

  DisplayRendererHandle held = current_display_renderer();
  set_display_renderer(second);
  display_print_line("to second");
  display_print("raw");
  held->render_line("to first");

  EXPECT_EQ(first->calls(), (std::vector<std::string>{"line:to first"}));
  EXPECT_EQ(second->calls(), (std::vector<std::string>{"line:to second", "text:raw"}));
}

TEST(DisplayRegistry, SessionLookupFallsBackToProcessRenderer) {
  auto process = std::make_shared<RecordingRenderer>();
  auto s1 = std::make_shared<RecordingRenderer>();
  auto s1_later = std::make_shared<RecordingRenderer>();
  ScopedProcessRenderer scope(process);

  EXPECT_EQ(renderer_for_session(std::nullopt), process);
  EXPECT_EQ(renderer_for_session("s1"), process);  // never registered

  register_session_renderer("s1", s1);
  EXPECT_EQ(renderer_for_session("s1"), s1);
  EXPECT_EQ(renderer_for_session("S1"), process);  // ids compare exactly
  EXPECT_EQ(renderer_for_session("s2"), process);
  EXPECT_EQ(renderer_for_session(std::nullopt), process);

  register_session_renderer("s1", s1_later);  // replaces
  EXPECT_EQ(renderer_for_session("s1"), s1_later);

  // A handle obtained before unregistering stays usable.
  DisplayRendererHandle held = renderer_for_session("s1");
  unregister_session_renderer("s1");
  unregister_session_renderer("s1");  // absent: nothing happens
  EXPECT_EQ(renderer_for_session("s1"), process);
  held->render_message(DisplayMessage{"assistant_final", "done", "s1", true, true}, false);
  EXPECT_EQ(s1_later->calls(), (std::vector<std::string>{"message:done"}));
}

TEST(DisplayRegistry, LockedSessionRegistryAllowsSeveralSteps) {
  auto process = std::make_shared<RecordingRenderer>();
  auto r = std::make_shared<RecordingRenderer>();
  ScopedProcessRenderer scope(process);
  {
    auto locked = lock_session_renderers();
    (*locked)["a"] = r;
    (*locked)["b"] = r;
    locked->erase("a");
  }
  EXPECT_EQ(renderer_for_session("a"), process);
  EXPECT_EQ(renderer_for_session("b"), r);
  unregister_session_renderer("b");
  EXPECT_TRUE(lock_session_renderers()->empty());
}

// A renderer that prints through the registry from inside its own operation:
// no registry lock is held while a renderer runs, so this must not deadlock.
class ForwardingRenderer final : public DisplayRenderer {
 public:
  explicit ForwardingRenderer(DisplayRendererHandle target) : target_(std::move(target)) {}
  void render_line(std::string_view text) override {
    register_session_renderer("inner", target_);
    renderer_for_session("inner")->render_line(text);
    unregister_session_renderer("inner");
  }
  void render_text(std::string_view text) override { target_->render_text(text); }
  void render_message(const std::optional<DisplayMessage>&, bool) override {}

 private:
  DisplayRendererHandle target_;
};

TEST(DisplayRegistry, RenderersMayUseTheRegistries) {
  auto sink = std::make_shared<RecordingRenderer>();
  ScopedProcessRenderer scope(std::make_shared<ForwardingRenderer>(sink));
  display_print_line("through");
  EXPECT_EQ(sink->calls(), (std::vector<std::string>{"line:through"}));
}

TEST(DisplayRenderer, DefaultBodiesReadNothingAndSecretReadUsesReadLine) {
  RecordingRenderer plain;
  EXPECT_EQ(plain.read_line(), "");
  EXPECT_EQ(plain.request_confirmation("continue?", "ynq"), "");
  EXPECT_EQ(plain.read_secret_line(), "");

  class LineSource final : public DisplayRenderer {
   public:
    void render_line(std::string_view) override {}
    void render_text(std::string_view) override {}
    void render_message(const std::optional<DisplayMessage>&, bool) override {}
    std::string read_line() override { return "typed"; }
  } source;
  EXPECT_EQ(source.read_secret_line(), "typed");
}

}  // namespace
}  // namespace torvik::display
