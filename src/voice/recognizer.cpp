#include "voice/recognizer.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "utils/log.h"
#include "utils/text.h"
#include "voice/wav.h"

namespace torvik::voice {

AsrEngine::AsrEngine(Backend backend, bool verbose) : backend_(std::move(backend)), verbose_(verbose) {}

std::vector<std::string> AsrEngine::available_methods() const {
  return {std::holds_alternative<VolcengineFlashClient>(backend_) ? "Volcengine" : "HuggingFace"};
}

std::string AsrEngine::model_info() const {
  if (std::holds_alternative<VolcengineFlashClient>(backend_)) return "火山引擎豆包语音大模型（文件极速版）";
  return "HuggingFace " + whisper_display_name(std::get<WhisperClient>(backend_).config().model) +
         " (中文API)";
}

Result<Transcription> AsrEngine::transcribe_audio(const RecordedAudio& clip) const {
  const float duration = clip.audio_duration_secs();
  if (verbose_) log::info(kRecognizerLogTarget, "🎤 开始语音识别 - 音频: {:.2f}s", duration);
  if (clip.samples.empty()) return fail(ErrorCode::InvalidArgument, "音频数据为空");

  const auto started = std::chrono::steady_clock::now();
  const std::string wav = pack_wav(clip);
  if (verbose_) {
    log::debug(kRecognizerLogTarget, "📦 生成WAV数据: {}Hz, {}声道, {}样本, {} 字节（含头信息）",
               clip.sample_rate, clip.channels, clip.samples.size(), wav.size());
  }

  std::string text;
  std::string_view engine_name;
  if (const auto* volcengine = std::get_if<VolcengineFlashClient>(&backend_)) {
    engine_name = "火山引擎";
    if (verbose_) log::debug(kRecognizerLogTarget, "🌋 使用火山引擎豆包语音大模型识别...");
    auto result = volcengine->recognize_flash(wav);
    if (!result) return fail(Error(result.error().code(), "火山引擎识别失败: " + result.error().message()));
    text = std::move(*result);
  } else {
    engine_name = "HuggingFace";
    if (verbose_) log::debug(kRecognizerLogTarget, "🌐 使用HuggingFace API识别【中文优化】...");
    auto result = std::get<WhisperClient>(backend_).transcribe_whisper(wav, "wav");
    if (!result)
      return fail(Error(result.error().code(), "HuggingFace识别失败: " + result.error().message()));
    text = std::move(*result);
  }

  // In floating point: an answer within the same instant gives inf, not a trap.
  const float elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  if (verbose_) {
    log::info(kRecognizerLogTarget, "✅ {}中文识别成功: '{}' (耗时{:.2f}s, RTF: {:.1f}x)", engine_name, text,
              elapsed, duration / elapsed);
  }
  if (text::is_blank(text)) return fail(ErrorCode::Protocol, "识别结果为空");
  return Transcription{std::move(text), "zh", 0.95f};
}

Result<AsrEngine> create_recognizer(const RecognitionServices& services) {
  log::info(kRecognizerLogTarget, "🎤 初始化语音处理器 【中文专用】");
  auto volcengine = volcengine_client_from_env(services.volcengine_endpoint);
  if (volcengine) {
    log::info(kRecognizerLogTarget, "✅ 使用火山引擎豆包语音大模型（文件极速版）");
    return AsrEngine(std::move(*volcengine), true);
  }
  log::info(kRecognizerLogTarget, "⚠️ 火山引擎API未配置: {}", volcengine.error().message());
  log::info(kRecognizerLogTarget, "🔄 回退到HuggingFace Whisper API...");
  log::info(kRecognizerLogTarget, "🌐 初始化HuggingFace Whisper客户端【中文模式】...");

  JUVO_ASSIGN_OR_RETURN(auto whisper, whisper_client_from_env(services.huggingface_base_url, services.sleep));
  auto available = check_whisper_availability(whisper);
  if (!available) {
    log::warn(kRecognizerLogTarget, "⚠️ 无法检查HuggingFace API可用性: {}",
              available.error().message());
  } else if (*available) {
    log::info(kRecognizerLogTarget, "✅ HuggingFace Whisper API可用");
  } else {
    return fail(ErrorCode::Unavailable, "HuggingFace Whisper API暂时不可用");
  }
  return AsrEngine(std::move(whisper), true);
}

Result<AsrEngine> create_recognizer() { return create_recognizer(RecognitionServices{}); }

}  // namespace torvik::voice
