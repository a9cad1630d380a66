#include "console/voice_mode.h"

#include <string>
#include <vector>

#include "display/registry.h"
#include "platform/terminal.h"
#include "utils/log.h"
#include "voice/service_keys.h"
#include "voice/speaker.h"

namespace torvik::console {
namespace {

constexpr std::string_view kTarget = voice::kVoiceModeLogTarget;

// ["Volcengine"]
std::string list_notation(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + entries[i] + "\"";
  }
  return out + "]";
}

void print_banner() {
  for (const char* line : {
           "╔══════════════════════════════════════════════════════════════╗",
           "║              🎤 YelkMgr LLM CLI - 中文语音模式                ║",
           "║                                                              ║",
           "║  💡 按住空格键0.3秒开始录音，松开停止                       ║",
           "║  💡 直接输入文字或按ESC退出                                  ║",
           "╚══════════════════════════════════════════════════════════════╝",
           "\n💬 混合输入模式启动 - 默认文字输入",
           "💡 直接输入文字命令，或按住空格键语音录音",
           "💡 按ESC键退出语音模式，切换到纯文本输入",
       }) {
    display::display_print_line(line);
  }
}

// The terminal while voice mode runs: nothing typed is echoed (the loop
// reads no input), a signal restores the mode before it ends the process,
// and what was typed is dropped at the end so the console does not read it.
class VoiceModeTerminal {
 public:
  VoiceModeTerminal() : restore_on_signal_(stdin), echo_off_(stdin) {}
  ~VoiceModeTerminal() { platform::discard_pending_input(stdin); }
  VoiceModeTerminal(const VoiceModeTerminal&) = delete;
  VoiceModeTerminal& operator=(const VoiceModeTerminal&) = delete;

 private:
  platform::ScopedSignalsRestoreTerminal restore_on_signal_;
  platform::ScopedEchoOff echo_off_;
};

}  // namespace

VoiceModeSetup VoiceModeSetup::system() { return VoiceModeSetup{voice::VoiceDevices::system(), {}}; }

Status run_voice_mode(voice::VoiceTaskRunner runner, VoiceModeSetup setup) {
  VoiceModeTerminal terminal;
  log::info(kTarget, "🎤 启动语音模式 (火山引擎)");
  auto recognizer = voice::create_recognizer(setup.services);
  if (!recognizer) {
    const std::string message = "语音引擎初始化失败: " + recognizer.error().message();
    log::error(kTarget, "{}", voice::redact_service_keys(message));
    return fail(ErrorCode::Unavailable, message);
  }
  log::info(kTarget, "🔧 可用识别方式: {}", list_notation(recognizer->available_methods()));
  log::info(kTarget, "🤖 模型信息: {}", recognizer->model_info());
  print_banner();

  Status looped = voice::run_mixed_input_loop(*recognizer, runner, setup.devices);
  if (!looped) {
    log::error(kTarget, "混合输入模式失败: {}", looped.error().message());
    display::display_print_line("❌ 混合输入模式失败: " + looped.error().message());
    return looped;
  }
  log::info(kTarget, "语音模式正常退出");
  return {};
}

}  // namespace torvik::console
