#include "voice/voice_loop.h"

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "display/registry.h"
#include "utils/log.h"
#include "voice/audio_recorder.h"
#include "voice/speaker.h"

namespace torvik::voice {
namespace {

constexpr std::string_view kTarget = kVoiceModeLogTarget;
constexpr std::string_view kPrompt = "📝 >>> ";

void print(std::string text) { display::display_print_line(std::move(text)); }

// One second of silence, recognised when a recording collected nothing.
RecordedAudio silent_clip() { return RecordedAudio{std::vector<float>(16000, 0.0f), 16000, 1}; }

class MixedInputLoop {
 public:
  MixedInputLoop(const AsrEngine& recognizer, const VoiceTaskRunner& runner, VoiceDevices& devices)
      : recognizer_(recognizer),
        runner_(runner),
        devices_(devices),
        push_to_talk_(state_, devices.clock, *devices.sound, devices.sleep, chimes_) {}

  void run() {
    print("💬 混合输入模式启动");
    print("📝 默认：文字输入模式");
    print("🎤 按住空格键0.3秒：开始语音录音（叮声提示）");
    print("🔊 松开空格键：停止录音并识别（咚声提示）");
    print("🚪 按ESC键：退出");

    listener_ = std::jthread([this](std::stop_token stop) {
      Status listened = devices_.key_listener->listen(
          stop, [this](const platform::KeyEvent& event) { push_to_talk_.on_key_event(event); });
      if (!listened) print("键盘监听错误: " + listened.error().message());
    });
    monitor_ = std::jthread([this](std::stop_token stop) { push_to_talk_.run_monitor(stop); });
    if (devices_.prepare_speech) devices_.prepare_speech();
    display::display_print(std::string(kPrompt));

    while (!state_.exit_requested) {
      open_recorder_when_asked();
      collect_chunks();
      close_recording_when_released();
      if (pending_) {
        RecordedAudio clip = std::move(*pending_);
        pending_.reset();
        process_clip(clip);
        if (state_.exit_requested) break;
      }
      devices_.sleep(kTick);
    }
    end();
  }

 private:
  void open_recorder_when_asked() {
    if (!state_.start_requested || recorder_) return;
    state_.start_requested = false;
    std::jthread([this] { play_start_beep(*devices_.sound, devices_.sleep); }).join();
    devices_.sleep(std::chrono::milliseconds(100));

    auto recorder = new_recorder(AudioConfig{}, devices_.audio());
    if (!recorder) {
      log::error(kTarget, "❌ AudioRecorder初始化失败: {}", recorder.error().message());
      return;
    }
    auto receiver = (*recorder)->start_recording();
    if (!receiver) {
      log::error(kTarget, "❌ AudioRecorder启动失败: {}", receiver.error().message());
      return;  // the recorder is released here
    }
    samples_.clear();
    recorder_ = std::move(*recorder);
    chunks_.emplace(std::move(*receiver));
    log::info(kTarget, "🎤 录音器启动成功，开始收集音频...");
  }

  void collect_chunks() {
    if (!chunks_) return;
    while (auto chunk = chunks_->try_receive()) {
      samples_.insert(samples_.end(), chunk->samples.begin(), chunk->samples.end());
      format_ = {chunk->sample_rate, chunk->channels};
      const double seconds = static_cast<double>(chunk->samples.size()) /
                             (static_cast<double>(chunk->sample_rate) * chunk->channels);
      log::debug(kTarget, "🎤 收集音频: {:.2f}秒, {} 样本 (总计: {} 样本)", seconds, chunk->samples.size(),
                 samples_.size());
    }
  }

  void close_recording_when_released() {
    if (state_.recording) return;
    std::optional<PushToTalkState::TimePoint> started;
    {
      std::lock_guard lock(state_.record_start_mutex);
      started = std::exchange(state_.record_start, std::nullopt);
    }
    if (!started) return;

    float duration = std::chrono::duration<float>(devices_.clock() - *started).count();
    if (!(duration >= 0.1f)) duration = 0.1f;
    print(fmt::format("🎤️ 处理已录制的 {:.1f}秒 音频数据...", duration));
    if (recorder_) {
      recorder_->stop_recording();
      recorder_.reset();
    }
    chunks_.reset();  // chunks still queued are dropped

    std::vector<float> samples = std::exchange(samples_, {});
    if (!samples.empty()) {
      RecordedAudio clip{std::move(samples), format_.sample_rate, format_.channels};
      log::info(kTarget, "✅ 处理实时录音数据: {:.2f}秒, {}Hz, {}声道, {} 样本", clip.audio_duration_secs(),
                clip.sample_rate, clip.channels, clip.samples.size());
      pending_ = std::move(clip);
    } else {
      log::warn(kTarget, "⚠️ 未收集到音频数据，可能录音器启动失败");
      pending_ = silent_clip();
    }
  }

