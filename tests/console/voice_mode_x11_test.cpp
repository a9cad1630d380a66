// The real juvo --voice on a pseudo terminal under a private Xvfb: the start
// failure without keys, and with dummy keys a push-to-talk cycle whose
// recognition request can only reach a refusing proxy, then Escape and the
// console.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console_child.h"
#include "console/juvo_process.h"
#include "platform/environment.h"
#include "platform/input.h"
#include "support/desktop_session.h"
#include "support/fake_chat_server.h"
#include "voice/raw_http_server.h"

namespace torvik::console {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleChild;
using testing::DesktopSessionOptions;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint16_t kVkSpace = 0x20;
constexpr std::uint16_t kVkEscape = 0x1B;

Status key(std::uint16_t vk, bool down) {
  const platform::InputEvent event =
      down ? platform::InputEvent::key_down(vk) : platform::InputEvent::key_up(vk);
  return platform::input_device().send(std::span<const platform::InputEvent>(&event, 1));
}

// The environment map of the test, without the speech services' keys and
// the proxies, becomes juvo's while this lives.
class ChildEnvironment : public testing::ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::string>& entries) : testing::ChildEnvironment(entries) {
    for (const char* name : {"VOLCENGINE_APP_KEY", "VOLC_APP_KEY", "VOLCENGINE_ACCESS_KEY", "VOLC_ACCESS_KEY",
                             "HUGGINGFACE_API_KEY", "HF_API_KEY", "HF_TOKEN", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unset(name);
    }
  }
};

class VoiceModeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { juvo_.write_config(chat_.base_url()); }

  testing::JuvoHome juvo_;
  testing::FakeChatServer chat_;
};

TEST_F(VoiceModeEndToEnd, WithoutKeysTheFailureIsLoggedAndTheConsoleStarts) {
  JUVO_START_DESKTOP_SESSION(session, DesktopSessionOptions::bare());
  ChildEnvironment env(juvo_.environment());
  ConsoleChild child(ConsoleChild::Stdio::Terminal, testing::juvo_binary().string(),
                     {"--voice", "--log-target", "console"});
  ASSERT_TRUE(child.wait_for("语音引擎初始化失败: Missing HuggingFace API key.")) << child.output();
  ASSERT_TRUE(child.wait_for("📝 切换到纯文本输入模式...")) << child.output();
  child.send("exit\n");
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  EXPECT_THAT(child.output(), Not(HasSubstr("╔═")));
}

TEST_F(VoiceModeEndToEnd, AHoldSendsTheSilentClipThroughTheProxyAndEscapeReturnsToTheConsole) {
  JUVO_START_DESKTOP_SESSION(session, DesktopSessionOptions::bare());
  // Every CONNECT is refused, so nothing can leave the machine.
  torvik::testing::RawHttpServer proxy(
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ChildEnvironment env(juvo_.environment());
  env.set("VOLCENGINE_APP_KEY", "dummy-app-key");
  env.set("VOLCENGINE_ACCESS_KEY", "dummy-access-key");
  env.set("https_proxy", proxy.url(""));
  ConsoleChild child(ConsoleChild::Stdio::Terminal, testing::juvo_binary().string(),
                     {"--voice", "--log-target", "console"});
  ASSERT_TRUE(child.wait_for("║              🎤 YelkMgr LLM CLI - 中文语音模式                ║"))
      << child.output();
  ASSERT_TRUE(child.wait_for("🚪 按ESC键：退出")) << child.output();

  // Taps until the listener has its events selected.
  bool ready = false;
  for (int i = 0; i < 30 && !ready; ++i) {
    ASSERT_TRUE(key(kVkSpace, true));
    ASSERT_TRUE(key(kVkSpace, false));
    ready = child.wait_for("⚡ 空格键按住时间不足0.3秒", 1s);
  }
  ASSERT_TRUE(ready) << child.output();

  ASSERT_TRUE(key(kVkSpace, true));
  ASSERT_TRUE(child.wait_for("🔔 *** 叮！开始录音... *** 🎤")) << child.output();
  ASSERT_TRUE(child.wait_for("❌ AudioRecorder")) << child.output();  // no microphone here
  ASSERT_TRUE(key(kVkSpace, false));
  ASSERT_TRUE(child.wait_for("🔔 *** 咚！停止录音 (")) << child.output();
  ASSERT_TRUE(child.wait_for("⚠️ 未收集到音频数据，可能录音器启动失败"))
      << child.output();
  ASSERT_TRUE(child.wait_for("📦 WAV格式转换: 16000Hz, 1声道, 16000样本, 1.00秒")) << child.output();
  ASSERT_TRUE(child.wait_for("❌ 处理录音失败: 火山引擎识别失败: ")) << child.output();
  bool connect_seen = false;
  for (const auto& head : proxy.heads()) {
    for (const auto& line : head) connect_seen |= line == "Host: openspeech.bytedance.com:443";
  }
  EXPECT_TRUE(connect_seen);
  EXPECT_THAT(child.output(), Not(HasSubstr("dummy-access-key")));

  // Typed during voice mode: neither echoed nor read by the console later.
  child.send("   \x1b");
  ASSERT_TRUE(key(kVkEscape, true));
  ASSERT_TRUE(key(kVkEscape, false));
  ASSERT_TRUE(child.wait_for("🔙 退出语音模式，返回文字输入...")) << child.output();
  ASSERT_TRUE(child.wait_for("📝 切换到纯文本输入模式...")) << child.output();
  child.send("exit\n");
  EXPECT_EQ(child.wait_exit(), 0) << child.output();
  EXPECT_THAT(child.output(), Not(HasSubstr("^[")));
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(VoiceModeEndToEnd, WithoutADisplayOnlyAnInterruptEndsItAndTheTerminalEchoesAgain) {
  ChildEnvironment env(juvo_.environment());
  env.set("VOLCENGINE_APP_KEY", "dummy-app-key");
  env.set("VOLCENGINE_ACCESS_KEY", "dummy-access-key");
  platform::env::unset("DISPLAY");
  ConsoleChild child(ConsoleChild::Stdio::Terminal, testing::juvo_binary().string(),
                     {"--voice", "--log-target", "console"});
  ASSERT_TRUE(child.wait_for("键盘监听错误: cannot open X display (DISPLAY is not set)")) << child.output();
  EXPECT_FALSE(child.terminal_echo_on());
  child.interrupt();
  // The default action of SIGINT ends it: 128 + 2.
  EXPECT_EQ(child.wait_exit(), 130) << child.output();
  EXPECT_TRUE(child.terminal_echo_on());
}

}  // namespace
}  // namespace torvik::console