  void process_clip(const RecordedAudio& clip) {
    log::info(kTarget, "📦 WAV格式转换: {}Hz, {}声道, {}样本, {:.2f}秒", clip.sample_rate, clip.channels,
              clip.samples.size(), clip.audio_duration_secs());
    print("🧠 正在识别语音...");
    bool exit_word = false;
    std::optional<std::string> error = recognise_and_run(clip, exit_word);
    if (exit_word) return;  // straight to the end of voice mode
    if (error) {
      log::error(kTarget, "处理录音失败: {}", *error);
      log::error(kTarget, "❌ 处理录音失败: {}, 继续文字输入...", *error);
    } else {
      print("💬 继续文字输入，或按住空格键语音录音...");
    }
    display::display_print(std::string(kPrompt));
  }

  // The processing error, if any. An exit word sets `exit_word` and
  // exit_requested.
  std::optional<std::string> recognise_and_run(const RecordedAudio& clip, bool& exit_word) {
    auto transcription = recognizer_.transcribe_audio(clip);
    if (!transcription) return transcription.error().message();
    const std::string& text = transcription->text;
    print("📝 识别结果: \"" + text + "\"");
    if (is_exit_words(text)) {
      print("🚪 收到语音退出指令");
      state_.exit_requested = true;
      exit_word = true;
      return std::nullopt;
    }
    print("🚀 开始执行语音指令...");
    print("🔄 执行任务: \"" + text + "\"");
    auto answer = runner_(text);
    if (!answer) {
      const std::string message = answer.error().message();
      log::error(kTarget, "任务执行失败: {}", message);
      print("❌ 任务执行失败: " + message);
      return message;
    }
    try {
      devices_.speak(*answer, *devices_.sound);
    } catch (const std::exception& e) {
      log::warn(kTarget, "语音合成失败，回退到文本显示: {}", e.what());
    }
    return std::nullopt;
  }

  void end() {
    if (recorder_) recorder_->stop_recording();
    listener_.request_stop();
    monitor_.request_stop();
    listener_.join();
    monitor_.join();
    devices_.sleep(std::chrono::milliseconds(200));
    log::info(kTarget, "语音模式线程已清理");
    chimes_.join_all();
    chunks_.reset();
    recorder_.reset();
  }

  const AsrEngine& recognizer_;
  const VoiceTaskRunner& runner_;
  VoiceDevices& devices_;
  PushToTalkState state_;
  ChimeThreads chimes_;
  PushToTalk push_to_talk_;
  std::unique_ptr<AudioRecorder> recorder_;
  std::optional<utils::Receiver<RecordedAudio>> chunks_;
  std::vector<float> samples_;
  platform::audio::StreamFormat format_;
  std::optional<RecordedAudio> pending_;
  // Declared last: stopped and joined first should end() be skipped.
  std::jthread listener_;
  std::jthread monitor_;
};

}  // namespace

VoiceDevices VoiceDevices::system() {
  const auto library_line = [](std::string_view line) { log::trace(kRecorderLogTarget, "{}", line); };
  VoiceDevices devices;
  devices.audio = [library_line] { return platform::audio::open_system_audio(library_line); };
  devices.key_listener = platform::desktop_key_listener();
  devices.sound = platform::audio::open_system_sound_output(library_line);
  return devices;
}

bool is_exit_words(std::string_view text) {
  return text == "退出" || text == "结束" || text.find("exit") != std::string_view::npos ||
         text.find("quit") != std::string_view::npos;
}

Status run_mixed_input_loop(const AsrEngine& recognizer, const VoiceTaskRunner& runner,
                            VoiceDevices& devices) {
  if (!devices.speak) {
    auto speaker = std::make_shared<Speaker>();
    devices.speak = [speaker](const std::string& answer, platform::audio::SoundOutput& sound) {
      speaker->speak(answer, sound);
    };
    devices.prepare_speech = [speaker] { speaker->prepare(); };
  }
  MixedInputLoop(recognizer, runner, devices).run();
  return {};
}

}  // namespace torvik::voice
